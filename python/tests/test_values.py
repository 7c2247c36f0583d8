"""The value classes behave as values: a one-line repr that says what the
object is, equality by content with a matching hash, and pickles and copies
that come back equal (workers in other processes receive them so)."""

import concurrent.futures
import copy
import math
import multiprocessing
import pickle
import warnings

import pytest

import tesk_native as tn
from helpers import doc, schema

L2 = tn.MetricType.L2

# (build, build_other, repr): build() twice gives two equal objects,
# build_other() one that differs from them in a single setting. The repr of a
# parameter or option object names the settings that differ from the
# defaults, so it reads as the call that made it.
CASES = [
    (lambda: tn.HnswIndexParam(metric_type=L2, m=16), lambda: tn.HnswIndexParam(m=16),
     "HnswIndexParam(metric_type=MetricType.L2, m=16)"),
    (lambda: tn.HnswIndexParam(), lambda: tn.HnswIndexParam(use_contiguous_memory=True),
     "HnswIndexParam()"),
    (lambda: tn.HnswRabitqIndexParam(total_bits=4), lambda: tn.HnswRabitqIndexParam(),
     "HnswRabitqIndexParam(total_bits=4)"),
    (lambda: tn.IVFIndexParam(n_list=316, quantize_type=tn.QuantizeType.INT8),
     lambda: tn.IVFIndexParam(n_list=316),
     "IVFIndexParam(n_list=316, quantize_type=QuantizeType.INT8)"),
    (lambda: tn.FlatIndexParam(metric_type=99), lambda: tn.FlatIndexParam(metric_type=98),
     "FlatIndexParam(metric_type=99)"),
    (lambda: tn.VamanaIndexParam(alpha=1.5, use_id_map=True), lambda: tn.VamanaIndexParam(),
     "VamanaIndexParam(alpha=1.5, use_id_map=True)"),
    (lambda: tn.DiskAnnIndexParam(max_degree=32, pq_chunk_num=8),
     lambda: tn.DiskAnnIndexParam(max_degree=32),
     "DiskAnnIndexParam(max_degree=32, pq_chunk_num=8)"),
    (lambda: tn.InvertIndexParam(enable_range_optimization=True), lambda: tn.InvertIndexParam(),
     "InvertIndexParam(enable_range_optimization=True)"),
    (lambda: tn.FtsIndexParam(tokenizer_name="jieba", filters=[]), lambda: tn.FtsIndexParam(),
     "FtsIndexParam(tokenizer_name='jieba', filters=[])"),
    # Settings a query parameter keeps without an attribute count too.
    (lambda: tn.HnswQueryParam(ef=64, radius=0.5, extra_params={"prefetch_lines": 2}),
     lambda: tn.HnswQueryParam(ef=64, radius=0.5),
     "HnswQueryParam(ef=64, radius=0.5, extra_params={'prefetch_lines': 2})"),
    (lambda: tn.HnswQueryParam(is_linear=True), lambda: tn.HnswQueryParam(),
     "HnswQueryParam(is_linear=True)"),
    (lambda: tn.IVFQueryParam(5, True), lambda: tn.IVFQueryParam(5),
     "IVFQueryParam(nprobe=5, is_using_refiner=True)"),
    (lambda: tn.VamanaQueryParam(ef_search=40, radius=-1.0), lambda: tn.VamanaQueryParam(ef_search=40),
     "VamanaQueryParam(ef_search=40, radius=-1.0)"),
    (lambda: tn.DiskAnnQueryParam(list_size=64), lambda: tn.DiskAnnQueryParam(),
     "DiskAnnQueryParam(list_size=64)"),
    (lambda: tn.HnswRabitqQueryParam(ef=10), lambda: tn.HnswRabitqQueryParam(ef=11),
     "HnswRabitqQueryParam(ef=10)"),
    (lambda: tn.FtsQueryParam("and"), lambda: tn.FtsQueryParam("or"),
     "FtsQueryParam(default_operator='AND')"),
    (lambda: tn.CollectionOption(read_only=True, segment_num=4),
     lambda: tn.CollectionOption(read_only=True),
     "CollectionOption(read_only=True, segment_num=4)"),
    (lambda: tn.IndexOption(4), lambda: tn.IndexOption(), "IndexOption(concurrency=4)"),
    (lambda: tn.AddColumnOption(), lambda: tn.AddColumnOption(1), "AddColumnOption()"),
    (lambda: tn.AlterColumnOption(2), lambda: tn.AlterColumnOption(3),
     "AlterColumnOption(concurrency=2)"),
    (lambda: tn.OptimizeOption(compact_docs=True, checkpoint=False),
     lambda: tn.OptimizeOption(compact_docs=True),
     "OptimizeOption(compact_docs=True, checkpoint=False)"),
    (lambda: tn.CollectionStats(), None,
     "CollectionStats(collection_name='', doc_count=0, read_only=False)"),
    (lambda: tn.Status(3, "ValueError: bad"), lambda: tn.Status(3, "ValueError: worse"),
     "Status(code=3, message='ValueError: bad')"),
    (lambda: tn.Fts(query_string="+solar -wind"), lambda: tn.Fts(match_string="+solar -wind"),
     "Fts(query_string='+solar -wind')"),
    # Documents: vectors by stored kind and length, never their values.
    (lambda: tn.Doc("a1", 0.25, {"emb": [0.5] * 256, "terms": {"solar": 1.0, "orbit": 0.5}},
                    {"title": "Sun", "year": 2024}),
     lambda: tn.Doc("a1", 0.25, {"emb": [0.5] * 255 + [0.25], "terms": {"solar": 1.0, "orbit": 0.5}},
                    {"title": "Sun", "year": 2024}),
     "Doc(id='a1', score=0.25, fields={'title': 'Sun', 'year': 2024}, "
     "vectors={'emb': float32[256], 'terms': sparse[2]})"),
    (lambda: tn.Doc("b"), lambda: tn.Doc("b", fields={"x": None}), "Doc(id='b')"),
    # A NaN in the same place is the same stored content.
    (lambda: tn.Doc("n", math.nan, {"v": [math.nan, 1.0]}), lambda: tn.Doc("n", math.nan, {"v": [1.0, 1.0]}),
     "Doc(id='n', score=nan, vectors={'v': float32[2]})"),
    (lambda: tn.Query("emb", vector=[1, 2, 3, 4], param=tn.HnswQueryParam(ef=64),
                      filter={"lang": "en"}, filter_expr="year >= 2020"),
     lambda: tn.Query("emb", vector=[1, 2, 3, 4], param=tn.HnswQueryParam(ef=65),
                      filter={"lang": "en"}, filter_expr="year >= 2020"),
     "Query('emb', vector=float64[4], param=hnsw(ef=64), filter={'lang': 'en'}, "
     "filter_expr='year >= 2020')"),
    (lambda: tn.Query("terms", sparse_vector={"solar": 1.0}),
     lambda: tn.Query("terms", sparse_vector={"solar": 2.0}),
     "Query('terms', sparse_vector=sparse[1])"),
    (lambda: tn.Query("title", fts=tn.Fts("+solar"), param=tn.FtsQueryParam("AND")),
     lambda: tn.Query("title", fts=tn.Fts("+solar")),
     "Query('title', param=fts(operator='and'), fts=Fts(query_string='+solar'))"),
    (lambda: tn.Query("emb", id="a1"), lambda: tn.Query("emb", id="a2"), "Query('emb', id='a1')"),
    (lambda: tn.FieldSchema("lang", tn.DataType.STRING, nullable=True,
                            index_param=tn.InvertIndexParam()),
     lambda: tn.FieldSchema("lang", tn.DataType.STRING, nullable=True),
     "FieldSchema('lang', DataType.STRING, nullable=True, index_param=InvertIndexParam())"),
    (lambda: tn.VectorSchema("emb", tn.DataType.VECTOR_FP32, 4,
                             index_param=tn.HnswIndexParam(metric_type=L2, m=16)),
     lambda: tn.VectorSchema("emb", tn.DataType.VECTOR_FP32, 8,
                             index_param=tn.HnswIndexParam(metric_type=L2, m=16)),
     "VectorSchema('emb', DataType.VECTOR_FP32, dimension=4, "
     "index_param=HnswIndexParam(metric_type=MetricType.L2, m=16))"),
    # A code without a constant shows as its number.
    (lambda: tn.VectorSchema("x", 25), lambda: tn.VectorSchema("y", 25), "VectorSchema('x', 25)"),
    (lambda: tn.CollectionSchema("c", fields=tn.FieldSchema("n", tn.DataType.INT64),
                                 vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 2)]),
     lambda: tn.CollectionSchema("c", fields=tn.FieldSchema("n", tn.DataType.INT32),
                                 vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 2)]),
     "CollectionSchema('c', fields=[FieldSchema('n', DataType.INT64)], "
     "vectors=[VectorSchema('v', DataType.VECTOR_FP32, dimension=2)])"),
]


def case_id(case):
    return case[2].split("(")[0]


def round_trips(obj):
    """Everything a copy of obj can be made by: pickle (every protocol) and
    the copy module."""
    out = [pickle.loads(pickle.dumps(obj, protocol=p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    return out + [copy.copy(obj), copy.deepcopy(obj)]


@pytest.mark.parametrize("build, build_other, text", CASES, ids=[case_id(c) for c in CASES])
def test_repr_equality_hash_pickle_and_copy(build, build_other, text):
    a, b = build(), build()
    assert repr(a) == text
    assert a == b and not (a != b) and a is not b
    assert hash(a) == hash(b) and len({a, b}) == 1
    if build_other is not None:
        other = build_other()
        assert a != other and other != a
    # Another type is never equal, and the comparison is left to it.
    assert a != 1 and a.__eq__(object()) is NotImplemented
    for c in round_trips(a):
        assert type(c) is type(a) and c is not a
        assert c == a and hash(c) == hash(a) and repr(c) == text


def test_equal_objects_behave_alike():
    # Round-tripped parameters still build and query the same way: what the
    # repr hides (radius, is_linear) survives the pickle.
    q = tn.HnswQueryParam(ef=16, radius=-0.5, is_linear=True, is_using_refiner=True)
    (copied,) = {pickle.loads(pickle.dumps(q))}
    assert copied == q and copied != tn.HnswQueryParam(ef=16, radius=-0.5, is_linear=True)
    # A CollectionOption round trip warns about nothing: the ignored settings
    # are never kept.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert pickle.loads(pickle.dumps(tn.CollectionOption(segment_num=2))).segment_num == 2
    # Deprecated VectorQuery stays a VectorQuery without a second warning.
    with pytest.warns(DeprecationWarning):
        vq = tn.VectorQuery("v", vector=[1.0, 2.0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for c in round_trips(vq):
            assert type(c) is tn.VectorQuery and c == vq
    assert vq == tn.Query("v", vector=[1.0, 2.0])


def test_stored_values_keep_their_kind():
    # Field values compare as numbers (1 == 1.0) but a boolean is not a
    # number; equal documents hash alike.
    assert tn.Doc("a", fields={"x": 1}) == tn.Doc("a", fields={"x": 1.0})
    assert hash(tn.Doc("a", fields={"x": 1})) == hash(tn.Doc("a", fields={"x": 1.0}))
    assert tn.Doc("a", fields={"x": True}) != tn.Doc("a", fields={"x": 1})
    assert tn.Doc("a", vectors={"v": [0.0]}) == tn.Doc("a", vectors={"v": [-0.0]})
    assert tn.Doc("a", vectors={"v": [1.0]}) != tn.Doc("a", vectors={"v": {"x": 1.0}})
    assert tn.Doc("a", score=None) != tn.Doc("a", score=0.0)


def test_long_fields_stay_on_one_short_line():
    d = tn.Doc("a", vectors={"v": [0.0] * 100_000},
               fields={"text": "word\n" * 10_000, "tags": list(range(1000))})
    text = repr(d)
    assert "\n" not in text and len(text) < 300
    assert "float32[100000]" in text and "..." in text


def test_values_from_a_collection(tmp_path):
    c = tn.create_and_open(str(tmp_path / "c"), schema())
    assert c.insert([doc(i) for i in range(30)]).ok()
    c.create_index("v", tn.HnswIndexParam(metric_type=L2, m=4, ef_construction=16,
                                          quantize_type=tn.QuantizeType.INT8))
    c.create_index("n", tn.InvertIndexParam())
    hits = c.query(tn.Query("v", vector=[1, 2, 3, 4]), topk=3, include_vector=True)

    # A document read back shows its stored (quantized) kind.
    assert repr(hits[0]).startswith("Doc(id='d1', score=") and "'v': int8[4]" in repr(hits[0])
    for h in hits:
        for copied in round_trips(h):
            assert copied == h
    # A result carries its score; the stored document has none.
    assert hits[0] != c.get("d1") and c.get("d1") == c.get("d1") != c.get("d2")

    # The schema with its built graph: shown by its settings, pickled whole.
    s = c.schema
    assert repr(s.vector("v")) == ("VectorSchema('v', DataType.VECTOR_FP32, dimension=4, "
                                   "index_param=HnswIndexParam(metric_type=MetricType.L2, m=4, "
                                   "ef_construction=16, quantize_type=QuantizeType.INT8))")
    assert "graph" in s.vector("v").index_param
    for copied in round_trips(s):
        assert copied == s and copied == c.schema
        assert copied.vector("v").index_param == s.vector("v").index_param
    assert s != tn.CollectionSchema("c", fields=s.fields,
                                    vectors=tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 4))

    stats = c.stats
    text = repr(stats)
    assert text.startswith("CollectionStats(collection_name='c', doc_count=30, read_only=False, ")
    assert "hnsw_index_count=1" in text and "query_count=1" in text and "fts_query_count" not in text
    for copied in round_trips(stats):
        assert copied == stats and copied.hnsw_graph_edge_count == stats.hnsw_graph_edge_count
    assert repr(c) == f"Collection(path={str(tmp_path / 'c')!r}, docs=30, read_only=False)"


def _echo(values):
    return values


def test_values_travel_to_a_worker_process(tmp_path):
    values = [tn.Query("v", vector=[0.5, 1.5], param=tn.IVFQueryParam(7), filter_expr="n > 1"),
              schema(), tn.HnswIndexParam(m=8), tn.OptimizeOption(compact_docs=True),
              tn.Status(1, "x"), doc(3)]
    ctx = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=ctx) as pool:
        back = pool.submit(_echo, values).result(timeout=120)
    assert back == values and [type(v) for v in back] == [type(v) for v in values]


@pytest.mark.parametrize("cls, state, message", [
    (tn.Query, (2, "v", None, None, None, None, None, None, None), "invalid pickled state for Query"),
    (tn.Query, (1, "v", None, None, None, "{", None, None, None), "invalid pickled state: param"),
    (tn.Query, (1, "v", None, None, None, None, None, None, "x ==="), "invalid argument: "),
    (tn.FieldSchema, (1, '{"name": "v", "data_type": "VECTOR_FP32", "nullable": false}'),
     "invalid pickled state for FieldSchema"),
    (tn.CollectionSchema, (1, '{"name": 1}'), "invalid pickled state for CollectionSchema: "),
    (tn.CollectionStats, (1, "c", 1, False, (1, 2)), "invalid pickled state for CollectionStats"),
])
def test_damaged_pickles_are_refused(cls, state, message):
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(")):
        tn._restore(cls, state)
    with pytest.raises(TypeError):
        tn._restore(tn.Doc, (1,))
