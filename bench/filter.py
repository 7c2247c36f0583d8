"""Equality-filtered vector queries against numpy brute force over the rows that match.

    PYTHONPATH=build/python .venv/bin/python bench/filter.py [--n 100000] [--dim 128]

A collection of n documents with dim-dimensional float vectors, a string
field `cat` with 10 values (c0..c9, 10% each) and a string field `rare`
that is "yes" on 1% of the documents; both fields carry an inverted index.
Top-10 inner-product queries through Collection.query:
  - `Query(filter={"cat": "c3"})`, answered through the inverted index;
  - the filter text `cat == 'c3'` (no index involved: checked per document);
  - `Query(filter={"rare": "yes"})`, 1% selectivity through the index.
The peer is numpy on the same float32 matrix, given the matching rows
already selected (the best case for it: `X_sel @ q`, argpartition, sort of
the best 10). Rounds of the two alternate so both see the same machine
load; the figures are median times and the QPS ratio ours / numpy.
numpy's BLAS is held to one thread (unless the environment says otherwise):
a query of ours runs on one thread, and a multi-threaded BLAS on a shared
machine swings by an order of magnitude from run to run.
"""

import argparse
import os

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")
import statistics
import tempfile
import time

import numpy as np

import tesk_native as tn


def build(path, X, cats, rare, batch):
    schema = tn.CollectionSchema(
        "bench",
        fields=[
            tn.FieldSchema("cat", tn.DataType.STRING),
            tn.FieldSchema("rare", tn.DataType.STRING),
        ],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, X.shape[1])],
    )
    coll = tn.create_and_open(path, schema, durability_mode="manual")
    for start in range(0, len(X), batch):
        rows = X[start : start + batch]
        docs = [
            tn.Doc(
                f"doc{start + i}",
                vectors={"v": row},
                fields={"cat": f"c{cats[start + i]}", "rare": "yes" if rare[start + i] else "no"},
            )
            for i, row in enumerate(rows)
        ]
        st = coll.insert(docs)
        assert st.ok(), st
    for field in ("cat", "rare"):
        st = coll.create_index(field, tn.InvertIndexParam())
        assert st is None or st.ok(), st
    return coll


def numpy_topk(Xsel, rows, q, k):
    s = Xsel @ q
    k = min(k, len(s))
    top = np.argpartition(-s, k - 1)[:k]
    top = top[np.argsort(-s[top], kind="stable")]
    return rows[top]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--batch", type=int, default=5_000)
    ap.add_argument("--queries", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=11)
    args = ap.parse_args()

    rng = np.random.default_rng(11)
    X = rng.standard_normal((args.n, args.dim), dtype=np.float32)
    cats = rng.integers(0, 10, args.n)
    rare = rng.random(args.n) < 0.01
    Q = rng.standard_normal((args.queries, args.dim), dtype=np.float32)
    k = 10

    with tempfile.TemporaryDirectory() as tmp:
        coll = build(os.path.join(tmp, "c"), X, cats, rare, args.batch)
        print(f"{args.n} docs x {args.dim} dims; numpy {np.__version__}; {os.cpu_count()} cores "
              f"(shared machine); {args.queries} queries x {args.rounds} rounds")
        qlists = [q.astype(np.float64).tolist() for q in Q]
        c3 = np.flatnonzero(cats == 3)
        yes = np.flatnonzero(rare)
        cases = [
            ("index cat=c3 (10%)", [tn.Query("v", vector=v, filter={"cat": "c3"}) for v in qlists], {}, c3),
            ("filter text, no index (10%)", [tn.Query("v", vector=v) for v in qlists],
             {"filter": "cat == 'c3'"}, c3),
            ("index rare=yes (1%)", [tn.Query("v", vector=v, filter={"rare": "yes"}) for v in qlists], {}, yes),
        ]

        mismatches = 0
        for name, made, kw, rows in cases:
            Xsel = X[rows]
            for q, qv in zip(made, Q):
                ours = [int(d.id[3:]) for d in coll.query(q, topk=k, **kw)]
                mismatches += ours != numpy_topk(Xsel, rows, qv, k).tolist()
        print(f"result check: {mismatches} of {len(cases) * len(Q)} top-{k} lists differ from numpy")

        print(f"{'case':<30}{'ours QPS':>12}{'numpy QPS':>12}{'QPS ours/numpy':>16}")
        for name, made, kw, rows in cases:
            Xsel = X[rows]
            t_ours, t_np = [], []
            for _ in range(args.rounds):
                t0 = time.perf_counter()
                for q in made:
                    coll.query(q, topk=k, **kw)
                t_ours.append(time.perf_counter() - t0)
                t0 = time.perf_counter()
                for qv in Q:
                    numpy_topk(Xsel, rows, qv, k)
                t_np.append(time.perf_counter() - t0)
            qps_ours = len(Q) / statistics.median(t_ours)
            qps_np = len(Q) / statistics.median(t_np)
            print(f"{name:<30}{qps_ours:>12.0f}{qps_np:>12.0f}{qps_ours / qps_np:>16.2f}")


if __name__ == "__main__":
    main()
