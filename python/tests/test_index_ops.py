import json
import os
import re

import pytest

import tesk_native as tn
from helpers import doc, schema

MEMORY_MESSAGE = re.compile(
    r"^memory limit exceeded: RSS \d+ MiB > limit 1 MiB; "
    r"free memory or raise memory_limit_mb in tesk\.init\(\)$"
)


@pytest.fixture(autouse=True)
def _no_memory_budget():
    """A budget set by a test must not outlive it."""
    yield
    tn.init(memory_limit_mb=0)


@pytest.fixture
def coll(tmp_path):
    c = tn.create_and_open(str(tmp_path / "c"), schema(dim=3))
    assert c.insert([doc(i, dim=3, title="even" if i % 2 == 0 else "odd") for i in range(4)]).ok()
    c.flush()
    return c


def dir_bytes(path):
    """Every file of the collection directory and its bytes."""
    out = {}
    for root, _, files in os.walk(path):
        for name in files:
            full = os.path.join(root, name)
            with open(full, "rb") as f:
                out[os.path.relpath(full, path)] = f.read()
    return out


def schema_json(c):
    with open(os.path.join(c.path, "schema.json")) as f:
        return json.load(f)


def column_param(c, name):
    s = c.schema
    for col in list(s.fields) + list(s.vectors):
        if col.name == name:
            return col.index_param
    raise KeyError(name)


def ids(docs):
    return sorted(d.id for d in docs)


@pytest.mark.parametrize(
    "method, signature",
    [
        ("create_index", "($self, field_name, index_param, option=None)"),
        ("create_index_status", "($self, field_name, index_param, option=None)"),
        ("optimize", "($self, option)"),
        ("optimize_status", "($self, option)"),
        ("add_column", "($self, field_schema, expression='', option=None)"),
        ("add_column_status", "($self, field_schema, expression='', option=None)"),
        (
            "alter_column",
            "($self, old_name, new_name=None, field_schema=None, option=None)",
        ),
        (
            "alter_column_status",
            "($self, old_name, new_name=None, field_schema=None, option=None)",
        ),
    ],
)
def test_signatures(method, signature):
    assert getattr(tn.Collection, method).__text_signature__ == signature


def test_create_index_doc_line():
    doc_text = tn.Collection.create_index.__doc__
    assert doc_text.strip().endswith("Creates (persists) an index on a target field/vector column.")


def test_inverted_index_create_query_drop(coll):
    q = tn.Query("v", vector=[1.0, 1.0, 1.0], filter={"title": "even"})
    assert coll.create_index("title", tn.InvertIndexParam(enable_range_optimization=True)) is None
    assert column_param(coll, "title") == {
        "built": True,
        "concurrency": 0,
        "enable_extended_wildcard": False,
        "enable_range_optimization": True,
        "type": 10,
    }
    # Durable through the checkpoint: schema and equality index on disk.
    assert schema_json(coll)["fields"][0]["index_param"]["built"] is True
    with open(os.path.join(coll.path, "inverted_indexes.json")) as f:
        assert "title" in json.load(f)
    assert ids(coll.query(q, topk=10)) == ["d0", "d2"]

    # Writes after the build are filed in the index.
    assert coll.insert([doc(10, dim=3, title="even")]).ok()
    assert coll.update([tn.Doc("d0", fields={"title": "odd"})]).ok()
    assert ids(coll.query(q, topk=10)) == ["d10", "d2"]

    # A reload rebuilds the index from the stored metadata.
    reopened = tn.open(coll.path, reload=True)
    assert ids(reopened.query(q, topk=10)) == ["d10", "d2"]

    reopened.drop_index("title")
    assert column_param(reopened, "title") is None
    with open(os.path.join(reopened.path, "inverted_indexes.json")) as f:
        assert "title" not in json.load(f)
    assert ids(reopened.query(q, topk=10)) == ["d10", "d2"]


def test_concurrency_from_option_or_handle_default(coll):
    coll.create_index("n", tn.InvertIndexParam(), tn.IndexOption(concurrency=5))
    assert column_param(coll, "n")["concurrency"] == 5
    coll.set_index_option(tn.IndexOption(concurrency=9))
    coll.create_index("n", tn.InvertIndexParam())
    assert column_param(coll, "n")["concurrency"] == 9
    coll.create_index("n", None, option=tn.IndexOption(concurrency=2))
    assert column_param(coll, "n") == {"built": True, "concurrency": 2}


@pytest.mark.parametrize(
    "quantize, key",
    [(tn.QuantizeType.FP16, "data"), (tn.QuantizeType.INT8, "codes"),
     (tn.QuantizeType.INT4, "nibbles"), (tn.QuantizeType.UNDEFINED, None)],
)
def test_flat_index_quantizes_after_build(coll, quantize, key):
    coll.create_index("v", tn.FlatIndexParam(metric_type=tn.MetricType.L2, quantize_type=quantize))
    assert column_param(coll, "v")["quantize_type"] == quantize
    # The checkpoint wrote the quantized form of every stored vector.
    with open(os.path.join(coll.path, "docs.json")) as f:
        text = f.read()
    for k in ("data", "codes", "nibbles"):
        assert text.count(f'"{k}"') == (4 if k == key else 0)
    # Quantized vectors still answer queries through their decoded values.
    out = coll.query(tn.Query("v", vector=[0.0, 1.0, 2.0]), topk=1)
    assert out[0].id == "d0"


@pytest.mark.parametrize(
    "param, exc, message",
    [
        (tn.IVFIndexParam(n_list=0), ValueError, "ivf n_list must be > 0"),
        (tn.VamanaIndexParam(max_degree=0), ValueError, "vamana max_degree must be > 0"),
        (tn.DiskAnnIndexParam(max_degree=0), ValueError, "diskann max_degree must be > 0"),
        ("hnsw", ValueError, "unsupported index_param type"),
    ],
)
def test_create_index_failures_leave_everything(coll, param, exc, message):
    before = dir_bytes(coll.path)
    with pytest.raises(exc, match=f"^{re.escape(message)}$"):
        coll.create_index("v", param)
    st = coll.create_index_status("v", param)
    assert st.code != 0 and st.message == f"{exc.__name__}: {message}"
    assert column_param(coll, "v") is None
    assert dir_bytes(coll.path) == before


def test_create_index_missing_column(coll):
    before = dir_bytes(coll.path)
    with pytest.raises(ValueError, match="^column not found for build_index: nope$"):
        coll.create_index("nope", tn.FlatIndexParam(quantize_type=tn.QuantizeType.INT8))
    assert dir_bytes(coll.path) == before
    assert coll.get("d1").vector("v") == [1.0, 2.0, 3.0]


def test_full_text_index_is_built_and_stored(coll):
    assert coll.create_index("title", tn.FtsIndexParam(tokenizer_name="whitespace")) is None
    param = column_param(coll, "title")
    assert param["type"] == 11 and param["built"] is True
    assert param["tokenizer_name"] == "whitespace" and param["tokenizer"] == "whitespace"
    with open(os.path.join(coll.path, "fts_indexes.json"), encoding="utf-8") as f:
        idx = json.load(f)["title"]
    assert list(idx) == [
        "tokenizer", "postings", "post_idx", "next_seq", "id_to_seq", "seq_to_id",
        "doc_count", "avg_doc_len", "df", "doc_lens",
    ]
    assert idx["tokenizer"] == "whitespace" and idx["doc_count"] == 4
    assert sorted(idx["postings"]) == ["even", "odd"]
    assert idx["df"] == {"even": 2, "odd": 2}


def test_memory_limit_refuses_builds(coll):
    before = dir_bytes(coll.path)
    tn.init(memory_limit_mb=1)
    with pytest.raises(ValueError) as err:
        coll.create_index("title", tn.InvertIndexParam())
    assert MEMORY_MESSAGE.match(str(err.value))
    st = coll.create_index_status("title", tn.InvertIndexParam())
    assert st.code == 3 and MEMORY_MESSAGE.match(st.message.removeprefix("ValueError: "))
    assert column_param(coll, "title") is None
    assert dir_bytes(coll.path) == before
    # Other schema changes are not budgeted.
    coll.add_column(tn.FieldSchema("z", tn.DataType.INT64, nullable=True))
    tn.init(memory_limit_mb=1_000_000)
    coll.create_index("title", tn.InvertIndexParam())
    assert column_param(coll, "title")["built"] is True


def test_read_only_handle_refuses_every_change(coll):
    ro = tn.open(coll.path, tn.CollectionOption(read_only=True), reload=True)
    before = dir_bytes(coll.path)
    calls = [
        ("create_index", ("title", tn.InvertIndexParam())),
        ("optimize", (tn.OptimizeOption(),)),
        ("add_column", (tn.FieldSchema("z", tn.DataType.INT64),)),
        # Refused before the schema argument is even looked at.
        ("add_column", ("not a schema",)),
        ("alter_column", ("n", "m")),
    ]
    tn.init(memory_limit_mb=1)  # the read-only refusal comes first
    for name, args in calls:
        with pytest.raises(ValueError, match="^collection is read-only$"):
            getattr(ro, name)(*args)
        st = getattr(ro, name + "_status")(*args)
        assert (st.code, st.message) == (3, "ValueError: collection is read-only")
    assert ro.set_index_option_status(tn.IndexOption(concurrency=3)).ok()
    assert dir_bytes(coll.path) == before


def test_stale_handle_refuses_changes(coll):
    before = dir_bytes(coll.path)
    fresh = tn.open(coll.path, reload=True)
    for call in (
        lambda: coll.create_index("title", tn.InvertIndexParam()),
        lambda: coll.optimize(tn.OptimizeOption()),
        lambda: coll.add_column(tn.FieldSchema("z", tn.DataType.INT64)),
        lambda: coll.alter_column("n", "m"),
    ):
        with pytest.raises(RuntimeError, match="^collection state is stale: "):
            call()
    assert dir_bytes(coll.path) == before
    fresh.create_index("title", tn.InvertIndexParam())
    assert column_param(fresh, "title")["built"] is True


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.create_index(1, tn.InvertIndexParam()),
        lambda c: c.create_index("n", tn.InvertIndexParam(), option=tn.OptimizeOption()),
        lambda c: c.optimize(tn.IndexOption()),
        lambda c: c.optimize(None),
        lambda c: c.add_column(tn.FieldSchema("z", tn.DataType.INT64), expression=3),
        lambda c: c.add_column(tn.FieldSchema("z", tn.DataType.INT64), option=tn.IndexOption()),
        lambda c: c.alter_column(b"n"),
        lambda c: c.alter_column("n", new_name=5),
    ],
)
def test_argument_types_raise_in_both_forms(coll, call):
    with pytest.raises(TypeError):
        call(coll)

    class StatusForm:
        def __getattr__(self, name):
            return getattr(coll, name + "_status")

    with pytest.raises(TypeError):
        call(StatusForm())


def test_add_vector_column_backfills_literal(coll):
    coll.add_column(tn.VectorSchema("w", tn.DataType.VECTOR_FP32, 3), "[1, 2, 3]")
    for i in range(4):
        assert coll.get(f"d{i}").vector("w") == [1.0, 2.0, 3.0]
    coll.add_column(tn.VectorSchema("e", tn.DataType.VECTOR_FP32, 3))
    assert all(not coll.get(f"d{i}").has_vector("e") for i in range(4))
    coll.add_column(tn.VectorSchema("sp", tn.DataType.SPARSE_VECTOR_FP32), ' {"a": 0.5} ')
    assert coll.get("d0").vector("sp") == {"a": 0.5}
    # Durable without any logged record: a reload sees the backfill.
    reopened = tn.open(coll.path, reload=True)
    assert reopened.get("d3").vector("w") == [1.0, 2.0, 3.0]
    assert [v.name for v in reopened.schema.vectors] == ["v", "w", "e", "sp"]
    assert reopened.query(tn.Query("w", vector=[1.0, 2.0, 3.0]), topk=2)[0].score == 14.0


@pytest.mark.parametrize(
    "expression, value",
    [("7", 7), ("  hello world ", "hello world"), ("true", True), ("[1, 2]", [1, 2]),
     ("null", None)],
)
def test_add_field_column_backfills_literal(coll, expression, value):
    coll.add_column(tn.FieldSchema("z", tn.DataType.STRING, nullable=True), expression)
    assert coll.get("d2").field("z") == value
    assert tn.open(coll.path, reload=True).get("d2").field("z") == value


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda c: c.add_column("w"), ValueError,
         "add_column requires a FieldSchema or VectorSchema"),
        (lambda c: c.add_column(tn.FieldSchema("v", tn.DataType.INT64)), ValueError,
         "column already exists: v"),
        (lambda c: c.add_column(tn.VectorSchema("w", tn.DataType.VECTOR_FP32, 4), "[1, 2, 3]"),
         ValueError, "vector dimension mismatch for doc 'd0' field 'w': expected 4, got 3"),
        (lambda c: c.add_column(tn.VectorSchema("w", tn.DataType.VECTOR_FP32, 2), "[1e39, 0]"),
         ValueError, "non-finite vector value for doc 'd0' field 'w'"),
        (lambda c: c.alter_column("n", field_schema="x"), ValueError,
         "alter_column field_schema must be a FieldSchema or VectorSchema"),
        (lambda c: c.alter_column("n", "title"), ValueError, "rename target already exists: title"),
        (lambda c: c.alter_column("v", "n"), ValueError, "rename target already exists: n"),
        (lambda c: c.alter_column("n", field_schema=tn.VectorSchema("n", tn.DataType.VECTOR_FP32, 2)),
         ValueError, "scalar alter_column does not support dimension update"),
        (lambda c: c.alter_column("title", "t", tn.FieldSchema("t", tn.DataType.INT64)),
         ValueError, "existing doc value incompatible with new type for field: title"),
        (lambda c: c.alter_column("nope", "q"), FileNotFoundError, "vector column not found: nope"),
    ],
)
def test_column_failures_leave_everything(coll, call, exc, message):
    before_files = dir_bytes(coll.path)
    before_schema = coll.schema
    with pytest.raises(exc, match=f"^{re.escape(message)}$"):
        call(coll)
    after = coll.schema
    assert [(f.name, f.data_type, f.nullable) for f in after.fields] == [
        (f.name, f.data_type, f.nullable) for f in before_schema.fields
    ]
    assert [(v.name, v.dimension) for v in after.vectors] == [
        (v.name, v.dimension) for v in before_schema.vectors
    ]
    assert not coll.get("d0").has_vector("w")
    assert dir_bytes(coll.path) == before_files


def test_alter_column_rename_and_types(coll):
    # The same name (or an empty one) renames nothing.
    coll.alter_column("n", "n", tn.FieldSchema("n", tn.DataType.DOUBLE, nullable=False))
    coll.alter_column("n", "")
    f = coll.schema.fields[1]
    assert (f.name, f.data_type, f.nullable) == ("n", tn.DataType.DOUBLE, False)

    coll.create_index("n", tn.InvertIndexParam())
    coll.alter_column("n", "count")
    assert [f.name for f in coll.schema.fields] == ["title", "count"]
    assert coll.get("d3").field("count") == 3
    assert ids(coll.query(tn.Query("v", vector=[1.0, 1.0, 1.0], filter={"count": 3}))) == ["d3"]

    # A vector schema with dimension 0 changes only the type.
    coll.alter_column("v", "vec", tn.VectorSchema("x", tn.DataType.VECTOR_FP16))
    v = coll.schema.vectors[0]
    assert (v.name, v.data_type, v.dimension) == ("vec", tn.DataType.VECTOR_FP16, 3)
    reopened = tn.open(coll.path, reload=True)
    assert reopened.get("d1").vector("vec") == [1.0, 2.0, 3.0]
    assert [f.name for f in reopened.schema.fields] == ["title", "count"]


def test_optimize_flags(tmp_path):
    c = tn.create_and_open(str(tmp_path / "o"), schema(dim=3))
    assert c.insert([doc(2, dim=3), doc(1, dim=3), doc(2, dim=3, n=20)]).ok()
    c.flush()
    before = dir_bytes(c.path)

    # Nothing set: nothing changes, nothing is written.
    off = tn.OptimizeOption(rebuild_ann_metadata=False, checkpoint=False)
    assert c.optimize(off) is None
    assert c.count() == 3 and dir_bytes(c.path) == before

    # Without the checkpoint flag the change stays in memory only.
    c.optimize(tn.OptimizeOption(compact_docs=True, checkpoint=False))
    assert c.count() == 2 and dir_bytes(c.path) == before

    assert c.optimize_status(tn.OptimizeOption(sort_by_id=True)).ok()
    reopened = tn.open(c.path, reload=True)
    assert [d.id for d in reopened.query(tn.Query("v", vector=[0.0, 0.0, 0.0]), topk=5)] == [
        "d1", "d2"]
    assert reopened.get("d2").field("n") == 20
    assert reopened.count() == 2


def test_optimize_refuses_a_rebuild_it_cannot_run(tmp_path):
    s = tn.CollectionSchema(
        "h",
        fields=[tn.FieldSchema("n", tn.DataType.INT64, nullable=True)],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 3,
                                 index_param=tn.VamanaIndexParam(metric_type=9))],
    )
    c = tn.create_and_open(str(tmp_path / "h"), s)
    assert c.insert([doc(1, dim=3), doc(1, dim=3)]).ok()
    c.flush()
    before = dir_bytes(c.path)
    with pytest.raises(ValueError, match="^unsupported MetricType value: 9$"):
        c.optimize(tn.OptimizeOption(compact_docs=True))
    assert c.count() == 2 and dir_bytes(c.path) == before
    # Without the rebuild the other passes run.
    c.optimize(tn.OptimizeOption(compact_docs=True, rebuild_ann_metadata=False))
    assert c.count() == 1


def test_ivf_index_stores_its_clustering_and_reopens_identically(coll):
    coll.create_index("v", tn.IVFIndexParam(metric_type=tn.MetricType.L2, n_list=2, n_iters=1))
    meta = column_param(coll, "v")
    assert len(meta["coarse_centroids"]) == 2
    assert all(len(c) == 3 for c in meta["coarse_centroids"])
    assert sorted(i for lst in meta["postings"] for i in lst) == ["d0", "d1", "d2", "d3"]
    st = coll.collect_stats()
    assert (st.ivf_index_count, st.ivf_centroid_count, st.ivf_posting_count) == (1, 2, 4)
    # The same documents cluster the same way, byte for byte.
    first = schema_json(coll)["vectors"]
    coll.create_index("v", tn.IVFIndexParam(metric_type=tn.MetricType.L2, n_list=2, n_iters=1))
    assert schema_json(coll)["vectors"] == first


@pytest.mark.parametrize("param", [
    tn.IVFIndexParam(metric_type=7, n_list=2),
    tn.HnswIndexParam(metric_type=7),
    tn.VamanaIndexParam(metric_type=7),
])
def test_every_vector_build_refuses_a_metric_no_query_could_use(tmp_path, param):
    c = tn.create_and_open(str(tmp_path / "m"), schema(dim=3))
    assert c.insert([doc(i, dim=3) for i in range(8)]).ok()
    with pytest.raises(ValueError, match="^unsupported MetricType value: 7$"):
        c.create_index("v", param)
    assert c.schema.vectors[0].index_param is None
    assert len(c.query(tn.Query("v", vector=[1, 2, 3]), topk=3)) == 3
