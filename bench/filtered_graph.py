"""Filtered vector queries through a graph (HNSW) and through IVF: recall and speed.

    PYTHONPATH=build/python .venv/bin/python bench/filtered_graph.py [--n 30000] [--dim 128]
        [--queries 100] [--rounds 3] [--m 16] [--ef-construction 200] [--n-list 64]

Data: n clustered float32 vectors (a Gaussian mixture of 100 clusters) in two
vector columns of one collection, `h` with an HNSW index (m, ef_construction)
and `i` with an IVF index (n_list), L2 metric. Three string fields select 10 %,
1 % and 0.1 % of the documents ("y" against "n"), drawn independently of the
clusters, each with an inverted index. Queries are top-10 with default query
parameters (no `param`: the graph walks with the index's ef_construction, IVF
probes ceil(sqrt(n_list)) lists), filtered two ways:
  - `Query(filter={"s10": "y"})`: the equality pre-filter of the inverted index;
  - `filter="s10 == 'y'"`: a filter expression, evaluated per document.
Recall@10 is measured against the exact top-10 over the matching rows (numpy).
Peers, timed in alternating rounds with ours (median of `--rounds`):
  - numpy over the pre-selected matching rows (X_sel, its squared norms and
    row numbers prepared outside the timing: the best case for it);
  - hnswlib's own filtered search, `knn_query(q, k=10, filter=...)`, built with
    the same m and ef_construction and searched with ef = ef_construction
    (our default), one thread. Its filter is a Python callable, called per
    node it reaches.
Figures quoted are recall and QPS ratios ours / peer.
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
from ann_common import clustered

SELECTIVITIES = (("s10", 0.10), ("s1", 0.01), ("s01", 0.001))


def build(path, X, masks, m, efc, n_list):
    schema = tn.CollectionSchema(
        "bench",
        fields=[tn.FieldSchema(name, tn.DataType.STRING) for name, _ in SELECTIVITIES],
        vectors=[
            tn.VectorSchema("h", tn.DataType.VECTOR_FP32, X.shape[1]),
            tn.VectorSchema("i", tn.DataType.VECTOR_FP32, X.shape[1]),
        ],
    )
    coll = tn.create_and_open(path, schema, durability_mode="manual")
    for s in range(0, len(X), 2000):
        docs = [
            tn.Doc(
                str(s + j),
                vectors={"h": row, "i": row},
                fields={name: "y" if masks[name][s + j] else "n" for name, _ in SELECTIVITIES},
            )
            for j, row in enumerate(X[s : s + 2000])
        ]
        assert coll.insert(docs).ok()
    coll.flush()
    for name, _ in SELECTIVITIES:
        coll.create_index(name, tn.InvertIndexParam())
    t0 = time.perf_counter()
    coll.create_index("h", tn.HnswIndexParam(metric_type=tn.MetricType.L2, m=m, ef_construction=efc))
    print(f"  tesk HNSW build {time.perf_counter() - t0:.2f} s", flush=True)
    t0 = time.perf_counter()
    coll.create_index("i", tn.IVFIndexParam(metric_type=tn.MetricType.L2, n_list=n_list))
    print(f"  tesk IVF build {time.perf_counter() - t0:.2f} s", flush=True)
    return coll


def build_hnswlib(X, m, efc):
    try:
        import hnswlib
    except ImportError:
        print("  hnswlib not installed: skipped")
        return None
    idx = hnswlib.Index(space="l2", dim=X.shape[1])
    idx.set_num_threads(1)
    t0 = time.perf_counter()
    idx.init_index(max_elements=len(X), M=m, ef_construction=efc, random_seed=1)
    idx.add_items(X, np.arange(len(X)), num_threads=1)
    print(f"  hnswlib build {time.perf_counter() - t0:.2f} s", flush=True)
    idx.set_ef(efc)
    return idx


def exact_top(Xsel, norms, rows, q, k=10):
    d = norms - 2.0 * (Xsel @ q)
    k = min(k, len(d))
    top = np.argpartition(d, k - 1)[:k]
    return rows[top[np.argsort(d[top], kind="stable")]]


def recall(found, truth):
    hit = sum(len(set(f) & set(t)) for f, t in zip(found, truth))
    return hit / max(1, sum(len(t) for t in truth))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=30_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--m", type=int, default=16)
    ap.add_argument("--ef-construction", type=int, default=200)
    ap.add_argument("--n-list", type=int, default=64)
    args = ap.parse_args()

    rng = np.random.default_rng(5)
    centers = rng.normal(0.0, 4.0, (100, args.dim)).astype(np.float32) + 2.0
    X = clustered(args.n, args.dim, rng, centers)
    Q = clustered(args.queries, args.dim, rng, centers)
    masks = {name: rng.random(args.n) < p for name, p in SELECTIVITIES}
    for name, _ in SELECTIVITIES:
        if not masks[name].any():
            masks[name][rng.integers(0, args.n)] = True
    print(f"n={args.n} dim={args.dim} queries={args.queries} m={args.m} "
          f"ef_construction={args.ef_construction} n_list={args.n_list}; {os.cpu_count()} cores (shared machine)")

    with tempfile.TemporaryDirectory() as tmp:
        coll = build(os.path.join(tmp, "c"), X, masks, args.m, args.ef_construction, args.n_list)
        peer = build_hnswlib(X, args.m, args.ef_construction)
        qlists = [q.astype(np.float64).tolist() for q in Q]

        print(f"{'case':<34}{'matching':>9}{'recall':>8}{'QPS':>9}{'numpy QPS':>11}{'ours/numpy':>11}"
              f"{'hnswlib recall':>16}{'hnswlib QPS':>13}{'ours/hnswlib':>14}")
        for name, _ in SELECTIVITIES:
            rows = np.flatnonzero(masks[name])
            Xsel = X[rows]
            norms = (Xsel * Xsel).sum(1)
            truth = [exact_top(Xsel, norms, rows, q).tolist() for q in Q]
            mask = masks[name]
            allowed = lambda label, mask=mask: bool(mask[label])  # noqa: E731
            for column, kind in (("h", "HNSW"), ("i", "IVF")):
                for how in ("pre-filter", "expression"):
                    if how == "pre-filter":
                        qs = [tn.Query(column, vector=v, filter={name: "y"}) for v in qlists]
                        kw = {}
                    else:
                        qs = [tn.Query(column, vector=v) for v in qlists]
                        kw = {"filter": f"{name} == 'y'"}

                    def ours():
                        return [[int(d.id) for d in coll.query(q, topk=10, output_fields=[],
                                                               include_vector=False, **kw)] for q in qs]

                    def numpy_side():
                        return [exact_top(Xsel, norms, rows, q) for q in Q]

                    def hnswlib_side():
                        return [peer.knn_query(q, k=min(10, len(rows)), num_threads=1, filter=allowed)[0][0].tolist()
                                for q in Q]

                    sides = {"ours": ours, "numpy": numpy_side}
                    if peer is not None and column == "h":
                        sides["hnswlib"] = hnswlib_side
                    times = {s: [] for s in sides}
                    found = {}
                    for _ in range(args.rounds):
                        for s, fn in sides.items():
                            t0 = time.perf_counter()
                            found[s] = fn()
                            times[s].append(time.perf_counter() - t0)
                    qps = {s: len(Q) / statistics.median(t) for s, t in times.items()}
                    line = (f"{kind + ' ' + how + ' ' + name:<34}{len(rows):>9}{recall(found['ours'], truth):>8.3f}"
                            f"{qps['ours']:>9.0f}{qps['numpy']:>11.0f}{qps['ours'] / qps['numpy']:>11.2f}")
                    if "hnswlib" in sides:
                        line += (f"{recall(found['hnswlib'], truth):>16.3f}{qps['hnswlib']:>13.0f}"
                                 f"{qps['ours'] / qps['hnswlib']:>14.2f}")
                    print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
