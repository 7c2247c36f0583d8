"""Values Python programs commonly pass: path objects, numpy scalars, and
errors that say which field a bad value belongs to."""

import pathlib

import pytest

import tesk_native as tn

from helpers import doc, schema

np = pytest.importorskip("numpy")


class FsPath:
    """A minimal os.PathLike that is not a pathlib class."""

    def __init__(self, p):
        self.p = p

    def __fspath__(self):
        return self.p


def test_path_objects_open_create_and_destroy(tmp_path):
    path = tmp_path / "c"
    c = tn.create_and_open(path, schema())
    assert c.path == str(path) and type(c.path) is str
    assert c.insert([doc(1)]).ok()
    del c
    # The registry key is the path text, so a str and a Path name one state.
    reopened = tn.open(FsPath(str(path)), reload=True)
    assert reopened.count() == 1
    st = tn.open_status(pathlib.PurePosixPath(path))
    assert st.status.ok() and st.collection.count() == 1
    del reopened, st
    tn.destroy(path)
    assert not path.exists()
    assert tn.destroy_status(FsPath(str(tmp_path / "none"))).ok()


@pytest.mark.parametrize(
    "bad, message",
    [
        (b"/tmp/x", "create_and_open() argument 'path' must be str or os.PathLike, not bytes"),
        (3, "create_and_open() argument 'path' must be str or os.PathLike, not int"),
        (FsPath(b"/tmp/x"), "create_and_open() argument 'path' must be a path to a str, "
                            "but its __fspath__ returned bytes"),
    ],
)
def test_path_argument_type_errors(bad, message):
    with pytest.raises(TypeError) as e:
        tn.create_and_open(bad, schema())
    assert str(e.value) == message


def test_path_objects_for_the_module_functions(tmp_path):
    assert tn.load_diskann_plugin(pathlib.Path("/nowhere")) == 0
    missing = tmp_path / "no-dict"
    with pytest.raises(ValueError, match="cannot open jieba dict"):
        tn.set_default_jieba_dict_dir(missing)


@pytest.mark.parametrize(
    "value, expected",
    [
        (np.int8(-5), -5),
        (np.uint64(2**63 - 1), 2**63 - 1),
        (np.int64(-(2**63)), -(2**63)),
        (np.bool_(True), True),
        (np.bool_(False), False),
        (np.float32(0.25), 0.25),
        (np.float16(1.5), 1.5),
        (np.float64(0.1), 0.1),
        ([np.int32(1), {"k": np.float32(2.0)}], [1, {"k": 2.0}]),
    ],
)
def test_numpy_scalars_as_field_values(value, expected):
    got = tn.Doc("a", fields={"x": value}).field("x")
    assert got == expected and type(got) is type(expected)


def test_numpy_scalars_round_trip_through_a_collection(tmp_path):
    c = tn.create_and_open(str(tmp_path / "c"), schema())
    d = tn.Doc("a", vectors={"v": [np.float32(1), np.int64(2), np.bool_(True), np.float16(0.5)]},
               fields={"n": np.int64(7), "title": "x"})
    assert c.insert([d]).ok()
    got = c.get("a")
    assert got.field("n") == 7 and type(got.field("n")) is int
    assert got.vector("v") == [1.0, 2.0, 1.0, 0.5]
    hits = c.query(tn.Query("v", vector=np.array([1, 2, 1, 0.5], dtype=np.float32)), topk=1,
                   filter="n == 7")
    assert [h.id for h in hits] == ["a"]


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (np.float32("nan"), ValueError, "cannot serialize NaN/inf to JSON value"),
        (np.float64("inf"), ValueError, "cannot serialize NaN/inf to JSON value"),
        (np.uint64(2**64 - 1), OverflowError, "Python int too large to convert to C long"),
        (np.complex64(1), ValueError, "unsupported field value type; use JSON-like values"),
        (np.str_("s"), None, None),  # a str subclass: accepted as a string
        ((1, 2), ValueError, "unsupported field value type; use JSON-like values"),
    ],
)
def test_field_value_errors_keep_their_text_and_name_the_field(value, exc, message):
    if exc is None:
        assert tn.Doc("a", fields={"price": value}).field("price") == "s"
        return
    with pytest.raises(exc) as e:
        tn.Doc("a", fields={"price": value})
    assert str(e.value) == message
    assert e.value.__notes__ == ["in field 'price' of Doc 'a'"]


def test_other_conversion_errors_name_their_source():
    with pytest.raises(ValueError) as e:
        tn.Doc("a", vectors={"emb": "text"})
    assert e.value.__notes__ == ["in vector 'emb' of Doc 'a'"]
    with pytest.raises(ValueError) as e:
        tn.Query("v", vector=[1.0], filter={"tags": {1, 2}})
    assert e.value.__notes__ == ["in the filter condition on 'tags'"]
    with pytest.raises(ValueError) as e:
        tn.init(query_threads_hint=1, bad=object())
    assert e.value.__notes__ == ["in init() argument 'bad'"]
