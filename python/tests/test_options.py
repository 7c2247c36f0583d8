import inspect
import warnings

import pytest

import tesk_native as tn

IGNORED_WARNING = (
    "CollectionOption: the following fields are accepted for API compatibility but are not yet "
    "applied in tesk-native: {}. They will be ignored."
)

STATS_ATTRIBUTES = [
    "collection_name", "doc_count", "read_only", "wal_active_seq", "wal_checkpoint_seq",
    "wal_ops_since_checkpoint", "wal_bytes_since_checkpoint", "indexed_field_count",
    "ivf_index_count", "hnsw_index_count", "ivf_centroid_count", "ivf_posting_count",
    "hnsw_graph_node_count", "hnsw_graph_edge_count", "query_count", "fts_query_count",
    "ann_hnsw_query_count", "ann_ivf_query_count", "ann_linear_query_count",
    "ann_queries_with_filter_count", "ann_queries_with_radius_count",
    "ann_queries_with_refiner_count", "ann_prefetch_query_count", "ann_candidates_scanned_total",
    "ann_candidates_scanned_max", "ann_recent_window_size", "ann_recent_candidates_avg",
    "ann_recent_candidates_max", "ann_hnsw_recent_candidates_avg",
    "ann_hnsw_recent_candidates_max", "ann_ivf_recent_candidates_avg",
    "ann_ivf_recent_candidates_max", "ann_linear_recent_candidates_avg",
    "ann_linear_recent_candidates_max", "diskann_index_count", "ann_diskann_query_count",
    "ann_diskann_recent_candidates_avg", "ann_diskann_recent_candidates_max",
]


def public_attributes(cls):
    return [k for k in vars(cls) if not k.startswith("_")]


@pytest.mark.parametrize(
    "cls, signature",
    [
        (tn.CollectionOption,
         "(read_only=False, enable_mmap=True, index_cache_size=0, max_doc_id=0, segment_num=0, "
         "latency_mode=False)"),
        (tn.IndexOption, "(concurrency=0)"),
        (tn.AddColumnOption, "(concurrency=0)"),
        (tn.AlterColumnOption, "(concurrency=0)"),
        (tn.OptimizeOption,
         "(concurrency=0, compact_docs=False, sort_by_id=False, prune_orphan_columns=False, "
         "rebuild_ann_metadata=True, checkpoint=True)"),
        (tn.CollectionStats, "()"),
    ],
)
def test_text_signatures(cls, signature):
    assert str(inspect.signature(cls)) == signature
    assert cls.__text_signature__ == signature


def test_registration_order():
    names = [n for n in vars(tn) if n in {
        "CollectionOption", "IndexOption", "OptimizeOption", "AddColumnOption",
        "AlterColumnOption", "CollectionStats", "StatusCode"}]
    assert names == ["CollectionOption", "IndexOption", "OptimizeOption", "AddColumnOption",
                     "AlterColumnOption", "CollectionStats", "StatusCode"]


def test_collection_option_defaults_emit_no_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        o = tn.CollectionOption()
        tn.CollectionOption(index_cache_size=0, max_doc_id=0, latency_mode=False)
    assert (o.read_only, o.enable_mmap, o.segment_num) == (False, True, 0)
    assert public_attributes(tn.CollectionOption) == ["read_only", "enable_mmap", "segment_num"]


def test_collection_option_stores_effective_values():
    o = tn.CollectionOption(True, False, 0, 0, 4, False)
    assert (o.read_only, o.enable_mmap, o.segment_num) == (True, False, 4)
    o = tn.CollectionOption(segment_num=2**32 - 1, read_only=True)
    assert (o.read_only, o.enable_mmap, o.segment_num) == (True, True, 2**32 - 1)


@pytest.mark.parametrize(
    "kwargs, names",
    [
        ({"max_doc_id": 10, "latency_mode": True}, "max_doc_id, latency_mode"),
        ({"latency_mode": True, "index_cache_size": 1}, "index_cache_size, latency_mode"),
        ({"index_cache_size": 2**64 - 1, "max_doc_id": 1, "latency_mode": True},
         "index_cache_size, max_doc_id, latency_mode"),
        ({"index_cache_size": 0, "max_doc_id": 3}, "max_doc_id"),
    ],
)
def test_collection_option_warns_once_about_ignored_fields(kwargs, names):
    with pytest.warns(UserWarning) as record:
        o = tn.CollectionOption(**kwargs)
    assert [str(w.message) for w in record] == [IGNORED_WARNING.format(names)]
    assert record[0].category is UserWarning
    assert (o.read_only, o.enable_mmap, o.segment_num) == (False, True, 0)


def test_collection_option_warning_as_error_creates_nothing():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="latency_mode"):
            tn.CollectionOption(latency_mode=True)


@pytest.mark.parametrize(
    "cls, kwargs, error",
    [
        (tn.CollectionOption, {"segment_num": -1}, OverflowError),
        (tn.CollectionOption, {"segment_num": 2**32}, OverflowError),
        (tn.CollectionOption, {"index_cache_size": -1}, OverflowError),
        (tn.CollectionOption, {"max_doc_id": 2**64}, OverflowError),
        (tn.CollectionOption, {"read_only": 1}, TypeError),
        (tn.CollectionOption, {"enable_mmap": None}, TypeError),
        (tn.CollectionOption, {"latency_mode": "yes"}, TypeError),
        (tn.CollectionOption, {"segment_num": None}, TypeError),
        (tn.CollectionOption, {"segment_num": 1.0}, TypeError),
        (tn.CollectionOption, {"nope": 1}, TypeError),
        (tn.IndexOption, {"concurrency": "4"}, TypeError),
        (tn.IndexOption, {"concurrency": -1}, OverflowError),
        (tn.AddColumnOption, {"concurrency": 2**32}, OverflowError),
        (tn.AlterColumnOption, {"concurrency": None}, TypeError),
        (tn.OptimizeOption, {"compact_docs": 1}, TypeError),
        (tn.OptimizeOption, {"checkpoint": None}, TypeError),
        (tn.OptimizeOption, {"concurrency": -2}, OverflowError),
    ],
)
def test_constructor_argument_errors(cls, kwargs, error):
    with pytest.raises(error):
        cls(**kwargs)


def test_type_error_names_the_parameter():
    with pytest.raises(TypeError, match="'concurrency'"):
        tn.IndexOption("4")
    with pytest.raises(TypeError, match="'rebuild_ann_metadata'"):
        tn.OptimizeOption(rebuild_ann_metadata=0)
    with pytest.raises(TypeError, match="'read_only'"):
        tn.CollectionOption(read_only=None)


@pytest.mark.parametrize("cls", [tn.IndexOption, tn.AddColumnOption, tn.AlterColumnOption])
def test_concurrency_options(cls):
    assert cls().concurrency == 0
    assert cls(7).concurrency == 7
    assert cls(concurrency=2**32 - 1).concurrency == 2**32 - 1
    assert public_attributes(cls) == ["concurrency"]


def test_optimize_option():
    o = tn.OptimizeOption()
    assert (o.concurrency, o.compact_docs, o.sort_by_id, o.prune_orphan_columns,
            o.rebuild_ann_metadata, o.checkpoint) == (0, False, False, False, True, True)
    o = tn.OptimizeOption(3, True, True, True, False, False)
    assert (o.concurrency, o.compact_docs, o.sort_by_id, o.prune_orphan_columns,
            o.rebuild_ann_metadata, o.checkpoint) == (3, True, True, True, False, False)
    assert public_attributes(tn.OptimizeOption) == [
        "concurrency", "compact_docs", "sort_by_id", "prune_orphan_columns",
        "rebuild_ann_metadata", "checkpoint"]


def test_collection_stats_defaults_and_order():
    s = tn.CollectionStats()
    assert public_attributes(tn.CollectionStats) == STATS_ATTRIBUTES
    assert s.collection_name == ""
    assert s.read_only is False
    for name in STATS_ATTRIBUTES[3:] + ["doc_count"]:
        value = getattr(s, name)
        assert type(value) is int and value == 0, name
    with pytest.raises(TypeError):
        tn.CollectionStats(1)


@pytest.mark.parametrize(
    "obj, attr, value",
    [
        (tn.CollectionOption(), "segment_num", 3),
        (tn.IndexOption(), "concurrency", 1),
        (tn.OptimizeOption(), "checkpoint", False),
        (tn.CollectionStats(), "doc_count", 5),
    ],
)
def test_values_are_immutable(obj, attr, value):
    with pytest.raises(AttributeError, match=f"'{attr}'"):
        setattr(obj, attr, value)
    with pytest.raises(AttributeError):
        obj.extra = 1


def test_values_compare_by_content():
    # Full round trips of every class: test_values.py.
    a, b = tn.IndexOption(1), tn.IndexOption(1)
    assert a == b and a is not b and hash(a) == hash(b)
    assert repr(a) == "IndexOption(concurrency=1)"
    assert tn.AddColumnOption(1) != a  # another class, even with the same setting