"""HNSW build time and queries per second at a given recall, against hnswlib and faiss.

    PYTHONPATH=build/python .venv/bin/python bench/hnsw.py [--n 100000] [--dim 128] [--queries 1000]
        [--metrics l2,cosine] [--m 16] [--ef-construction 200] [--rounds 3]

Peers (benchmark only, never imported by the module): `pip install hnswlib faiss-cpu`
into the venv; a missing peer is skipped.

Data: n clustered float32 vectors (a Gaussian mixture of 100 clusters) and
`queries` vectors drawn the same way; exact top-10 ground truth by numpy.
Everyone runs on one thread and with the same degree parameter m and build
search width ef_construction. Each side is built once. Queries go one per call: through
`Collection.query` for tesk, and `knn_query` / `search` of one vector for the
peers. `ef` is swept, the sides timed in alternating rounds (`--rounds`,
median) so that all of them see the same machine load; the queries per
second at recall@10 = 0.95 are interpolated between the two sweep points
around it. Figures quoted are ratios tesk / peer.
"""

import argparse
import os

# Peers' BLAS held to one thread, like everything else here.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")
import sys
import tempfile
import time

import numpy as np

import tesk_native as tn
from ann_common import alternating_sweep, clustered, ground_truth, qps_at

RECALL_TARGET = 0.95
EFS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512]


def schema_for(X):
    return tn.CollectionSchema("bench", vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, X.shape[1])])


def build_tesk(X, metric, m, efc, workdir):
    """A collection holding X with its HNSW index built; returns (build
    seconds, collection)."""
    mt = tn.MetricType.L2 if metric == "l2" else tn.MetricType.COSINE
    coll = tn.create_and_open(os.path.join(workdir, f"tesk-{metric}"), schema_for(X), durability_mode="manual")
    for s in range(0, len(X), 1000):
        docs = [tn.Doc(str(s + i), vectors={"v": row}) for i, row in enumerate(X[s : s + 1000])]
        assert coll.insert(docs).ok()
    coll.flush()  # the documents' first write is the insert's cost, not the build's
    t0 = time.perf_counter()
    coll.create_index("v", tn.HnswIndexParam(metric_type=mt, m=m, ef_construction=efc))
    build = time.perf_counter() - t0
    print(f"  tesk     build {build:.2f} s", flush=True)
    return build, coll


def tesk_search(coll):
    def search(q, ef):
        hits = coll.query(
            tn.Query("v", vector=q, param=tn.HnswQueryParam(ef=ef)),
            topk=10,
            output_fields=[],
            include_vector=False,
        )
        return [int(d.id) for d in hits]

    return search


def print_tesk_breakdown(coll, X, Q, metric, workdir):
    """Where a query's time goes: the call with its result conversion alone
    (a one-document collection), the query at ef=1 (seeds and set-up), and
    the whole query at ef=64."""
    tiny = tn.create_and_open(os.path.join(workdir, f"tiny-{metric}"), schema_for(X), durability_mode="manual")
    tiny.insert([tn.Doc("0", vectors={"v": X[0]})])
    t0 = time.perf_counter()
    for q in Q:
        tiny.query(tn.Query("v", vector=q), topk=10, output_fields=[], include_vector=False)
    call = (time.perf_counter() - t0) / len(Q)
    def per_query(ef):
        t0 = time.perf_counter()
        for q in Q:
            coll.query(
                tn.Query("v", vector=q, param=tn.HnswQueryParam(ef=ef)), topk=10, output_fields=[], include_vector=False
            )
        return (time.perf_counter() - t0) / len(Q)

    # At ef=1 the walk barely moves: what is left is the seeds (every
    # stored entry id is scored) and the executor's set-up.
    seeds = per_query(1)
    full = per_query(64)
    print(f"  tesk     per query at ef=64: {full * 1e6:.1f} us = call and result building {call * 1e6:.1f} us"
          f" + seeds and set-up {max(seeds - call, 0) * 1e6:.1f} us"
          f" + graph walk {max(full - seeds, 0) * 1e6:.1f} us")


def build_hnswlib(X, Q, metric, m, efc):
    """(build seconds, search, queries) for hnswlib, or None when it is missing."""
    try:
        import hnswlib
    except ImportError:
        print("  hnswlib not installed: skipped")
        return None
    idx = hnswlib.Index(space="l2" if metric == "l2" else "cosine", dim=X.shape[1])
    idx.set_num_threads(1)
    t0 = time.perf_counter()
    idx.init_index(max_elements=len(X), M=m, ef_construction=efc, random_seed=1)
    idx.add_items(X, np.arange(len(X)), num_threads=1)
    build = time.perf_counter() - t0
    print(f"  hnswlib  build {build:.2f} s", flush=True)

    def search(q, ef):
        idx.set_ef(max(ef, 10))
        labels, _ = idx.knn_query(q, k=10, num_threads=1)
        return labels[0].tolist()

    return build, search, Q


def build_faiss(X, Q, metric, m, efc):
    """(build seconds, search, queries) for faiss IndexHNSWFlat, or None when
    it is missing. Cosine runs as inner product on normalised vectors, so its
    queries are normalised too."""
    try:
        import faiss
    except ImportError:
        print("  faiss not installed: skipped")
        return None
    faiss.omp_set_num_threads(1)
    data, queries = X, Q
    if metric == "cosine":
        data = X / np.linalg.norm(X, axis=1, keepdims=True)
        queries = Q / np.linalg.norm(Q, axis=1, keepdims=True)
        idx = faiss.IndexHNSWFlat(X.shape[1], m, faiss.METRIC_INNER_PRODUCT)
    else:
        idx = faiss.IndexHNSWFlat(X.shape[1], m)
    idx.hnsw.efConstruction = efc
    t0 = time.perf_counter()
    idx.add(np.ascontiguousarray(data, dtype=np.float32))
    build = time.perf_counter() - t0
    print(f"  faiss    build {build:.2f} s", flush=True)

    def search(q, ef):
        idx.hnsw.efSearch = max(ef, 10)
        _, labels = idx.search(q.reshape(1, -1), 10)
        return labels[0].tolist()

    return build, search, queries


PEERS = (("hnswlib", build_hnswlib), ("faiss", build_faiss))


def run_metric(X, Q, metric, args, workdir):
    """Builds every side once, sweeps ef over all of them in alternating
    rounds, and prints the ratios tesk / peer."""
    print(f"{metric}: n={args.n} dim={args.dim} queries={args.queries} m={args.m} "
          f"ef_construction={args.ef_construction}", flush=True)
    truth = ground_truth(X, Q, metric)
    ours_build, coll = build_tesk(X, metric, args.m, args.ef_construction, workdir)
    builds = {"tesk": ours_build}
    sides = {"tesk": (tesk_search(coll), Q)}
    for name, build_peer in PEERS:
        res = build_peer(X, Q, metric, args.m, args.ef_construction)
        if res is not None:
            builds[name], search, queries = res
            sides[name] = (search, queries)
    points = alternating_sweep(sides, truth, "ef", EFS, args.rounds)
    print_tesk_breakdown(coll, X, Q, metric, workdir)
    ours_qps = qps_at(points["tesk"], RECALL_TARGET)
    for name in sides:
        if name == "tesk":
            continue
        peer_qps = qps_at(points[name], RECALL_TARGET)
        qps_ratio = f"{ours_qps / peer_qps:.2f}" if ours_qps and peer_qps else "n/a (target recall not reached)"
        print(f"  ratio tesk/{name}: build time {ours_build / builds[name]:.2f}, "
              f"QPS at recall {RECALL_TARGET} {qps_ratio}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--metrics", default="l2,cosine")
    ap.add_argument("--m", type=int, default=16)
    ap.add_argument("--ef-construction", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3, help="alternating timing rounds at each ef")
    args = ap.parse_args()

    rng = np.random.default_rng(7)
    centers = rng.normal(0.0, 4.0, (100, args.dim)).astype(np.float32) + 2.0
    X = clustered(args.n, args.dim, rng, centers)
    Q = clustered(args.queries, args.dim, rng, centers)
    with tempfile.TemporaryDirectory() as workdir:
        for metric in args.metrics.split(","):
            run_metric(X, Q, metric, args, workdir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
