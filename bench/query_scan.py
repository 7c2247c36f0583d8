"""Linear-scan query latency against numpy brute force on the same data.

    PYTHONPATH=build/python .venv/bin/python bench/query_scan.py [--n 100000] [--dim 128]

Builds a collection of n documents with dim-dimensional float vectors and an
integer field `bucket` (0..9), inserted in batches, then times top-10 inner
product queries through Collection.query:
  - no filter;
  - a filter expression selecting about 10% of the documents;
  - an equality map selecting the same 10% (no inverted index: checked per
    candidate).
The peer is numpy on the same float32 matrix: `X @ q`, masked for the
filtered cases, then `argpartition` and a sort of the best 10. Rounds of the
two alternate so that both see the same machine load; the figures quoted
are the median latencies and their ratio ours / numpy. Two last lines time
an unfiltered query right after a one-document insert or upsert (the column
store is written by the write itself, so the query pays nothing for it).
"""

import argparse
import os

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")
import statistics
import sys
import tempfile
import time

import numpy as np

import tesk_native as tn


def build(path, X, buckets, batch):
    schema = tn.CollectionSchema(
        "bench",
        fields=[tn.FieldSchema("bucket", tn.DataType.INT64)],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, X.shape[1])],
    )
    # Manual durability: the log is written, no checkpoint rewrites the
    # snapshot while loading.
    coll = tn.create_and_open(path, schema, durability_mode="manual")
    t0 = time.perf_counter()
    for start in range(0, len(X), batch):
        rows = X[start : start + batch].tolist()
        docs = [
            tn.Doc(f"doc{start + i}", vectors={"v": row}, fields={"bucket": int(buckets[start + i])})
            for i, row in enumerate(rows)
        ]
        st = coll.insert(docs)
        assert st.ok(), st
    return coll, time.perf_counter() - t0


def numpy_topk(X, q, k, mask=None):
    s = X @ q
    if mask is not None:
        s = np.where(mask, s, -np.inf)
    top = np.argpartition(-s, k)[:k]
    return top[np.argsort(-s[top], kind="stable")]


def time_rounds(fns, rounds):
    """Alternates the callables round by round; returns per-callable lists of seconds."""
    times = [[] for _ in fns]
    for _ in range(rounds):
        for i, f in enumerate(fns):
            t0 = time.perf_counter()
            f()
            times[i].append(time.perf_counter() - t0)
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--batch", type=int, default=5_000)
    ap.add_argument("--queries", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=15)
    args = ap.parse_args()

    rng = np.random.default_rng(7)
    X = rng.standard_normal((args.n, args.dim), dtype=np.float32)
    buckets = rng.integers(0, 10, args.n)
    Q = rng.standard_normal((args.queries, args.dim), dtype=np.float32)
    mask = buckets == 3
    k = 10

    with tempfile.TemporaryDirectory() as tmp:
        coll, load_s = build(os.path.join(tmp, "c"), X, buckets, args.batch)
        print(f"inserted {args.n} docs x {args.dim} dims in batches of {args.batch}: {load_s:.1f} s")
        print(f"numpy {np.__version__}; {os.cpu_count()} cores; {args.queries} queries x {args.rounds} rounds")

        queries = [q.astype(np.float64).tolist() for q in Q]
        cases = [
            ("no filter", lambda v: tn.Query("v", vector=v), {}, None),
            ("filter expr (10%)", lambda v: tn.Query("v", vector=v), {"filter": "bucket = 3"}, mask),
            ("equality map (10%)", lambda v: tn.Query("v", vector=v, filter={"bucket": 3}), {}, mask),
        ]

        # Same answers first: ids of ours against the numpy rows.
        mismatches = 0
        for name, make, kw, m in cases:
            for qv, q in zip(queries, Q):
                ours = [int(d.id[3:]) for d in coll.query(make(qv), topk=k, **kw)]
                ref = numpy_topk(X, q, k, m).tolist()
                mismatches += ours != ref
        print(f"result check: {mismatches} of {len(cases) * len(Q)} top-{k} lists differ from numpy")

        print(f"{'case':<22}{'ours ms/query':>15}{'numpy ms/query':>16}{'ours/numpy':>12}")
        for name, make, kw, m in cases:
            made = [make(qv) for qv in queries]

            def ours():
                for q in made:
                    coll.query(q, topk=k, **kw)

            def peer():
                for q in Q:
                    numpy_topk(X, q, k, m)

            t_ours, t_peer = time_rounds([ours, peer], args.rounds)
            a = statistics.median(t_ours) / len(Q) * 1e3
            b = statistics.median(t_peer) / len(Q) * 1e3
            print(f"{name:<22}{a:>15.2f}{b:>16.2f}{a / b:>12.2f}")

        # A write between queries: the write itself puts the vector in the
        # column's rows, so the next scan reads them as they are.
        q = tn.Query("v", vector=queries[0])
        def one_doc(id_, v):
            return [tn.Doc(id_, vectors={"v": v}, fields={"bucket": 0})]

        for label, write in [
            ("after insert of 1 doc", lambda i: coll.insert(one_doc(f"new{i}", queries[1]))),
            ("after upsert of 1 doc", lambda i: coll.upsert(one_doc(f"doc{i}", queries[2]))),
        ]:
            times = []
            for i in range(args.rounds):
                write(i)
                t0 = time.perf_counter()
                coll.query(q, topk=k)
                times.append(time.perf_counter() - t0)
            print(f"{'no filter, ' + label:<38}{statistics.median(times) * 1e3:>8.2f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
