"""Collection.query, query_status and GroupByQuery through real collections."""

import inspect
import threading
import warnings

import pytest

import tesk_native as tn

TITLES = ["red apple", "green apple", "red pear"]


def make_schema(w_param=None):
    return tn.CollectionSchema(
        "q",
        fields=[
            tn.FieldSchema("title", tn.DataType.STRING, nullable=True),
            tn.FieldSchema("n", tn.DataType.INT64, nullable=True),
            tn.FieldSchema("cat", tn.DataType.STRING, nullable=True),
        ],
        vectors=[
            tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 4),
            tn.VectorSchema(
                "w",
                tn.DataType.VECTOR_FP32,
                4,
                index_param=w_param or tn.FlatIndexParam(metric_type=tn.MetricType.L2),
            ),
            tn.VectorSchema("sp", tn.DataType.SPARSE_VECTOR_FP32),
        ],
    )


def make_doc(i):
    vectors = {"v": [1.0, float(i), 0.0, 0.0], "w": [float(i), 0.0, 0.0, 0.0]}
    if i % 2 == 0:
        vectors["sp"] = {"t": float(i)}
    fields = {"title": TITLES[i % 3], "n": i, "cat": "even" if i % 2 == 0 else "odd"}
    return tn.Doc(f"d{i}", vectors=vectors, fields=fields)


@pytest.fixture
def coll(tmp_path):
    c = tn.create_and_open(str(tmp_path / "c"), make_schema())
    assert c.insert([make_doc(i) for i in range(10)]).ok()
    return c


Q = [0.0, 1.0, 0.0, 0.0]  # IP score of d{i} against "v" is i


def ids(docs):
    return [d.id for d in docs]


def scored(docs):
    return [(d.id, d.score) for d in docs]


# ---------------------------------------------------------------- signatures


@pytest.mark.parametrize(
    "method, signature",
    [
        (
            tn.Collection.query,
            "(queries=None, *, vectors=None, topk=10, filter=None, include_vector=False, "
            "output_fields=None, reranker=None)",
        ),
        (
            tn.Collection.query_status,
            "(queries=None, *, vectors=None, topk=10, filter=None, include_vector=False, "
            "output_fields=None, reranker=None)",
        ),
        (
            tn.Collection.GroupByQuery,
            "(queries=None, *, vectors=None, group_field, group_topk=3, max_groups=0, "
            "filter=None, include_vector=False, output_fields=None)",
        ),
    ],
)
def test_signatures(method, signature):
    assert str(inspect.signature(method)) == signature


def test_query_doc():
    assert tn.Collection.query.__doc__.endswith(
        "Vector similarity search with optional filtering and re-ranking."
    )


# ---------------------------------------------------------------- single query


def test_dense_query_and_projection(coll):
    out = coll.query(tn.Query("v", vector=Q), topk=3)
    assert scored(out) == [("d9", 9.0), ("d8", 8.0), ("d7", 7.0)]
    assert out[0].vector_names() == []
    assert out[0].fields == {"title": "red apple", "n": 9, "cat": "odd"}

    out = coll.query([tn.Query("v", vector=Q)], topk=1, include_vector=True, output_fields=["n", "nope"])
    assert out[0].fields == {"n": 9}
    assert out[0].vectors["v"] == [1.0, 9.0, 0.0, 0.0]
    assert sorted(out[0].vector_names()) == ["v", "w"]  # d9 has no sparse vector
    assert coll.query(tn.Query("v", vector=Q), output_fields=[])[0].fields == {}


def test_metric_comes_from_the_column(coll):
    # "w" is an L2 column: scores are minus squared distances, ties in
    # storage order.
    out = coll.query(tn.Query("w", vector=[3.0, 0.0, 0.0, 0.0]), topk=4)
    assert scored(out) == [("d3", -0.0), ("d2", -1.0), ("d4", -1.0), ("d1", -4.0)]


def test_unsupported_metric(tmp_path):
    c = tn.create_and_open(str(tmp_path / "m"), make_schema(tn.FlatIndexParam(metric_type=7)))
    c.insert([make_doc(0)])
    q = tn.Query("w", vector=[1.0, 0.0, 0.0, 0.0])
    with pytest.raises(ValueError, match=r"^unsupported MetricType value: 7$"):
        c.query(q)
    st = c.query_status(q)
    assert (st.status.code, st.status.message) == (3, "ValueError: unsupported MetricType value: 7")
    assert st.docs == []
    # The other columns are unaffected.
    assert ids(c.query(tn.Query("v", vector=Q))) == ["d0"]


def test_sparse_query(coll):
    out = coll.query(tn.Query("sp", sparse_vector={"t": 1.0, "x": 5.0}), topk=3)
    assert scored(out) == [("d8", 8.0), ("d6", 6.0), ("d4", 4.0)]


def test_query_by_id(coll):
    # d2's stored vector [1, 2, 0, 0] scores 1 + 2i against d{i}.
    out = coll.query(tn.Query("v", id="d2"), topk=2)
    assert scored(out) == [("d9", 19.0), ("d8", 17.0)]
    assert coll.query(tn.Query("v", id="missing")) == []
    assert coll.query(tn.Query("sp", id="d1")) == []  # d1 has no sparse vector


def test_filter_expression(coll):
    out = coll.query(tn.Query("v", vector=Q), topk=3, filter="n < 5")
    assert ids(out) == ["d4", "d3", "d2"]
    # The argument replaces the query's own expression; a blank one removes it.
    q = tn.Query("v", vector=Q, filter_expr="n < 2")
    assert ids(coll.query(q, topk=3)) == ["d1", "d0"]
    assert ids(coll.query(q, topk=3, filter="n >= 8")) == ["d9", "d8"]
    assert ids(coll.query(q, topk=3, filter="  ")) == ["d9", "d8", "d7"]


def test_equality_map(coll):
    out = coll.query(tn.Query("v", vector=Q, filter={"cat": "even"}), topk=3)
    assert ids(out) == ["d8", "d6", "d4"]
    out = coll.query(tn.Query("v", vector=Q, filter={"cat": "even", "n": 2}))
    assert ids(out) == ["d2"]


def test_radius(coll):
    out = coll.query(tn.Query("v", vector=Q, param=tn.HnswQueryParam(radius=6.5)))
    assert ids(out) == ["d9", "d8", "d7"]
    # Under L2 the radius keeps scores at or below it.
    out = coll.query(
        tn.Query("w", vector=[0.0] * 4, param=tn.HnswQueryParam(radius=-80.0)), topk=10
    )
    assert ids(out) == ["d9"]


def test_full_text_scan(coll):
    out = coll.query(tn.Query("title", fts=tn.Fts(match_string="red apple")), topk=4)
    assert scored(out) == [("d0", 2.0), ("d3", 2.0), ("d6", 2.0), ("d9", 2.0)]
    out = coll.query(tn.Query("title", fts=tn.Fts(query_string="pear")), filter="n > 4")
    assert ids(out) == ["d5", "d8"]


def test_topk_edges(coll):
    assert coll.query(tn.Query("v", vector=Q), topk=0) == []
    assert len(coll.query(tn.Query("v", vector=Q), topk=100)) == 10


def test_empty_collection(tmp_path):
    c = tn.create_and_open(str(tmp_path / "e"), make_schema())
    assert c.query(tn.Query("v", vector=Q)) == []
    assert c.query([tn.Query("v", vector=Q), tn.Query("w", vector=Q)]) == []
    assert c.GroupByQuery(tn.Query("v", vector=Q), group_field="cat") == {}


# ---------------------------------------------------------------- arguments


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(), ValueError, "No query to execute"),
        (dict(queries=[]), ValueError, "No query to execute"),
        (dict(queries=tn.Query("v", vector=Q), vectors=tn.Query("v", vector=Q)), ValueError,
         "Cannot specify both 'queries' and 'vectors'."),
        (dict(queries=5), ValueError, "queries must be a Query or a list of Query objects"),
        (dict(queries=[tn.Query("v", vector=Q), Q]), ValueError,
         "queries must be a Query or a list of Query objects"),
        (dict(queries={"v": Q}), ValueError, "queries must be a Query or a list of Query objects"),
        (dict(queries=tn.Query("v", vector=Q), filter="n <"), ValueError, None),
    ],
)
def test_value_errors(coll, kwargs, exc, message):
    with pytest.raises(exc) as info:
        coll.query(**kwargs)
    if message is not None:
        assert str(info.value) == message
    st = coll.query_status(**kwargs)
    assert st.status.code == 3
    assert st.status.message == f"ValueError: {info.value}"
    assert st.docs == []


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(queries="v"),
        dict(vectors="v"),
        dict(queries=tn.Query("v", vector=Q), output_fields="n"),
        dict(queries=tn.Query("v", vector=Q), topk="3"),
        dict(queries=tn.Query("v", vector=Q), filter=3),
        dict(queries=tn.Query("v", vector=Q), include_vector=1),
    ],
)
def test_type_errors_raise_in_both_forms(coll, kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(TypeError):
            coll.query(**kwargs)
        with pytest.raises(TypeError):
            coll.query_status(**kwargs)


def test_topk_overflow(coll):
    with pytest.raises(OverflowError):
        coll.query(tn.Query("v", vector=Q), topk=-1)


def test_query_status_success(coll):
    st = coll.query_status(tn.Query("v", vector=Q), topk=2, output_fields=["n"])
    assert st.status.ok()
    assert [(d.id, d.fields) for d in st.docs] == [("d9", {"n": 9}), ("d8", {"n": 8})]


def test_vectors_argument_is_deprecated(coll):
    q = tn.Query("v", vector=Q)
    with pytest.warns(DeprecationWarning, match=r"The 'vectors' parameter is deprecated; use 'queries' instead\."):
        out = coll.query(vectors=q, topk=2)
    assert scored(out) == scored(coll.query(q, topk=2))
    with pytest.warns(DeprecationWarning):
        assert ids(coll.query_status(vectors=[q], topk=1).docs) == ["d9"]
    # A warnings filter that turns it into an error does not fail the call.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert ids(coll.query(vectors=q, topk=1)) == ["d9"]


# ---------------------------------------------------------------- fusion


@pytest.fixture
def cross(tmp_path):
    # d{i} scores i under q1 and 2 × (24 − i) under q2: opposite rankings.
    c = tn.create_and_open(str(tmp_path / "x"), make_schema())
    docs = [
        tn.Doc(f"d{i:02}", vectors={"v": [float(i), float(24 - i), 0.0, 0.0]}, fields={"n": i})
        for i in range(25)
    ]
    assert c.insert(docs).ok()
    return c


Q1 = tn.Query("v", vector=[1.0, 0.0, 0.0, 0.0])
Q2 = tn.Query("v", vector=[0.0, 2.0, 0.0, 0.0])


def test_default_fusion_sums_twenty_deep_lists(cross):
    # Each list holds its best 20: d00-d04 only reach q2's list, d20-d24
    # only q1's. Fetching 10 would put d03 (42) fourth, fetching all d03 (45).
    out = cross.query([Q1, Q2], topk=4)
    assert scored(out) == [("d00", 48.0), ("d01", 46.0), ("d02", 44.0), ("d05", 43.0)]


def sub_lists(coll, queries, topk):
    depth = 2 * max(topk, 10)
    return [coll.query(q, topk=depth, include_vector=True) for q in queries]


def test_rrf_fusion_matches_rerank(cross):
    queries = [Q1, Q2]
    for rr in (tn.RrfReRanker(), tn.RrfReRanker(3)):
        out = cross.query(queries, topk=5, reranker=rr)
        expected = rr.rerank(sub_lists(cross, queries, 5), 5)
        assert scored(out) == scored(expected)


def test_weighted_fusion_short_weights(cross):
    q3 = tn.Query("v", vector=[1.0, 1.0, 0.0, 0.0], filter_expr="n > 20")
    queries = [Q1, Q2, q3]
    out = cross.query(queries, topk=25, reranker=tn.WeightedReRanker([0.7]))
    fused = {}
    for lst, w in zip(sub_lists(cross, queries, 25), [0.7, 1.0, 1.0]):
        scores = [d.score for d in lst]
        lo, hi = min(scores), max(scores)
        for d in lst:
            # q3's scores are all equal: its documents normalise to 0.
            fused[d.id] = fused.get(d.id, 0.0) + w * (d.score - lo) / max(hi - lo, 1e-12)
    expected = sorted(fused.items(), key=lambda kv: (-kv[1], kv[0]))
    assert [d.id for d in out] == [k for k, _ in expected]
    for d, (_, s) in zip(out, expected):
        assert d.score == pytest.approx(s, abs=1e-12)


def test_fusion_filter_fills_in_only_where_missing(cross):
    own = tn.Query("v", vector=[1.0, 0.0, 0.0, 0.0], filter_expr="n < 3")
    out = cross.query([own, Q2], topk=3, filter="n > 20", reranker=tn.RrfReRanker())
    # own keeps "n < 3" (d02, d01, d00); Q2 takes "n > 20" (d21 … d24).
    # d02 and d21 lead their lists (1/61 each); d01 and d22 tie next, by id.
    assert scored(out) == [("d02", 1 / 61), ("d21", 1 / 61), ("d01", 1 / 62)]


def test_fusion_projection(cross):
    out = cross.query([Q1, Q2], topk=1, output_fields=[], include_vector=True)
    assert out[0].fields == {} and out[0].vector_names() == ["v"]
    assert cross.query([Q1, Q2], topk=1)[0].vector_names() == []


def test_fusion_metric_from_first_query(coll):
    # The first query's column ("w", L2) sets the metric for both.
    a = coll.query([tn.Query("w", vector=[0.0] * 4), tn.Query("v", vector=Q)], topk=1)
    b = coll.query([tn.Query("v", vector=Q), tn.Query("w", vector=[0.0] * 4)], topk=1)
    # d0: -(0) - (1 + 1) and d1: -(1) - (1 + 0) tie at -2; ties go by id.
    assert scored(a) == [("d0", -2.0)]
    assert scored(b) == [("d9", 9.0 + 0.0)]


# ---------------------------------------------------------------- custom path


def test_python_reranker_subclass(cross):
    calls = []

    class Last(tn.ReRanker):
        def rerank(self, query_results, topn=10, *, fields=None):
            calls.append((len(query_results), [len(x) for x in query_results], topn, fields))
            # Documents arrive unprojected: all fields and vectors.
            assert query_results[0][0].vector_names() == ["v"]
            return [query_results[-1][0], query_results[0][0]]

    out = cross.query([Q1, Q2, Q1], topk=3, reranker=Last(), output_fields=[])
    assert calls == [(3, [20, 20, 20], 3, None)]
    assert ids(out) == ["d24", "d24"]
    assert out[0].fields == {} and out[0].vector_names() == []


def test_callback_reranker_through_query(cross):
    seen = {}

    def cb(query_results, fields, topn):
        seen.update(fields=fields, topn=topn, n=len(query_results))
        return tuple(reversed(query_results[1][:topn]))

    out = cross.query([Q1, Q2], topk=2, reranker=tn.CallbackReRanker(cb), filter="n > 10")
    assert seen == {"fields": None, "topn": 2, "n": 2}
    # The filter replaces each sub-query's expression on this path.
    assert scored(out) == [("d12", 24.0), ("d11", 26.0)]


@pytest.mark.parametrize("returned", ["ab", 5, [1], [None]])
def test_custom_reranker_must_return_docs(cross, returned):
    r = tn.CallbackReRanker(lambda *_: returned)
    with pytest.raises(TypeError):
        cross.query([Q1, Q2], reranker=r)


def test_custom_reranker_errors(cross):
    def boom(*_):
        raise KeyError("boom")

    with pytest.raises(KeyError):
        cross.query([Q1, Q2], reranker=tn.CallbackReRanker(boom))
    st = cross.query_status([Q1, Q2], reranker=tn.CallbackReRanker(boom))
    assert st.status.code == 8 and "boom" in st.status.message
    with pytest.raises(AttributeError):
        cross.query([Q1, Q2], reranker=tn.ReRanker())  # the base has no rerank
    with pytest.raises(AttributeError):
        cross.query([Q1, Q2], reranker=object())


def test_custom_reranker_may_write_to_the_collection(cross):
    # The reader lock is released before Python code runs: a reranker that
    # writes to the collection must not deadlock.
    def cb(query_results, fields, topn):
        assert cross.insert([tn.Doc("new", vectors={"v": [0.0, 0.0, 0.0, 0.0]})]).ok()
        return query_results[0][:topn]

    result = []
    t = threading.Thread(
        target=lambda: result.append(cross.query([Q1, Q2], reranker=tn.CallbackReRanker(cb))),
        daemon=True,
    )
    t.start()
    t.join(30)
    assert not t.is_alive(), "query with a writing reranker deadlocked"
    assert len(result[0]) == 10 and cross.count() == 26


def test_queries_run_in_parallel_threads(cross):
    errors = []

    def worker():
        try:
            for _ in range(50):
                assert ids(cross.query(Q1, topk=1)) == ["d24"]
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


# ---------------------------------------------------------------- group by


def test_group_by(coll):
    out = coll.GroupByQuery(tn.Query("v", vector=Q), group_field="cat", group_topk=2)
    assert list(out) == ["odd", "even"]  # buckets in the order first seen
    assert {k: ids(v) for k, v in out.items()} == {"odd": ["d9", "d7"], "even": ["d8", "d6"]}
    assert out["odd"][0].score == 9.0 and out["odd"][0].vector_names() == []


def test_group_by_uses_first_query_and_filter(coll):
    first = tn.Query("v", vector=Q, filter_expr="n < 4")
    second = tn.Query("v", vector=[0.0, -1.0, 0.0, 0.0])
    out = coll.GroupByQuery([first, second], group_field="cat", group_topk=5)
    assert {k: ids(v) for k, v in out.items()} == {"odd": ["d3", "d1"], "even": ["d2", "d0"]}
    out = coll.GroupByQuery([first, second], group_field="cat", filter="n > 6")
    assert {k: ids(v) for k, v in out.items()} == {"odd": ["d9", "d7"], "even": ["d8"]}


def test_group_by_keys_and_limits(coll):
    out = coll.GroupByQuery(tn.Query("v", vector=Q), group_field="n", group_topk=0, max_groups=3)
    # Number keys as JSON text; group_topk 0 counts as 1; the best groups kept.
    assert {k: ids(v) for k, v in out.items()} == {"9": ["d9"], "8": ["d8"], "7": ["d7"]}
    out = coll.GroupByQuery(
        tn.Query("v", vector=Q), group_field="missing", output_fields=["n"], include_vector=True
    )
    assert list(out) == ["__null__"]
    assert ids(out["__null__"]) == ["d9", "d8", "d7"]
    assert out["__null__"][0].fields == {"n": 9} and "v" in out["__null__"][0].vector_names()


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(group_field="cat"), ValueError, "No query to execute for GroupByQuery"),
        (dict(queries=[], group_field="cat"), ValueError, "No query to execute for GroupByQuery"),
        (dict(queries=tn.Query("v", vector=Q), group_field=""), ValueError,
         "group_field must not be empty"),
        (dict(queries=tn.Query("v", vector=Q), vectors=[tn.Query("v", vector=Q)],
              group_field="cat"), ValueError, "Cannot specify both 'queries' and 'vectors'."),
        (dict(queries="v", group_field="cat"), TypeError, None),
        (dict(queries=tn.Query("v", vector=Q)), TypeError, None),
        (dict(queries=tn.Query("v", vector=Q), group_field="cat", filter="(("), ValueError, None),
    ],
)
def test_group_by_errors(coll, kwargs, exc, message):
    with pytest.raises(exc) as info:
        coll.GroupByQuery(**kwargs)
    if message is not None:
        assert str(info.value) == message


def test_group_by_vectors_deprecated(coll):
    with pytest.warns(DeprecationWarning):
        out = coll.GroupByQuery(vectors=tn.Query("v", vector=Q), group_field="cat", group_topk=1)
    assert {k: ids(v) for k, v in out.items()} == {"odd": ["d9"], "even": ["d8"]}

