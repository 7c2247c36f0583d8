"""insert_columns is insert of the equivalent Doc list: same files, same errors."""

import os

import numpy as np
import pytest

import tesk_native as tn
from helpers import schema

WAL = "wal-00000000000000000001.jsonl"
RNG = np.random.default_rng(3)
V32 = RNG.standard_normal((5, 4), dtype=np.float32)
V64 = RNG.standard_normal((5, 4))
IDS = [f"d{i}" for i in range(5)]


def docs_of(ids, vectors, fields, scores=None):
    out = []
    for i, id_ in enumerate(ids):
        vecs = {k: v[i] for k, v in vectors.items() if v[i] is not None}
        out.append(tn.Doc(id_, score=None if scores is None else scores[i], vectors=vecs,
                          fields={k: v[i] for k, v in fields.items()}))
    return out


def open_pair(tmp_path):
    a = tn.create_and_open(str(tmp_path / "docs"), schema())
    b = tn.create_and_open(str(tmp_path / "cols"), schema())
    return a, b


def read(path, name):
    """The file's bytes; b"" when it was never created."""
    full = os.path.join(path, name)
    if not os.path.exists(full):
        return b""
    with open(full, "rb") as f:
        return f.read()


EQUIVALENT = {
    "float32 matrix": ({"v": V32}, {"n": list(range(5))}, None),
    "float64 matrix": ({"v": V64}, {"title": [f"t{i}" for i in range(5)]}, None),
    "strided matrix": ({"v": np.asfortranarray(V32)}, {}, None),
    "every other row": ({"v": np.vstack([V32, V32])[::2]}, {}, None),
    "lists and missing vectors": ({"v": [list(map(float, r)) for r in V64[:4]] + [None]},
                                  {"n": [1, None, 3, 4, 5]}, [0.5, None, 2.0, -1.0, 1e-7]),
    "sparse vectors under another name": ({"s": [{"a": 1.0}, {}, {"b": 2.5}, {"a": 0.0}, {}]},
                                          {}, None),
    "numeric arrays": ({"v": V32}, {"n": np.arange(5, dtype=np.int64),
                                    "f": np.linspace(0, 1, 5, dtype=np.float32),
                                    "b": np.array([True, False, True, True, False])}, None),
}

# The Doc equivalent of a numeric array column is the list of Python values.
AS_PYTHON = {"n": int, "f": float, "b": bool}


@pytest.mark.parametrize("case", sorted(EQUIVALENT))
def test_same_log_and_snapshot_bytes_as_insert(tmp_path, case):
    vectors, fields, scores = EQUIVALENT[case]
    py_fields = {k: [None if x is None else AS_PYTHON.get(k, lambda y: y)(x) for x in v]
                 for k, v in fields.items()}
    a, b = open_pair(tmp_path)
    assert a.insert(docs_of(IDS, vectors, py_fields, scores)).ok()
    assert b.insert_columns(IDS, vectors=vectors, fields=fields, scores=scores).ok()
    assert read(a.path, WAL) == read(b.path, WAL)
    a.flush()
    b.flush()
    assert read(a.path, "docs.json") == read(b.path, "docs.json")
    assert b.count() == 5


def test_an_empty_call_logs_an_empty_insert(tmp_path):
    a, b = open_pair(tmp_path)
    assert a.insert([]).ok()
    assert b.insert_columns([]).ok()
    assert read(a.path, WAL) == read(b.path, WAL) == b'{"op":"insert","docs":[]}\n'


BAD_V = V32.copy()
BAD_V[2, 1] = np.nan


@pytest.mark.parametrize("vectors", [
    {"v": np.zeros((5, 3), dtype=np.float32)},  # wrong dimension
    {"v": BAD_V},  # non-finite element
    {"v": [[1.0, 2.0, 3.0, float("inf")]] * 5},
], ids=["dimension", "nan", "inf"])
def test_same_status_as_insert_for_rejected_vectors(tmp_path, vectors):
    a, b = open_pair(tmp_path)
    want = a.insert(docs_of(IDS, vectors, {}))
    got = b.insert_columns(IDS, vectors=vectors)
    assert not want.ok()
    assert (got.code, got.message) == (want.code, want.message)
    assert read(a.path, WAL) == read(b.path, WAL) == b""


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"fields": {"n": [1, 2, 3, 4, object()]}}, ValueError, "unsupported field value type"),
    ({"fields": {"x": [1.0, 2.0, float("nan"), 4.0, 5.0]}}, ValueError, "NaN/inf"),
    ({"fields": {"x": np.array([1.0, np.inf, 0, 0, 0])}}, ValueError, "NaN/inf"),
    ({"fields": {"x": np.array([2**63, 0, 0, 0, 0], dtype=np.uint64)}}, OverflowError, "too large"),
    ({"vectors": {"v": ["abcd"] * 5}}, ValueError, "vector must be"),
    ({"vectors": {"v": V32[:4]}}, ValueError, "has 4 entries for 5 ids"),
    ({"fields": {"n": [1, 2]}}, ValueError, "has 2 entries for 5 ids"),
    ({"scores": [1.0]}, ValueError, "has 1 entries for 5 ids"),
    ({"vectors": [V32]}, TypeError, "dict"),
    ({"fields": {"n": "abcde"}}, TypeError, "must be a sequence"),
    ({"fields": {1: [1] * 5}}, TypeError, "keys must be str"),
    ({"scores": ["x"] * 5}, TypeError, "scores"),
], ids=lambda x: str(x)[:30])
def test_conversion_errors_raise_and_log_nothing(tmp_path, kwargs, exc, text):
    _, b = open_pair(tmp_path)
    with pytest.raises(exc, match=text):
        b.insert_columns(IDS, **kwargs)
    assert read(b.path, WAL) == b""


def test_ids_must_be_strings(tmp_path):
    _, b = open_pair(tmp_path)
    with pytest.raises(TypeError, match="insert_columns"):
        b.insert_columns("abc")
    with pytest.raises(TypeError, match="insert_columns_status"):
        b.insert_columns_status([1, 2])


def test_read_only_handle_gets_the_insert_status(tmp_path):
    path = str(tmp_path / "ro")
    tn.create_and_open(path, schema())
    ro = tn.open(path, option=tn.CollectionOption(read_only=True), reload=True)
    st = ro.insert_columns(["a"], vectors={"v": np.zeros((1, 4), dtype=np.float32)})
    assert (st.code, st.message) == (ro.insert([]).code, ro.insert([]).message)
    assert st.code == 3
