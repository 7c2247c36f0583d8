"""A 2-shard cluster on Ray against one collection holding the same documents.

    flock /tmp/tesk-cpu.lock .venv/bin/python bench/cluster.py [--n 100000] [--dim 128]

Prints:
- ingest: documents per second through insert_columns in batches of 1,000,
  for one collection and for clusters of 1 and 2 shards (ratio cluster / one);
- top-10 latency per query, flat (linear scan) and HNSW, one collection
  against the 2-shard cluster (ratio cluster / one), with the recall of both
  sides against exact numpy neighbours.
The query sides are timed in alternating rounds; the medians are quoted.
Ray runs locally (num_cpus=2, no dashboard).
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from ann_common import clustered, ground_truth, recall  # noqa: E402

import ray  # noqa: E402

import tesk_native as tn  # noqa: E402
from tesk import cluster  # noqa: E402


def schema(dim):
    return tn.CollectionSchema(
        "bench",
        fields=[tn.FieldSchema("n", tn.DataType.INT64, nullable=True)],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, dim, tn.FlatIndexParam(metric_type=tn.MetricType.L2))],
    )


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def ingest(target, ids, X, batch):
    t0 = time.perf_counter()
    for s in range(0, len(ids), batch):
        st = target.insert_columns(
            ids[s : s + batch], vectors={"v": X[s : s + batch]}, fields={"n": list(range(s, min(s + batch, len(ids))))}
        )
        assert st.ok(), st.message
    return len(ids) / (time.perf_counter() - t0)


def query_round(target, Q, param, k):
    found, times = [], []
    for q in Q:
        query = tn.Query("v", vector=q, param=param)
        t0 = time.perf_counter()
        docs = target.query(query, topk=k)
        times.append(time.perf_counter() - t0)
        found.append([int(d.id[1:]) for d in docs])
    return found, times


def compare(sides, Q, param, k, rounds, truth, label):
    lat = {name: [] for name in sides}
    found = {}
    for r in range(rounds):
        order = list(sides.items()) if r % 2 == 0 else list(sides.items())[::-1]
        for name, target in order:
            f, t = query_round(target, Q, param, k)
            lat[name].append(statistics.median(t))
            found[name] = f
    med = {name: statistics.median(v) * 1e3 for name, v in lat.items()}
    one, cl = med["one"], med["cluster-2"]
    print(
        f"{label:<6} top-{k}: one {one:7.3f} ms  cluster-2 {cl:7.3f} ms  ratio {cl / one:5.2f}x  "
        f"recall one {recall(found['one'], truth):.3f} cluster-2 {recall(found['cluster-2'], truth):.3f}"
    )
    return cl / one


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--batch", type=int, default=1000)
    ap.add_argument("--m", type=int, default=16)
    ap.add_argument("--ef-construction", type=int, default=100)
    ap.add_argument("--ef", type=int, default=64)
    args = ap.parse_args()

    rng = np.random.default_rng(0)
    centers = rng.normal(0.0, 4.0, (64, args.dim)).astype(np.float32)
    X = clustered(args.n, args.dim, rng, centers)
    Q = clustered(args.queries, args.dim, rng, centers)
    ids = [f"d{i}" for i in range(args.n)]
    truth = ground_truth(X, Q, "l2", 10)

    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    root = tempfile.mkdtemp(prefix="tesk-cluster-bench-")
    try:
        print(f"{args.n} x {args.dim} float32, L2, batch {args.batch}, {args.queries} queries x {args.rounds} rounds")
        s = schema(args.dim)
        one = tn.create_and_open(os.path.join(root, "one"), s)
        rss0 = rss_mb()
        rates = {"one": ingest(one, ids, X, args.batch)}
        rss1 = rss_mb()
        c1 = cluster.create_and_open(os.path.join(root, "c1"), s, shards=1)
        rates["cluster-1"] = ingest(c1, ids, X, args.batch)
        c1.destroy()
        c2 = cluster.create_and_open(os.path.join(root, "c2"), s, shards=2)
        rates["cluster-2"] = ingest(c2, ids, X, args.batch)
        for name, r in rates.items():
            print(f"ingest {name:<10} {r:10.0f} docs/s  ratio {r / rates['one']:5.2f}x")

        sides = {"one": one, "cluster-2": c2}
        compare(sides, Q, tn.HnswQueryParam(is_linear=True), 10, args.rounds, truth, "flat")

        hp = tn.HnswIndexParam(metric_type=tn.MetricType.L2, m=args.m, ef_construction=args.ef_construction)
        for name, target in sides.items():
            t0 = time.perf_counter()
            target.create_index("v", hp)
            print(f"hnsw build {name:<10} {time.perf_counter() - t0:7.1f} s")
        rss2 = rss_mb()
        per_doc = (rss1 - rss0) * 2**20 / args.n
        graph = (rss2 - rss1) * 2**20 / args.n
        print(f"memory of one collection: {per_doc:.0f} B/doc stored, {graph:.0f} B/doc more with HNSW m={args.m}")
        compare(sides, Q, tn.HnswQueryParam(ef=args.ef), 10, args.rounds, truth, "hnsw")
        c2.destroy()
    finally:
        ray.shutdown()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
