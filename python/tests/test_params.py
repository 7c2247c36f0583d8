import inspect
import json

import pytest

import tesk_native as tn

hooks = pytest.importorskip("tesk_test_hooks")


# ---------------------------------------------------------------- namespaces

NAMESPACES = [
    (tn.MetricType, "Python enum-like namespace for metric identifiers.",
     [("UNDEFINED", 0), ("L2", 1), ("IP", 2), ("COSINE", 3), ("MIPSL2", 4)]),
    (tn.QuantizeType, "Python enum-like namespace for quantization identifiers.",
     [("UNDEFINED", 0), ("FP16", 1), ("INT8", 2), ("INT4", 3), ("RABITQ", 4)]),
    (tn.IndexType, "Python enum-like namespace for index type identifiers.",
     [("UNDEFINED", 0), ("HNSW", 1), ("IVF", 2), ("FLAT", 3), ("INVERT", 10),
      ("HNSW_RABITQ", 4), ("DISKANN", 5), ("VAMANA", 6), ("FTS", 11)]),
    (tn.LogLevel, "Python enum-like namespace for logging severity levels.",
     [("DEBUG", 0), ("INFO", 1), ("WARN", 2), ("WARNING", 2), ("ERROR", 3), ("FATAL", 4)]),
    (tn.LogType, "Python enum-like namespace for log output destinations.",
     [("CONSOLE", 0), ("FILE", 1)]),
    (tn.DataType, "Python enum-like namespace for core `DataType` numeric constants.",
     [("UNDEFINED", 0), ("BINARY", 1), ("STRING", 2), ("BOOL", 3), ("INT32", 4), ("INT64", 5),
      ("UINT32", 6), ("UINT64", 7), ("FLOAT", 8), ("DOUBLE", 9), ("VECTOR_FP16", 22),
      ("VECTOR_FP32", 23), ("VECTOR_FP64", 24), ("VECTOR_INT8", 26),
      ("SPARSE_VECTOR_FP16", 30), ("SPARSE_VECTOR_FP32", 31), ("ARRAY_INT32", 43),
      ("ARRAY_INT64", 44), ("ARRAY_UINT32", 45), ("ARRAY_UINT64", 46), ("ARRAY_FLOAT", 47),
      ("ARRAY_DOUBLE", 48), ("ARRAY_STRING", 41), ("ARRAY_BOOL", 42)]),
]


@pytest.mark.parametrize("cls, doc, members", NAMESPACES, ids=lambda x: getattr(x, "__name__", ""))
def test_constant_namespaces(cls, doc, members):
    assert cls.__doc__ == doc
    declared = [(k, v) for k, v in vars(cls).items() if k.isupper()]
    assert declared == members
    assert all(type(v) is int for _, v in declared)
    with pytest.raises(TypeError):
        cls()


def test_log_level_aliases():
    assert tn.LogLevel.WARN == tn.LogLevel.WARNING == 2


# ---------------------------------------------------------------- classes

CLASSES = [
    # class, text signature, docstring
    (tn.HnswIndexParam,
     "(metric_type=2, m=50, ef_construction=500, quantize_type=0, use_contiguous_memory=False)",
     None),
    (tn.HnswQueryParam,
     "(ef=300, radius=0.0, is_linear=False, is_using_refiner=False, extra_params=None)", None),
    (tn.HnswRabitqIndexParam,
     "(metric_type=2, total_bits=7, num_clusters=16, m=50, ef_construction=500, sample_count=0)",
     "HNSW index with RaBitQ quantization (quantization stored as metadata;\n"
     "scoring uses full-precision vectors for correctness)."),
    (tn.HnswRabitqQueryParam, "(ef=300, radius=0.0, is_linear=False, is_using_refiner=False)",
     "HNSW + RaBitQ runtime query parameters (graph traversal breadth + radius)."),
    (tn.IVFIndexParam,
     "(metric_type=2, n_list=10, n_iters=10, use_soar=False, quantize_type=0)", None),
    (tn.IVFQueryParam, "(nprobe=10)", None),
    (tn.FlatIndexParam, "(metric_type=2, quantize_type=0)", None),
    (tn.VamanaIndexParam,
     "(metric_type=2, max_degree=64, search_list_size=100, alpha=1.2, saturate_graph=False, "
     "use_contiguous_memory=False, use_id_map=False, quantize_type=0)",
     "Vamana graph index parameters (behavioral parity via HNSW-style traversal)."),
    (tn.VamanaQueryParam,
     "(ef_search=200, radius=0.0, is_linear=False, is_using_refiner=False, extra_params=None)",
     "Vamana runtime query parameters (graph traversal breadth + radius)."),
    (tn.DiskAnnIndexParam,
     "(metric_type=2, max_degree=100, list_size=50, pq_chunk_num=0, quantize_type=0)", ...),
    (tn.DiskAnnQueryParam, "(list_size=300)",
     "DiskANN runtime query parameters (beam-search candidate list size).\n\n"
     "The on-disk beam search maps onto the in-memory graph traversal, so\n"
     "`list_size` plays the same role as HNSW's `ef` at query time."),
    (tn.InvertIndexParam, "(enable_range_optimization=False, enable_extended_wildcard=False)",
     None),
    (tn.FtsIndexParam, "(tokenizer_name='standard', filters=['lowercase'], extra_params='')",
     "Full-text index parameters (tokenizer/analyzer selection + token filters)."),
    (tn.FtsQueryParam, "(default_operator='')",
     "Full-text query parameters (default boolean operator for bare terms)."),
]


@pytest.mark.parametrize("cls, signature, doc", CLASSES, ids=lambda x: getattr(x, "__name__", ""))
def test_signature_and_docstring(cls, signature, doc):
    assert str(inspect.signature(cls)) == signature
    if doc is ...:
        assert "in-memory graph traversal" in cls.__doc__
        assert "product-quantization" in cls.__doc__
    else:
        assert cls.__doc__ == doc


# Attributes each class exposes, with their defaults.
DEFAULTS = [
    (tn.HnswIndexParam, dict(type=1, metric_type=2, m=50, ef_construction=500, quantize_type=0,
                             use_contiguous_memory=False)),
    (tn.HnswQueryParam, dict(ef=300, prefetch_offset=0, prefetch_lines=0)),
    (tn.HnswRabitqIndexParam, dict(type=4, metric_type=2, total_bits=7, num_clusters=16, m=50,
                                   ef_construction=500, sample_count=0, quantize_type=4)),
    (tn.HnswRabitqQueryParam, dict(ef=300)),
    (tn.IVFIndexParam, dict(type=2, metric_type=2, n_list=10, n_iters=10, use_soar=False,
                            quantize_type=0)),
    (tn.IVFQueryParam, dict(nprobe=10)),
    (tn.FlatIndexParam, dict(type=3, metric_type=2, quantize_type=0)),
    (tn.VamanaIndexParam, dict(type=6, metric_type=2, max_degree=64, search_list_size=100,
                               alpha=1.2, saturate_graph=False, use_contiguous_memory=False,
                               use_id_map=False, quantize_type=0)),
    (tn.VamanaQueryParam, dict(ef_search=200)),
    (tn.DiskAnnIndexParam, dict(type=5, metric_type=2, max_degree=100, list_size=50,
                                pq_chunk_num=0, quantize_type=0)),
    (tn.DiskAnnQueryParam, dict(list_size=300)),
    (tn.InvertIndexParam, dict(type=10, enable_range_optimization=False,
                               enable_extended_wildcard=False)),
    (tn.FtsIndexParam, dict(type=11, tokenizer_name="standard", filters=["lowercase"],
                            extra_params="")),
    (tn.FtsQueryParam, dict(default_operator="")),
]

NOT_EXPOSED = ["radius", "is_linear", "is_using_refiner", "extra_params"]


@pytest.mark.parametrize("cls, expected", DEFAULTS, ids=lambda x: getattr(x, "__name__", ""))
def test_defaults_and_read_only_attributes(cls, expected):
    obj = cls()
    for name, value in expected.items():
        got = getattr(obj, name)
        assert got == value and type(got) is type(value), name
        with pytest.raises(AttributeError):
            setattr(obj, name, value)
    if cls in (tn.HnswQueryParam, tn.HnswRabitqQueryParam, tn.VamanaQueryParam, tn.IVFQueryParam):
        for name in NOT_EXPOSED:
            assert not hasattr(obj, name)
    with pytest.raises(AttributeError):
        obj.unknown_attribute = 1


def test_positional_and_keyword_construction():
    p = tn.HnswIndexParam(1, 8, 64, 2, True)
    assert (p.metric_type, p.m, p.ef_construction, p.quantize_type, p.use_contiguous_memory) == (
        1, 8, 64, 2, True)
    p = tn.VamanaIndexParam(3, 32, 50, 2, True, True, True, 1)
    assert (p.metric_type, p.max_degree, p.search_list_size, p.alpha) == (3, 32, 50, 2.0)
    assert type(p.alpha) is float
    assert (p.saturate_graph, p.use_contiguous_memory, p.use_id_map, p.quantize_type) == (
        True, True, True, 1)
    p = tn.DiskAnnIndexParam(pq_chunk_num=4, list_size=20)
    assert (p.pq_chunk_num, p.list_size, p.max_degree) == (4, 20, 100)
    # Not declared by the advertised signature, but accepted by position and keyword.
    p = tn.IVFQueryParam(5, True, 0.5, False)
    assert p.nprobe == 5
    assert json.loads(hooks.query_param_json(p)) == {
        "type": "ivf", "nprobe": 5, "is_using_refiner": True, "radius": 0.5, "is_linear": False}
    p = tn.IVFQueryParam(nprobe=3, radius=1.5, is_linear=True)
    assert json.loads(hooks.query_param_json(p))["radius"] == 1.5


@pytest.mark.parametrize(
    "make, exc",
    [
        (lambda: tn.HnswIndexParam(m=-1), OverflowError),
        (lambda: tn.HnswIndexParam(m=2**32), OverflowError),
        (lambda: tn.HnswIndexParam(metric_type=-1), OverflowError),
        (lambda: tn.HnswIndexParam(m="16"), TypeError),
        (lambda: tn.HnswIndexParam(m=16.0), TypeError),
        (lambda: tn.HnswIndexParam(use_contiguous_memory=1), TypeError),
        (lambda: tn.IVFQueryParam(nprobe=-3), OverflowError),
        (lambda: tn.IVFQueryParam(10, 1), TypeError),
        (lambda: tn.HnswQueryParam(radius="0"), TypeError),
        (lambda: tn.VamanaIndexParam(alpha=None), TypeError),
        (lambda: tn.DiskAnnQueryParam(list_size=2**40), OverflowError),
        (lambda: tn.InvertIndexParam(enable_range_optimization=None), TypeError),
        (lambda: tn.FtsIndexParam(tokenizer_name=None), TypeError),
        (lambda: tn.FtsIndexParam(filters="lowercase"), TypeError),
        (lambda: tn.FtsIndexParam(filters=["a", 1]), TypeError),
        (lambda: tn.FtsQueryParam(default_operator=None), TypeError),
        (lambda: tn.HnswQueryParam(extra_params=[("prefetch_lines", 2)]), TypeError),
        (lambda: tn.HnswQueryParam(extra_params={"prefetch_lines": -2}), OverflowError),
        (lambda: tn.HnswQueryParam(extra_params={"other": "x"}), TypeError),
        (lambda: tn.HnswQueryParam(extra_params={1: 2}), TypeError),
        (lambda: tn.FlatIndexParam(1, 2, 3), TypeError),
        (lambda: tn.FlatIndexParam(unknown=1), TypeError),
    ],
)
def test_argument_conversion_errors(make, exc):
    with pytest.raises(exc):
        make()


def test_unsigned_bounds_accepted():
    assert tn.HnswIndexParam(m=2**32 - 1).m == 2**32 - 1
    assert tn.HnswIndexParam(m=0).m == 0
    # Codes are only checked when an index is built.
    assert tn.FlatIndexParam(metric_type=99, quantize_type=77).metric_type == 99


def test_hnsw_query_extra_params():
    p = tn.HnswQueryParam(extra_params={"prefetch_lines": 2})
    assert (p.prefetch_lines, p.prefetch_offset) == (2, 0)
    p = tn.HnswQueryParam(extra_params={"prefetch_offset": 7, "prefetch_lines": 3, "other": 9})
    assert (p.prefetch_offset, p.prefetch_lines) == (7, 3)
    # Vamana accepts the argument and ignores it.
    assert tn.VamanaQueryParam(extra_params={"prefetch_lines": 2}).ef_search == 200


@pytest.mark.parametrize(
    "given, stored, op",
    [("", "", "or"), ("and", "AND", "and"), ("AND", "AND", "and"), ("Or", "OR", "or"),
     ("oR", "OR", "or")],
)
def test_fts_query_param_operator(given, stored, op):
    p = tn.FtsQueryParam(given)
    assert p.default_operator == stored
    assert json.loads(hooks.query_param_json(p)) == {"type": "fts", "operator": op}


@pytest.mark.parametrize("word", ["xor", "not", " and", "andd", "ÄND"])
def test_fts_query_param_rejects_other_words(word):
    with pytest.raises(ValueError) as e:
        tn.FtsQueryParam(default_operator=word)
    assert str(e.value) == "default_operator must be 'OR' or 'AND'"


def test_fts_index_param_filters():
    assert tn.FtsIndexParam(filters=None).filters == ["lowercase"]
    assert tn.FtsIndexParam(filters=()).filters == []
    assert tn.FtsIndexParam(filters=("lowercase", "stop")).filters == ["lowercase", "stop"]
    p = tn.FtsIndexParam("jieba", ["x"], "k=v")
    assert (p.tokenizer_name, p.filters, p.extra_params) == ("jieba", ["x"], "k=v")
    # The attribute is a fresh list each time.
    p.filters.append("y")
    assert p.filters == ["x"]


# ---------------------------------------------------------------- JSON objects

INDEX_JSON = [
    (tn.HnswIndexParam(),
     '{"ef_construction":500,"m":50,"metric_type":2,"quantize_type":0,"type":1,'
     '"use_contiguous_memory":false}'),
    (tn.HnswRabitqIndexParam(metric_type=3, sample_count=9),
     '{"ef_construction":500,"m":50,"metric_type":3,"num_clusters":16,"quantize_type":4,'
     '"sample_count":9,"total_bits":7,"type":4}'),
    (tn.IVFIndexParam(n_list=4, use_soar=True),
     '{"metric_type":2,"n_iters":10,"n_list":4,"quantize_type":0,"type":2,"use_soar":true}'),
    (tn.FlatIndexParam(1, 2), '{"metric_type":1,"quantize_type":2,"type":3}'),
    (tn.VamanaIndexParam(alpha=2),
     '{"alpha":2.0,"max_degree":64,"metric_type":2,"quantize_type":0,"saturate_graph":false,'
     '"search_list_size":100,"type":6,"use_contiguous_memory":false,"use_id_map":false}'),
    (tn.DiskAnnIndexParam(),
     '{"list_size":50,"max_degree":100,"metric_type":2,"pq_chunk_num":0,"quantize_type":0,'
     '"type":5}'),
    (tn.InvertIndexParam(True),
     '{"enable_extended_wildcard":false,"enable_range_optimization":true,"type":10}'),
    (tn.FtsIndexParam(),
     '{"extra_params":"","filters":["lowercase"],"tokenizer_name":"standard","type":11}'),
]


@pytest.mark.parametrize("param, text", INDEX_JSON, ids=lambda x: type(x).__name__)
def test_index_param_json(param, text):
    # Exact text: keys ascending, unsigned integers, `alpha` as a float.
    assert hooks.index_param_json(param) == text


GRAPH_DEFAULTS = {"type": "hnsw", "is_using_refiner": False, "radius": 0.0, "is_linear": False,
                  "prefetch_offset": 0, "prefetch_lines": 0}

QUERY_JSON = [
    (tn.HnswQueryParam(ef=40, radius=0.5, is_linear=True, is_using_refiner=True,
                       extra_params={"prefetch_offset": 1, "prefetch_lines": 2}),
     dict(GRAPH_DEFAULTS, ef=40, radius=0.5, is_linear=True, is_using_refiner=True,
          prefetch_offset=1, prefetch_lines=2)),
    (tn.HnswRabitqQueryParam(ef=12, radius=-1.0),
     dict(GRAPH_DEFAULTS, ef=12, radius=-1.0)),
    (tn.VamanaQueryParam(ef_search=77, is_using_refiner=True,
                         extra_params={"prefetch_lines": 5}),
     dict(GRAPH_DEFAULTS, ef=77, is_using_refiner=True)),
    (tn.DiskAnnQueryParam(list_size=64), dict(GRAPH_DEFAULTS, ef=64)),
    (tn.IVFQueryParam(), {"type": "ivf", "nprobe": 10, "is_using_refiner": False,
                          "radius": 0.0, "is_linear": False}),
    (tn.FtsQueryParam("AND"), {"type": "fts", "operator": "and"}),
]


@pytest.mark.parametrize("param, expected", QUERY_JSON, ids=lambda x: type(x).__name__)
def test_query_param_json(param, expected):
    text = hooks.query_param_json(param)
    assert json.loads(text) == expected
    assert list(json.loads(text)) == sorted(expected)
    # radius is always written, as a float, 0.0 included.
    if "radius" in expected:
        assert '"radius":' + repr(float(expected["radius"])) in text


def test_parsers_accept_none_and_reject_other_objects():
    assert hooks.index_param_json(None) is None
    assert hooks.query_param_json(None) is None
    for obj in [{"type": 1}, 1, "hnsw", tn.HnswQueryParam()]:
        with pytest.raises(ValueError) as e:
            hooks.index_param_json(obj)
        assert str(e.value) == "unsupported index_param type"
    for obj in [{"type": "hnsw"}, 1, tn.HnswIndexParam()]:
        with pytest.raises(ValueError) as e:
            hooks.query_param_json(obj)
        assert str(e.value) == "unsupported query param type"
