"""A tour of tesk_native: a real collection on disk, durable writes, a reopen
from a second process, reads back, then dense, filtered, hybrid and grouped
queries.

    PYTHONPATH=build/python .venv/bin/python examples/quickstart.py [--path DIR]

The tour's first collection is destroyed at its end; the second one (20,000
articles with their indexes) stays in DIR/articles for `tesk info`, `tesk
verify` and `tesk query`."""

import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

import tesk_native as tn

ap = argparse.ArgumentParser(description=(__doc__ or "").strip().split("\n")[0])
ap.add_argument("--path", default=os.path.join(tempfile.gettempdir(), "tesk-examples",
                                               "quickstart"))
args = ap.parse_args()

print(tn.hello())
tn.init(memory_limit_mb=4096, query_threads=2)
print("config:", tn.get_config())

path = os.path.join(args.path, "tour")
for old in (path, os.path.join(args.path, "articles")):
    if os.path.exists(os.path.join(old, "schema.json")):
        tn.destroy(old)

schema = tn.CollectionSchema(
    "articles",
    fields=[
        tn.FieldSchema("title", tn.DataType.STRING),
        tn.FieldSchema("year", tn.DataType.INT64),
        tn.FieldSchema("topic", tn.DataType.STRING),
    ],
    vectors=[
        tn.VectorSchema("emb", tn.DataType.VECTOR_FP32, 4),
        tn.VectorSchema("terms", tn.DataType.SPARSE_VECTOR_FP32),
    ],
)
coll = tn.create_and_open(path, schema, durability_mode="always")
print("created", coll.path, "files:", sorted(os.listdir(path)))

topics = ["databases", "graphs", "search"]
docs = [
    tn.Doc(
        f"a{i}",
        vectors={"emb": [float(i), 1.0, (i % 3) / 2, 0.5], "terms": {topics[i % 3]: 1.0, "db": i / 10}},
        fields={"title": f"Article {i}", "year": 2015 + i % 10, "topic": topics[i % 3]},
    )
    for i in range(12)
]
t0 = time.perf_counter()
status = coll.insert(docs)
print(f"insert of {len(docs)} docs: {status} in {(time.perf_counter() - t0) * 1e3:.2f} ms")
print("upsert:", coll.upsert([tn.Doc("a0", fields={"title": "Article zero", "year": 2024, "topic": "search"})]))
print("update:", coll.update([tn.Doc("a1", fields={"year": 2000})]))
print("delete_by_filter(year >= 2023) removed", coll.delete_by_filter_status("year >= 2023").count)
print("count:", coll.count())
a1 = coll.get("a1")
assert a1 is not None  # get returns None for an unknown id
print("get a1:", a1.fields, "emb =", a1.vector("emb"))
print("fetch a1,a2 (title only):",
      {k: d.fields for k, d in coll.fetch(["a1", "a2"], output_fields=["title"], include_vector=False).items()})
print("get_status of a missing id:", coll.get_status("nope").status)
stats = coll.stats
print(f"stats: docs={stats.doc_count} wal_active_seq={stats.wal_active_seq} "
      f"ops_since_checkpoint={stats.wal_ops_since_checkpoint}")

# A second process sees every acknowledged write (read-only opens share the lock):
# closing this handle lets it in.
print(coll)
coll.close()
reader = (
    "import sys, tesk_native as tn\n"
    "c = tn.open(sys.argv[1], option=tn.CollectionOption(read_only=True))\n"
    "print('  second process: count', c.count(), '| a1.year =', c.get('a1').field('year'),"
    " '| write refused:', c.insert([]).message)\n"
)
print("reopen in a second process:")
subprocess.run([sys.executable, "-c", reader, path], check=True)

coll = tn.open(path)
coll.flush()
print("after flush, files:", sorted(os.listdir(path)))
tn.destroy(path)
print("destroyed:", not os.path.exists(path))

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
articles = tn.create_and_open(os.path.join(args.path, "articles"), schema,
                              durability_mode="interval")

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

# Indexes: an HNSW graph on the embeddings, an equality index on the
# category, a BM25 full-text index on the titles. Each build ends with a
# checkpoint, so the indexes are on disk when create_index returns.
timed("create_index: HNSW (m=16) on embedding",
      lambda: articles.create_index("embedding", tn.HnswIndexParam(m=16)))
timed("create_index: inverted on category",
      lambda: articles.create_index("category", tn.InvertIndexParam()))
timed("create_index: full text on title",
      lambda: articles.create_index("title", tn.FtsIndexParam()))
graph = tn.Query("embedding", vector=probe, param=tn.HnswQueryParam(ef=128))
show(timed("dense through the graph (ef=128)", lambda: articles.query(graph, topk=5)))
show(
    timed(
        "graph + equality filter through the inverted index",
        lambda: articles.query(
            tn.Query("embedding", vector=probe, param=tn.HnswQueryParam(ef=400),
                     filter={"category": "travel"}),
            topk=5,
        ),
    )
)
show(
    timed(
        "full text: +solar orbit",
        lambda: articles.query(tn.Query("title", fts=tn.Fts(query_string="+solar orbit")), topk=5),
    )
)
s = articles.stats
print(f"\nstats: hnsw queries={s.ann_hnsw_query_count} graph nodes={s.hnsw_graph_node_count} "
      f"full-text queries={s.fts_query_count}")
print(f"\ncollection kept in {articles.path}")
articles.close()
