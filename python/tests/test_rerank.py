"""Reranker classes: construction, attributes, and the native fusion rules."""

import inspect
import math

import pytest

import tesk_native as tn


def d(id_, score=None, **fields):
    return tn.Doc(id_, score=score, fields=fields or None)


def ranked(docs):
    return [(x.id, x.score) for x in docs]


@pytest.mark.parametrize(
    "obj, signature",
    [
        (tn.ReRanker, "()"),
        (tn.RrfReRanker, "(rank_constant=60)"),
        (tn.WeightedReRanker, "(weights)"),
        (tn.CallbackReRanker, "(callback)"),
        (tn.RrfReRanker.rerank, "(query_results, topn=10, *, fields=None)"),
        (tn.WeightedReRanker.rerank, "(query_results, topn=10, *, fields=None)"),
        (tn.CallbackReRanker.rerank, "(query_results, topn=10, *, fields=None)"),
    ],
)
def test_signatures(obj, signature):
    assert str(inspect.signature(obj)) == signature


def test_class_docs():
    assert tn.ReRanker.__doc__.endswith(
        "Abstract base so user code can `isinstance`-check and subclass rerankers."
    )
    assert tn.WeightedReRanker.__doc__.endswith(
        "Weighted-sum reranker over per-sub-query min-max normalized scores."
    )
    assert tn.CallbackReRanker.__doc__.endswith(
        "Reranker that delegates fusion to a user-supplied Python callable\n"
        "`(query_results, fields, topn) -> list[Doc]`."
    )


def test_construction_and_attributes():
    assert tn.RrfReRanker().rank_constant == 60
    assert tn.RrfReRanker(rank_constant=7).rank_constant == 7
    w = tn.WeightedReRanker((1, 0.5))
    assert w.weights == [1.0, 0.5]
    w.weights.append(9.0)  # a new list each time: the reranker is unchanged
    assert w.weights == [1.0, 0.5]
    for r in (tn.RrfReRanker(), w, tn.CallbackReRanker(None)):
        assert isinstance(r, tn.ReRanker)
    assert isinstance(tn.ReRanker(), tn.ReRanker)
    with pytest.raises(AttributeError):
        tn.RrfReRanker().rank_constant = 1


@pytest.mark.parametrize(
    "make, exc",
    [
        (lambda: tn.RrfReRanker("60"), TypeError),
        (lambda: tn.RrfReRanker(-1), OverflowError),
        (lambda: tn.RrfReRanker(2**32), OverflowError),
        (lambda: tn.WeightedReRanker("12"), TypeError),
        (lambda: tn.WeightedReRanker(5), TypeError),
        (lambda: tn.WeightedReRanker([1.0, "x"]), TypeError),
    ],
)
def test_construction_errors(make, exc):
    with pytest.raises(exc):
        make()


def test_rrf_example():
    # a: 1/61 from the first list; b: 1/62 + 1/61, so b leads.
    out = tn.RrfReRanker().rerank([[d("a", 9.0), d("b", 8.0)], [d("b", 1.0)]])
    assert [x.id for x in out] == ["b", "a"]
    assert out[0].score == 1 / 62 + 1 / 61
    assert out[1].score == 1 / 61


def test_rrf_rank_constant_and_topn():
    lists = [[d("a"), d("b"), d("c")]]
    out = tn.RrfReRanker(0).rerank(lists, 2)
    assert ranked(out) == [("a", 1.0), ("b", 0.5)]
    assert tn.RrfReRanker().rerank(lists, topn=0) == []


def test_weighted_short_weights_count_as_one():
    lists = [
        [d("a", 1.0), d("b", 0.0)],
        [d("b", 10.0), d("c", 0.0)],
        [d("c", 5.0), d("a", 3.0)],
    ]
    out = tn.WeightedReRanker([0.7]).rerank(lists)
    # a: 0.7 × 1 + 1.0 × 0; b: 0.7 × 0 + 1.0 × 1; c: 1.0 × 0 + 1.0 × 1.
    assert ranked(out) == [("b", 1.0), ("c", 1.0), ("a", 0.7)]


@pytest.mark.parametrize("scores", [[2.0, 2.0, 2.0], [5.0], [math.nan, math.nan]])
def test_weighted_without_range_normalizes_to_one(scores):
    docs = [d(f"x{i}", s) for i, s in enumerate(scores)]
    out = tn.WeightedReRanker([0.5]).rerank([docs])
    assert [x.score for x in out] == [0.5] * len(scores)


def test_weighted_ignores_nan_for_the_range():
    out = tn.WeightedReRanker([1.0]).rerank([[d("a", 4.0), d("n", math.nan), d("b", 2.0)]])
    assert [x.id for x in out] == ["a", "b", "n"]
    assert out[0].score == 1.0 and out[1].score == 0.0 and math.isnan(out[2].score)


def test_missing_score_counts_as_zero():
    out = tn.WeightedReRanker([]).rerank([[d("a", 1.0), d("b"), d("c", -1.0)]])
    assert ranked(out) == [("a", 1.0), ("b", 0.5), ("c", 0.0)]


def test_equal_fused_values_order_by_id():
    lists = [[d("b"), d("c")], [d("c"), d("b")], [d("a"), d("Z")], [d("Z"), d("a")]]
    out = tn.RrfReRanker().rerank(lists)
    assert [x.id for x in out] == ["Z", "a", "b", "c"]


def test_first_copy_of_an_id_is_returned_as_a_copy():
    first = d("a", 3.0, src="first")
    out = tn.RrfReRanker().rerank([[first], [d("a", 1.0, src="second")]])
    assert out[0].fields == {"src": "first"}
    assert out[0].score == 2 / 61
    assert first.score == 3.0  # the input document is not changed


def test_fields_accepted_and_unused():
    lists = [[d("a", 1.0)]]
    for r in (tn.RrfReRanker(), tn.WeightedReRanker([1.0])):
        assert ranked(r.rerank(lists, fields=["x"])) == ranked(r.rerank(lists))


@pytest.mark.parametrize(
    "query_results",
    ["ab", ["ab"], [[1, 2]], 5, [[d("a")], "b"]],
)
def test_rerank_rejects_non_doc_lists(query_results):
    for r in (tn.RrfReRanker(), tn.WeightedReRanker([1.0])):
        with pytest.raises(TypeError):
            r.rerank(query_results)


def test_rerank_topn_type():
    with pytest.raises(TypeError):
        tn.RrfReRanker().rerank([], "3")
    with pytest.raises(OverflowError):
        tn.RrfReRanker().rerank([], -1)


def test_callback_reranker_passes_through():
    calls = []
    marker = object()

    def cb(query_results, fields, topn):
        calls.append((query_results, fields, topn))
        return marker

    r = tn.CallbackReRanker(cb)
    lists = [[d("a")]]
    assert r.rerank(lists) is marker
    assert r.rerank(lists, 3, fields=["f"]) is marker
    assert calls[0] == (lists, None, 10)
    assert calls[1] == (lists, ["f"], 3)


def test_callback_exception_propagates():
    def cb(*_):
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        tn.CallbackReRanker(cb).rerank([])
    # A non-callable is accepted at construction and fails when used.
    with pytest.raises(TypeError):
        tn.CallbackReRanker(42).rerank([])


def test_python_subclass():
    class Reverse(tn.ReRanker):
        def rerank(self, query_results, topn=10, *, fields=None):
            return [x for lst in query_results for x in reversed(lst)][:topn]

    r = Reverse()
    assert isinstance(r, tn.ReRanker)
    assert [x.id for x in r.rerank([[d("a"), d("b")]])] == ["b", "a"]
