"""A tour of tesk_native as it stands: module health, configuration, statuses,
and searching a collection."""

import random
import tempfile
import time
import warnings

import tesk_native as tn

print(tn.hello())

tn.init(memory_limit_mb=4096, query_threads=2)
print("config:", tn.get_config())

with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    tn.init(log_level="info")
print("advisory warning:", caught[0].message if caught else None)

status = tn.Status(tn.StatusCode.INVALID_ARGUMENT, "example")
print("status:", status, "ok:", status.ok())

# ---------------------------------------------------------------------------
# Searching a collection: dense, filtered, hybrid (fused) and grouped queries.

CATEGORIES = ["news", "science", "sports", "travel"]
WORDS = ["solar", "storm", "match", "island", "vote", "orbit", "goal", "harbor"]
DIM = 32


def timed(label, fn):
    t0 = time.perf_counter()
    result = fn()
    print(f"\n{label}  ({(time.perf_counter() - t0) * 1e3:.2f} ms)")
    return result


def show(docs):
    for d in docs:
        print(f"  {d.id:<8} score={d.score:9.4f}  {d.fields}")


rng = random.Random(42)
with tempfile.TemporaryDirectory() as tmp:
    schema = tn.CollectionSchema(
        "articles",
        fields=[
            tn.FieldSchema("title", tn.DataType.STRING),
            tn.FieldSchema("category", tn.DataType.STRING),
            tn.FieldSchema("year", tn.DataType.INT64),
        ],
        vectors=[
            tn.VectorSchema("embedding", tn.DataType.VECTOR_FP32, DIM),
            tn.VectorSchema("keywords", tn.DataType.SPARSE_VECTOR_FP32),
        ],
    )
    articles = tn.create_and_open(f"{tmp}/articles", schema, durability_mode="interval")

    n_docs = 20_000
    t0 = time.perf_counter()
    for start in range(0, n_docs, 5_000):
        batch = []
        for i in range(start, start + 5_000):
            words = rng.sample(WORDS, 2)
            batch.append(
                tn.Doc(
                    f"a{i}",
                    vectors={
                        "embedding": [rng.gauss(0.0, 1.0) for _ in range(DIM)],
                        "keywords": {w: round(rng.random(), 3) for w in words},
                    },
                    fields={
                        "title": f"{words[0]} and {words[1]} #{i}",
                        "category": CATEGORIES[i % len(CATEGORIES)],
                        "year": 2015 + i % 10,
                    },
                )
            )
        assert articles.insert(batch).ok()
    print(f"\ninserted {articles.count()} articles in {time.perf_counter() - t0:.2f} s")

    probe = [rng.gauss(0.0, 1.0) for _ in range(DIM)]
    dense = tn.Query("embedding", vector=probe)

    show(timed("dense: top 5 by inner product", lambda: articles.query(dense, topk=5)))

    show(
        timed(
            "filtered: science articles since 2022",
            lambda: articles.query(
                dense, topk=5, filter="category == 'science' and year >= 2022"
            ),
        )
    )

    sparse = tn.Query("keywords", sparse_vector={"solar": 1.0, "orbit": 0.5})
    show(
        timed(
            "hybrid: dense + sparse, reciprocal-rank fusion",
            lambda: articles.query([dense, sparse], topk=5, reranker=tn.RrfReRanker()),
        )
    )
    show(
        timed(
            "hybrid: dense + sparse, weighted 0.3 / 0.7 over min-max scores",
            lambda: articles.query(
                [dense, sparse], topk=5, reranker=tn.WeightedReRanker([0.3, 0.7])
            ),
        )
    )

    groups = timed(
        "grouped: best 2 per category",
        lambda: articles.GroupByQuery(dense, group_field="category", group_topk=2),
    )
    for key, docs in groups.items():
        print(f"  [{key}]")
        show(docs)
