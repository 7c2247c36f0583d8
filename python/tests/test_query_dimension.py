"""A dense query vector must have its column's fixed dimension: every query
path refuses another length (an empty vector included) before any work,
instead of scoring a truncated or zero-padded vector."""

import pytest

import tesk_native as tn

from helpers import doc, schema

MESSAGE = "query vector dimension mismatch for field 'v': expected 4, got {}"


@pytest.fixture
def coll(tmp_path):
    c = tn.create_and_open(str(tmp_path / "c"), schema())
    assert c.insert([doc(i) for i in range(20)]).ok()
    return c


def good():
    return tn.Query("v", vector=[1.0, 0.0, 0.0, 0.0])


def calls(coll):
    """Every query path, each given one query list to run."""
    called = []

    def callback(results, fields, topn):
        called.append(1)
        return results[0]

    return called, [
        ("single", lambda qs: coll.query(qs[0], topk=3)),
        ("fused", lambda qs: coll.query([good()] + qs, topk=3)),
        ("rrf", lambda qs: coll.query([good()] + qs, topk=3, reranker=tn.RrfReRanker())),
        ("weighted",
         lambda qs: coll.query([good()] + qs, topk=3, reranker=tn.WeightedReRanker([1.0, 1.0]))),
        ("custom",
         lambda qs: coll.query([good()] + qs, topk=3, reranker=tn.CallbackReRanker(callback))),
        ("grouped", lambda qs: coll.GroupByQuery(qs, group_field="n")),
    ]


@pytest.mark.parametrize("vector", [[1.0, 0.0], [1.0] * 5, []], ids=["short", "long", "empty"])
@pytest.mark.parametrize("index", [None, tn.HnswIndexParam(m=4), tn.IVFIndexParam(n_list=2),
                                   tn.DiskAnnIndexParam(max_degree=8)],
                         ids=["scan", "hnsw", "ivf", "diskann"])
def test_every_query_path_refuses_a_vector_of_another_length(coll, vector, index):
    if index is not None:
        coll.create_index("v", index)
    before = coll.collect_stats().query_count
    called, paths = calls(coll)
    for name, run in paths:
        with pytest.raises(ValueError) as e:
            run([tn.Query("v", vector=vector)])
        assert str(e.value) == MESSAGE.format(len(vector)), name
    assert called == []  # the custom reranker never ran
    assert coll.collect_stats().query_count == before  # nothing was executed


def test_status_form_reports_code_3(coll):
    st = coll.query_status(tn.Query("v", vector=[1.0, 2.0]))
    assert st.status.code == 3
    assert st.status.message == "ValueError: " + MESSAGE.format(2)
    assert st.docs == []


def test_right_length_and_other_query_kinds_still_run(coll):
    assert [d.id for d in coll.query(tn.Query("v", vector=[19.0, 20.0, 21.0, 22.0]), topk=1)] \
        == ["d19"]
    assert len(coll.query(tn.Query("v", id="d3"), topk=3)) == 3
    # A full-text query carrying an empty vector is no vector query.
    assert coll.query(tn.Query("title", vector=[], fts=tn.Fts("doc")), topk=1)


def test_a_column_without_fixed_dimension_keeps_the_common_prefix(tmp_path):
    s = tn.CollectionSchema("c", vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32)])
    c = tn.create_and_open(str(tmp_path / "c"), s)
    assert c.insert([tn.Doc("a", vectors={"v": [1.0, 0.0, 5.0]}),
                     tn.Doc("b", vectors={"v": [0.0, 2.0]})]).ok()
    hits = c.query(tn.Query("v", vector=[1.0, 1.0]), topk=2)
    assert [(h.id, h.score) for h in hits] == [("b", 2.0), ("a", 1.0)]
