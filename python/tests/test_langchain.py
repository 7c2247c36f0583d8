"""tesk.langchain.TeskVectorStore: LangChain's standard vector-store suite,
unchanged, and the parts the suite does not reach (filters, metadata,
reopening)."""

import pytest

pytest.importorskip("langchain_core")
langchain_tests = pytest.importorskip("langchain_tests.integration_tests")

from langchain_core.documents import Document  # noqa: E402
from langchain_core.embeddings import DeterministicFakeEmbedding  # noqa: E402

import tesk_native as tn  # noqa: E402
from tesk.langchain import TeskVectorStore, filter_expression, literal  # noqa: E402


class TestStandardSuite(langchain_tests.VectorStoreIntegrationTests):
    @pytest.fixture
    def vectorstore(self, tmp_path):
        yield TeskVectorStore(self.get_embeddings(), tmp_path / "store")


class _WordEmbedding:
    """Embeds a text by counting four words: similar texts, similar vectors."""

    WORDS = ("apple", "river", "stone", "cloud")

    def embed_documents(self, texts):
        return [self.embed_query(t) for t in texts]

    def embed_query(self, text):
        words = text.lower().split()
        return [float(words.count(w)) + 0.01 for w in self.WORDS]


@pytest.fixture
def store(tmp_path):
    s = TeskVectorStore(_WordEmbedding(), tmp_path / "notes")
    s.add_texts(
        ["apple apple", "river stone", "cloud river", "stone stone apple", "it's odd"],
        metadatas=[
            {"year": 2019, "tag": "fruit", "score": 0.5},
            {"year": 2020, "tag": "water", "draft": True},
            {"year": 2021, "tag": "sky", "nested": {"a": [1, 2]}},
            {"year": 2022, "tag": "fruit", "draft": None},
            {"year": 2023, "tag": "o'brien\\"},
        ],
        ids=["n1", "n2", "n3", "n4", "n5"],
    )
    return s


@pytest.mark.parametrize(
    "flt, expected",
    [
        ({"year": 2020}, "metadata.year == 2020"),
        ({"tag": "o'brien\\"}, "metadata.tag == 'o\\'brien\\\\'"),
        ({"year": {"$gte": 2020, "$lt": 2022}},
         "(metadata.year >= 2020) and (metadata.year < 2022)"),
        ({"tag": {"$in": ["fruit", "sky"]}}, "metadata.tag in ['fruit', 'sky']"),
        ({"$or": [{"year": 2019}, {"draft": {"$exists": True}}]},
         "(metadata.year == 2019) or (metadata.draft not is_null)"),
        ({"$not": {"score": 1e-05}}, "not (metadata.score == 0.00001)"),
        ({"tag": "fruit", "year": {"$ne": -3}},
         "(metadata.tag == 'fruit') and (metadata.year != -3)"),
    ],
)
def test_filters_become_expressions_with_quoted_literals(flt, expected):
    assert filter_expression(flt) == expected


@pytest.mark.parametrize(
    "flt",
    [
        {"year == 1 or year": 1},          # a key that would smuggle in syntax
        {"": 1},
        {"a b": 1},
        {"year": {"$regex": "x"}},
        {"$nor": [{"a": 1}]},
        {"year": float("nan")},
        {"year": [1, 2]},
        {"year": {"$in": "12"}},
        {},
    ],
)
def test_unsafe_or_unknown_filters_are_refused(flt):
    with pytest.raises(ValueError):
        filter_expression(flt)


@pytest.mark.parametrize(
    "flt, ids",
    [
        ({"tag": "fruit"}, {"n1", "n4"}),
        ({"tag": "o'brien\\"}, {"n5"}),
        ({"year": {"$gt": 2020, "$lte": 2022}}, {"n3", "n4"}),
        ({"tag": {"$nin": ["fruit", "sky"]}}, {"n2", "n5"}),
        ({"draft": {"$exists": False}}, {"n1", "n3", "n4", "n5"}),  # null counts as absent
        ({"$and": [{"tag": "fruit"}, {"$not": {"year": 2019}}]}, {"n4"}),
        ({"tag": {"$like": "w%"}}, {"n2"}),
        ("metadata.year >= 2022", {"n4", "n5"}),    # a filter expression as it is
    ],
)
def test_filtered_search_returns_exactly_the_matching_documents(store, flt, ids):
    hits = store.similarity_search("apple", k=10, filter=flt)
    assert {d.id for d in hits} == ids


def test_metadata_round_trips_and_the_store_reopens(store, tmp_path):
    (doc,) = store.get_by_ids(["n3"])
    assert doc == Document(id="n3", page_content="cloud river",
                           metadata={"year": 2021, "tag": "sky", "nested": {"a": [1, 2]}})
    hits = store.similarity_search_with_score("apple apple", k=2)
    assert [d.id for d, _ in hits][0] == "n1" and hits[0][1] > hits[1][1]
    assert hits[0][1] == pytest.approx(1.0, abs=1e-5)  # cosine similarity of equal texts
    relevance = store.similarity_search_with_relevance_scores("apple apple", k=1)
    assert relevance[0][1] == pytest.approx(1.0, abs=1e-5)
    mmr = store.max_marginal_relevance_search("apple", k=2, fetch_k=5)
    assert len(mmr) == 2 and mmr[0].id == "n1"

    del store
    again = TeskVectorStore(_WordEmbedding(), tmp_path / "notes")
    assert again.collection.count() == 5
    assert again.get_by_ids(["n3", "missing"])[0].metadata["nested"] == {"a": [1, 2]}
    again.delete()
    assert again.similarity_search("apple", k=3) == []


def test_l2_metric_and_refused_metadata(tmp_path):
    s = TeskVectorStore(_WordEmbedding(), tmp_path / "l2", metric="l2")
    s.add_texts(["apple", "river"], ids=["a", "b"])
    (best, score), _ = s.similarity_search_with_score("apple", k=2)
    assert best.id == "a" and score == pytest.approx(0.0, abs=1e-6)
    for bad in ({"when": object()}, {"x": float("inf")}, {3: "int key"}):
        with pytest.raises(ValueError):
            s.add_texts(["stone"], metadatas=[bad])
    assert s.collection.count() == 2
    with pytest.raises(ValueError, match="metric"):
        TeskVectorStore(_WordEmbedding(), tmp_path / "x", metric="dot")
    (tmp_path / "mine").mkdir()
    (tmp_path / "mine" / "notes.txt").write_text("not a collection")
    with pytest.raises(ValueError, match="not a collection directory"):
        TeskVectorStore(_WordEmbedding(), tmp_path / "mine").add_texts(["apple"])
    assert sorted(p.name for p in (tmp_path / "mine").iterdir()) == ["notes.txt"]


def test_literals_cover_every_json_scalar():
    np = pytest.importorskip("numpy")
    values = (None, True, False, 7, -2.5, 1e20, "a'b", np.int64(3), np.float32(0.5))
    assert [literal(v) for v in values] == [
        "null", "true", "false", "7", "-2.5", "100000000000000000000", "'a\\'b'", "3", "0.5"]
