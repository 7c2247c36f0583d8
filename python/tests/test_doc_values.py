"""Doc as a Python value: pickle, copy, to_dict() and numpy vector reads."""

import copy
import math
import pickle

import pytest

import tesk_native as tn

from helpers import schema

np = pytest.importorskip("numpy")


def built_docs():
    return [
        tn.Doc("plain"),
        tn.Doc("full", score=-0.5, fields={"s": "é", "n": -3, "big": 2**63 - 1, "f": 0.1,
                                           "b": False, "none": None, "nest": [1, {"k": [2.5]}]},
               vectors={"d": [1.0, -0.0, 1e-40, 3.4e38], "sp": {"b": 2.0, "a": 0.5}, "e": []}),
        tn.Doc("odd", score=math.nan, vectors={"d": [math.nan, math.inf, -math.inf]}),
    ]


def quantized_docs(tmp_path):
    """Documents as a collection returns them after each quantization."""
    out = []
    for q in (tn.QuantizeType.FP16, tn.QuantizeType.INT8, tn.QuantizeType.INT4):
        c = tn.create_and_open(str(tmp_path / f"q{q}"), schema(dim=5))
        c.insert([tn.Doc("a", vectors={"v": [0.1, -0.7, 0.33, 1.0, -1.0]}, fields={"n": 1})])
        c.create_index("v", tn.FlatIndexParam(metric_type=tn.MetricType.L2, quantize_type=q))
        out.append(c.get("a"))
    return out


def same(a, b):
    # Equality compares the stored forms (quantized codes, a NaN in the same
    # place); to_dict() adds the decoded values.
    assert a == b and repr(a) == repr(b)
    da, db = a.to_dict(), b.to_dict()
    assert str(da) == str(db)  # str: nan != nan under ==, but prints alike


def test_pickle_and_copy_keep_every_stored_form(tmp_path):
    docs = built_docs() + quantized_docs(tmp_path)
    assert "'v': int8[5]" in repr(docs[-2]) and "'v': int4[5]" in repr(docs[-1])
    for d in docs:
        for proto in (0, 2, pickle.HIGHEST_PROTOCOL):
            same(d, pickle.loads(pickle.dumps(d, protocol=proto)))
        for c in (copy.copy(d), copy.deepcopy(d)):
            assert c is not d
            same(d, c)
    # A copy is independent of what the original came from and can be written.
    c = tn.create_and_open(str(tmp_path / "w"), schema(dim=5))
    assert c.insert([pickle.loads(pickle.dumps(docs[-1]))]).ok()
    assert c.get("a").vector("v") == docs[-1].vector("v")


def test_pickle_keeps_unsigned_integers_read_from_files(tmp_path):
    c = tn.create_and_open(str(tmp_path / "c"), schema())
    c.insert([tn.Doc("a", fields={"n": 2**63 - 1})])
    del c
    d = tn.open(str(tmp_path / "c"), reload=True).get("a")
    assert pickle.loads(pickle.dumps(d)).field("n") == 2**63 - 1


@pytest.mark.parametrize(
    "state",
    [(2, "a", None, "{}", {}), (1, "a", None, "{", {}), (1, "a", None, "{}", {"v": ("x", b"")}),
     (1, "a", None, "{}", {"v": ("f32", b"abc")}), (), [1, "a", None, "{}", {}]],
)
def test_damaged_pickle_state_is_refused(state):
    d = tn.Doc.__new__(tn.Doc)
    with pytest.raises((ValueError, TypeError)):
        d.__setstate__(state)


def test_to_dict_is_plain_python():
    d = built_docs()[1]
    out = d.to_dict()
    assert out == {"id": "full", "score": -0.5, "fields": d.fields, "vectors": d.vectors}
    assert list(out) == ["id", "score", "fields", "vectors"]
    assert tn.Doc("x").to_dict() == {"id": "x", "score": None, "fields": {}, "vectors": {}}


def test_vector_array(tmp_path):
    d = built_docs()[1]
    arr = d.vector_array("d")
    assert arr.dtype == np.float32 and arr.shape == (4,) and arr.flags.writeable
    assert arr.tolist() == d.vector("d")
    arr[0] = 99.0  # a copy: the document keeps its value
    assert d.vector("d")[0] == 1.0
    assert d.vector_array("e").shape == (0,)
    assert d.vector_array("missing") is None
    with pytest.raises(ValueError, match="vector 'sp' is sparse"):
        d.vector_array("sp")
    with pytest.raises(TypeError):
        d.vector_array(1)
    for q in quantized_docs(tmp_path):
        assert q.vector_array("v").tolist() == q.vector("v")
