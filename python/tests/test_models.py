import inspect
import warnings

import pytest

import tesk_native as tn

VECTOR_ERROR = "vector must be a list/array of floats (dense) or a dict {str: float} (sparse)"


@pytest.mark.parametrize(
    "cls, signature, doc",
    [
        (tn.Doc, "(id, score=None, vectors=None, fields=None)", "Python-facing document object."),
        (tn.Query,
         "(field_name, id=None, vector=None, sparse_vector=None, param=None, fts=None, "
         "filter=None, filter_expr=None)",
         "Python-facing single-query object.\n\nSupports dense, sparse, or id-based query sources."),
        (tn.VectorQuery, "(field_name, id=None, vector=None)",
         "Backward-compatible alias class for query usage.\n\nDeprecated: use `Query` directly."),
        (tn.Fts, "(query_string=None, match_string=None)",
         "Python-facing FTS placeholder query options."),
        (tn.FieldSchema, "(name, data_type, nullable=False, index_param=None)", None),
        (tn.VectorSchema, "(name, data_type, dimension=0, index_param=None)", None),
        (tn.CollectionSchema, "(name, fields=None, vectors=None)", None),
    ],
    ids=lambda x: getattr(x, "__name__", ""),
)
def test_signature_and_docstring(cls, signature, doc):
    assert str(inspect.signature(cls)) == signature
    assert cls.__doc__ == doc


def test_doc_list_alias():
    assert tn.DocList == list[tn.Doc]


# ---------------------------------------------------------------- Doc

def test_doc_attributes_and_methods():
    d = tn.Doc("a", 0.5, {"v": [1, 2.5], "s": {"t1": 0.5}}, {"n": 3, "b": True, "x": None})
    assert (d.id, d.score) == ("a", 0.5)
    assert d.vectors == {"v": [1.0, 2.5], "s": {"t1": 0.5}}
    assert d.fields == {"n": 3, "b": True, "x": None}
    assert type(d.fields["b"]) is bool
    assert d.field("n") == 3 and d.field("missing") is None
    assert d.field("x") is None and d.has_field("x")
    assert d.vector("v") == [1.0, 2.5] and d.vector("missing") is None
    assert d.has_vector("s") and not d.has_vector("n") and not d.has_field("v")
    assert sorted(d.field_names()) == ["b", "n", "x"]
    assert sorted(d.vector_names()) == ["s", "v"]
    # Getters build new objects each time.
    d.fields["n"] = 4
    d.vectors["v"].append(9.0)
    assert d.field("n") == 3 and d.vector("v") == [1.0, 2.5]
    with pytest.raises(AttributeError):
        d.id = "b"


def test_doc_defaults():
    d = tn.Doc(id="x")
    assert (d.id, d.score, d.vectors, d.fields) == ("x", None, {}, {})
    assert tn.Doc("x", score=3).score == 3.0


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(id=1), TypeError, None),
        (dict(id="a", score="1"), TypeError, None),
        (dict(id="a", vectors=[1.0]), TypeError, None),
        (dict(id="a", vectors={1: [1.0]}), TypeError, None),
        (dict(id="a", fields=[("k", 1)]), TypeError, None),
        (dict(id="a", vectors={"v": "abc"}), ValueError, VECTOR_ERROR),
        (dict(id="a", vectors={"v": b"ab"}), ValueError, VECTOR_ERROR),
        (dict(id="a", vectors={"v": 1.5}), ValueError, VECTOR_ERROR),
        (dict(id="a", vectors={"v": {1.0, 2.0}}), ValueError, VECTOR_ERROR),
        (dict(id="a", vectors={"v": [1.0, "x"]}), ValueError, VECTOR_ERROR),
        (dict(id="a", vectors={"v": [1.0, None]}), ValueError, VECTOR_ERROR),
        (dict(id="a", vectors={"v": [[1.0]]}), ValueError, VECTOR_ERROR),
        (dict(id="a", vectors={"v": {"k": "x"}}), TypeError, None),
        (dict(id="a", vectors={"v": {1: 0.5}}), TypeError, None),
        (dict(id="a", fields={"k": (1, 2)}), ValueError,
         "unsupported field value type; use JSON-like values"),
        (dict(id="a", fields={"k": {1, 2}}), ValueError,
         "unsupported field value type; use JSON-like values"),
        (dict(id="a", fields={"k": b"x"}), ValueError,
         "unsupported field value type; use JSON-like values"),
        (dict(id="a", fields={"k": float("nan")}), ValueError,
         "cannot serialize NaN/inf to JSON value"),
        (dict(id="a", fields={"k": [1, float("-inf")]}), ValueError,
         "cannot serialize NaN/inf to JSON value"),
        (dict(id="a", fields={"k": 2**63}), OverflowError, None),
        (dict(id="a", fields={"k": -(2**63) - 1}), OverflowError, None),
        (dict(id="a", fields={"k": {1: 2}}), TypeError, None),
    ],
)
def test_doc_errors(kwargs, exc, message):
    with pytest.raises(exc) as e:
        tn.Doc(**kwargs)
    if message is not None:
        assert str(e.value) == message


def test_doc_vector_forms():
    cases = [
        ([1, 2.5], [1.0, 2.5]),
        ((0.5, True), [0.5, 1.0]),
        ([], []),
        ({"t1": 0.5, "t2": 2}, {"t1": 0.5, "t2": 2.0}),
        ({}, {}),
        (range(3), [0.0, 1.0, 2.0]),
    ]
    for given, expected in cases:
        got = tn.Doc("a", vectors={"v": given}).vector("v")
        assert got == expected, given
    # Values are narrowed to 32-bit floats; NaN passes.
    v = tn.Doc("a", vectors={"v": [0.1, float("nan"), 1e39]}).vector("v")
    assert v[0] == 0.10000000149011612
    assert v[1] != v[1] and v[2] == float("inf")


def test_doc_field_values():
    fields = {
        "b": False,
        "i": -(2**63),
        "j": 2**63 - 1,
        "f": 1.25,
        "s": "é",
        "l": [1, [2, {"x": None}]],
        "d": {"z": 1, "a": [True]},
    }
    d = tn.Doc("a", fields=fields)
    assert d.fields == fields
    assert type(d.field("b")) is bool and type(d.field("i")) is int
    assert list(d.field("d")) == ["a", "z"]


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


def test_field_value_subclasses_convert_as_their_base():
    d = tn.Doc("a", fields={"i": IntSub(3), "f": FloatSub(1.5), "s": StrSub("x")})
    assert d.fields == {"i": 3, "f": 1.5, "s": "x"}
    assert type(d.field("i")) is int and type(d.field("s")) is str


def test_field_value_nesting_limit():
    value = []
    for _ in range(127):
        value = [value]
    tn.Doc("a", fields={"k": value})
    with pytest.raises(ValueError) as e:
        tn.Doc("a", fields={"k": [value]})
    assert str(e.value) == "field value nested too deeply"


def test_doc_repr():
    # One line: the id, the score when set, the fields, and the vectors by
    # stored kind and length (never their values); empty parts left out.
    d = tn.Doc("a", 0.5, {"v": [1, 0.1], "s": {"z": 1, "b": 0.25}, "e": []},
               {"name": "x", "tags": ["p", 1], "obj": {"k": None, "a": True}, "empty": {}})
    assert repr(d) == ("Doc(id='a', score=0.5, fields={'empty': {}, 'name': 'x', "
                       "'obj': {'a': True, 'k': None}, 'tags': ['p', 1]}, "
                       "vectors={'e': float32[0], 's': sparse[2], 'v': float32[2]})")
    assert repr(tn.Doc("b")) == "Doc(id='b')"


# ---------------------------------------------------------------- Fts, Query

def test_fts():
    assert (tn.Fts().query_string, tn.Fts().match_string) == (None, None)
    assert tn.Fts("a b").query_string == "a b"
    assert tn.Fts(match_string="m").match_string == "m"
    with pytest.raises(ValueError) as e:
        tn.Fts("", "")
    assert str(e.value) == "Cannot provide both query_string and match_string"
    with pytest.raises(TypeError):
        tn.Fts(1)


def test_query_attributes():
    q = tn.Query("v", vector=[1, 0.1], filter={"a": 1}, param=tn.HnswQueryParam())
    assert (q.field_name, q.id, q.sparse_vector, q.filter_expr) == ("v", None, None, None)
    assert q.vector == [1.0, 0.1]  # kept as 64-bit floats
    for name in ["param", "fts", "filter"]:
        assert not hasattr(q, name)
    q = tn.Query("v", id="", sparse_vector={"k": 2})
    assert q.id == "" and q.has_id() and q.sparse_vector == {"k": 2.0}
    assert tn.Query("v", vector=(1, 2)).vector == [1.0, 2.0]


@pytest.mark.parametrize(
    "kwargs, has_vector, has_fts",
    [
        (dict(), False, False),
        (dict(vector=[]), False, False),
        (dict(vector=[0.0]), True, False),
        (dict(sparse_vector={}), False, False),
        (dict(sparse_vector={"a": 1.0}), True, False),
        (dict(fts=tn.Fts()), False, False),
        (dict(fts=tn.Fts(query_string="")), False, False),
        (dict(fts=tn.Fts(query_string="x")), False, True),
        (dict(fts=tn.Fts(match_string="x")), False, True),
    ],
)
def test_query_has_methods(kwargs, has_vector, has_fts):
    q = tn.Query("v", **kwargs)
    assert (q.has_vector(), q.has_fts(), q.has_id()) == (has_vector, has_fts, False)


ID_CONFLICT = "Cannot provide id with vector or sparse_vector"
FTS_CONFLICT = "Cannot combine fts with vector search fields (id/vector)"


@pytest.mark.parametrize(
    "field, kwargs, message",
    [
        ("v", dict(vector=[1.0]), None),
        ("v", dict(id="a"), None),
        ("", dict(vector=[1.0]), "Field name cannot be empty"),
        ("", dict(id="a", vector=[1.0]), "Field name cannot be empty"),
        ("v", dict(id="a", vector=[]), ID_CONFLICT),
        ("v", dict(id="a", sparse_vector={}), ID_CONFLICT),
        ("v", dict(id="", vector=[1.0], fts=tn.Fts("x")), ID_CONFLICT),
        ("v", dict(vector=[], fts=tn.Fts("x")), None),
        ("v", dict(sparse_vector={}, fts=tn.Fts("x")), None),
        ("v", dict(vector=[1.0], fts=tn.Fts("")), None),
        ("v", dict(vector=[1.0], fts=tn.Fts("x")), FTS_CONFLICT),
        ("v", dict(sparse_vector={"a": 1}, fts=tn.Fts(match_string="m")), FTS_CONFLICT),
        ("v", dict(id="a", fts=tn.Fts("x")), FTS_CONFLICT),
        ("v", dict(id="", fts=tn.Fts("x")), FTS_CONFLICT),
    ],
)
def test_query_validate(field, kwargs, message):
    q = tn.Query(field, **kwargs)  # the constructor never validates
    if message is None:
        assert q._validate() is None
    else:
        with pytest.raises(ValueError) as e:
            q._validate()
        assert str(e.value) == message


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(field_name=None), TypeError, None),
        (dict(field_name="v", vector="abc"), TypeError, None),
        (dict(field_name="v", vector=b"ab"), TypeError, None),
        (dict(field_name="v", vector=5), TypeError, None),
        (dict(field_name="v", vector=[1, "a"]), TypeError, None),
        (dict(field_name="v", sparse_vector=[1.0]), TypeError, None),
        (dict(field_name="v", sparse_vector={"a": "b"}), TypeError, None),
        (dict(field_name="v", fts="text"), TypeError, None),
        (dict(field_name="v", filter_expr=3), TypeError, None),
        (dict(field_name="v", filter=[("a", 1)]), TypeError, None),
        (dict(field_name="v", param={"ef": 3}), ValueError, "unsupported query param type"),
        (dict(field_name="v", param=tn.HnswIndexParam()), ValueError,
         "unsupported query param type"),
        (dict(field_name="v", filter={"a": (1,)}), ValueError,
         "unsupported field value type; use JSON-like values"),
        (dict(field_name="v", filter={"a": float("inf")}), ValueError,
         "cannot serialize NaN/inf to JSON value"),
        # Steps run fts, param, filter: the first failing one is reported.
        (dict(field_name="v", param=1, filter={"a": (1,)}), ValueError,
         "unsupported query param type"),
    ],
)
def test_query_errors(kwargs, exc, message):
    with pytest.raises(exc) as e:
        tn.Query(**kwargs)
    if message is not None:
        assert str(e.value) == message


@pytest.mark.parametrize("blank", ["", " ", "\t\n ", "\u3000", "\u00a0 \u2003"])
def test_blank_filter_expr_becomes_none(blank):
    assert tn.Query("v", filter_expr=blank).filter_expr is None


@pytest.mark.parametrize("text", ["a == 1", "  a == 1 ", "x in [1, 2] and not (y like 'a%')"])
def test_valid_filter_expr_is_kept_untrimmed(text):
    assert tn.Query("v", filter_expr=text).filter_expr == text


@pytest.mark.parametrize(
    "text, message",
    [
        ("a ==", "invalid argument: invalid filter: expected literal, got None"),
        ("a == 1 b",
         "invalid argument: invalid filter: unexpected trailing tokens in filter near position 3"),
        ("(" * 300 + "a == 1" + ")" * 300,
         "invalid argument: invalid filter: expression nested too deeply"),
        ("not " * 300 + "a == 1", "invalid argument: invalid filter: expression nested too deeply"),
    ],
    ids=["incomplete", "trailing", "deep parentheses", "deep not"],
)
def test_malformed_filter_expr_fails_construction(text, message):
    with pytest.raises(ValueError) as e:
        tn.Query("v", filter_expr=text)
    assert str(e.value) == message


def test_filter_expr_is_checked_after_the_other_steps():
    with pytest.raises(ValueError) as e:
        tn.Query("v", filter={"a": (1,)}, filter_expr="a ==")
    assert str(e.value) == "unsupported field value type; use JSON-like values"


def test_vector_query_warns_and_is_a_query():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        q = tn.VectorQuery("v", vector=[1.0, 2.0])
    assert len(caught) == 1
    assert caught[0].category is DeprecationWarning
    assert str(caught[0].message) == "VectorQuery is deprecated; use Query instead."
    assert isinstance(q, tn.Query)
    assert (q.field_name, q.vector, q.id, q.has_fts()) == ("v", [1.0, 2.0], None, False)
    with pytest.warns(DeprecationWarning):
        q = tn.VectorQuery("v", id="x")
    assert q.has_id() and q._validate() is None


def test_vector_query_warning_as_error_fails_construction():
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            tn.VectorQuery("v")


# ---------------------------------------------------------------- schemas

def test_field_schema():
    f = tn.FieldSchema("tags", tn.DataType.ARRAY_STRING)
    assert (f.name, f.data_type, f.nullable, f.index_param) == ("tags", 41, False, None)
    f = tn.FieldSchema("n", 5, True, tn.InvertIndexParam())
    assert f.nullable is True
    assert f.index_param == {"type": 10, "enable_range_optimization": False,
                             "enable_extended_wildcard": False}


def test_vector_schema():
    v = tn.VectorSchema("emb", tn.DataType.VECTOR_FP32, 8, tn.HnswIndexParam())
    assert (v.name, v.data_type, v.dimension) == ("emb", 23, 8)
    assert v.index_param == {"ef_construction": 500, "m": 50, "metric_type": 2,
                             "quantize_type": 0, "type": 1, "use_contiguous_memory": False}
    assert list(v.index_param) == sorted(v.index_param)
    # Codes without a constant are still valid; dimension 0 means not fixed.
    assert tn.VectorSchema("q", 25, 8).data_type == 25
    assert tn.VectorSchema("s", tn.DataType.SPARSE_VECTOR_FP32).dimension == 0


@pytest.mark.parametrize(
    "make, exc, message",
    [
        (lambda: tn.FieldSchema("x", 23), ValueError,
         "FieldSchema must use a scalar (non-vector) data type"),
        (lambda: tn.FieldSchema("x", 31), ValueError,
         "FieldSchema must use a scalar (non-vector) data type"),
        (lambda: tn.FieldSchema("x", 10), ValueError, "unsupported DataType value: 10"),
        (lambda: tn.FieldSchema("x", 49), ValueError, "unsupported DataType value: 49"),
        (lambda: tn.FieldSchema("x", 2, index_param={"type": 10}), ValueError,
         "unsupported index_param type"),
        (lambda: tn.FieldSchema("x", -1), OverflowError, None),
        (lambda: tn.FieldSchema("x", "2"), TypeError, None),
        (lambda: tn.FieldSchema("x", 2, nullable=0), TypeError, None),
        (lambda: tn.FieldSchema(None, 2), TypeError, None),
        (lambda: tn.VectorSchema("v", 2), ValueError, "VectorSchema must use a vector data type"),
        (lambda: tn.VectorSchema("v", 41), ValueError, "VectorSchema must use a vector data type"),
        (lambda: tn.VectorSchema("v", 28), ValueError, "unsupported DataType value: 28"),
        (lambda: tn.VectorSchema("v", 23, -1), OverflowError, None),
        (lambda: tn.VectorSchema("v", 23, 2**32), OverflowError, None),
        (lambda: tn.VectorSchema("v", 23, 4, tn.HnswQueryParam()), ValueError,
         "unsupported index_param type"),
    ],
)
def test_column_schema_errors(make, exc, message):
    with pytest.raises(exc) as e:
        make()
    if message is not None:
        assert str(e.value) == message


def test_collection_schema():
    f1, f2 = tn.FieldSchema("a", 2), tn.FieldSchema("b", 5)
    v1 = tn.VectorSchema("emb", 23, 4)
    s = tn.CollectionSchema("c", [f1, f2], v1)
    assert s.name == "c"
    assert [f.name for f in s.fields] == ["a", "b"]
    assert [v.name for v in s.vectors] == ["emb"]
    assert s.field("b").data_type == 5 and s.field("emb") is None
    assert s.vector("emb").dimension == 4 and s.vector("a") is None
    assert s.fields[0] is not s.fields[0]  # copies each time
    single = tn.CollectionSchema("c", fields=f1)
    assert [f.name for f in single.fields] == ["a"] and single.vectors == []
    empty = tn.CollectionSchema("c")
    assert (empty.fields, empty.vectors) == ([], [])
    assert tn.CollectionSchema("c", [], []).fields == []


@pytest.mark.parametrize(
    "fields, vectors, message",
    [
        ((tn.FieldSchema("a", 2),), None,
         "fields must be a FieldSchema or a list of FieldSchema objects"),
        ("a", None, "fields must be a FieldSchema or a list of FieldSchema objects"),
        ([tn.FieldSchema("a", 2), tn.VectorSchema("v", 23)], None,
         "each item in fields must be a FieldSchema"),
        (None, (tn.VectorSchema("v", 23),),
         "vectors must be a VectorSchema or a list of VectorSchema objects"),
        (None, tn.FieldSchema("a", 2),
         "vectors must be a VectorSchema or a list of VectorSchema objects"),
        (None, [None], "each item in vectors must be a VectorSchema"),
        ([tn.FieldSchema("x", 2)], [tn.VectorSchema("x", 23)],
         "schema validate failed: field/vector names must be unique"),
        ([tn.FieldSchema("x", 2), tn.FieldSchema("x", 5)], None,
         "schema validate failed: field/vector names must be unique"),
        # The fields argument is checked before the vectors argument.
        ((), [None], "fields must be a FieldSchema or a list of FieldSchema objects"),
    ],
)
def test_collection_schema_errors(fields, vectors, message):
    with pytest.raises(ValueError) as e:
        tn.CollectionSchema("c", fields, vectors)
    assert str(e.value) == message
