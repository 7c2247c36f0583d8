"""HNSW build time and queries per second at a given recall, against hnswlib and faiss.

    PYTHONPATH=build/python .venv/bin/python bench/hnsw.py [--n 100000] [--dim 128] [--queries 1000]
        [--metrics l2,cosine] [--m 16]

Peers (benchmark only, never imported by the module): `pip install hnswlib faiss-cpu`
into the venv; a missing peer is skipped.

Data: n clustered float32 vectors (a Gaussian mixture of 100 clusters) and
`queries` vectors drawn the same way; exact top-10 ground truth by numpy.
Everyone runs on one thread and with the same degree parameter m; the peers
build with ef_construction 200 (tesk's build uses its own fixed search
width). Queries go one per call: through `Collection.query` for tesk, and
`knn_query` / `search` of one vector for the peers. Each library's `ef` is
swept; the queries per second at recall@10 = 0.95 are interpolated between
the two sweep points around it. Figures quoted are ratios tesk / peer.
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
from ann_common import clustered, ground_truth, qps_at, sweep

RECALL_TARGET = 0.95
EFS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512]


def run_tesk(X, Q, truth, metric, m, workdir):
    mt = tn.MetricType.L2 if metric == "l2" else tn.MetricType.COSINE
    schema = tn.CollectionSchema("bench", vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, X.shape[1])])
    path = os.path.join(workdir, f"tesk-{metric}")
    coll = tn.create_and_open(path, schema, durability_mode="manual")
    for s in range(0, len(X), 1000):
        docs = [tn.Doc(str(s + i), vectors={"v": row}) for i, row in enumerate(X[s : s + 1000])]
        assert coll.insert(docs).ok()
    coll.flush()  # the documents' first write is the insert's cost, not the build's
    t0 = time.perf_counter()
    coll.create_index("v", tn.HnswIndexParam(metric_type=mt, m=m, ef_construction=200))
    build = time.perf_counter() - t0
    print(f"  tesk     build {build:.2f} s", flush=True)

    def search(q, ef):
        hits = coll.query(
            tn.Query("v", vector=q, param=tn.HnswQueryParam(ef=ef)),
            topk=10,
            output_fields=[],
            include_vector=False,
        )
        return [int(d.id) for d in hits]

    points = sweep(search, Q, truth, "tesk", "ef", EFS)

    # Where a query's time goes: the call with its result conversion alone
    # (a one-document collection), against the whole query at the sweep's
    # ef closest to the target recall.
    tiny = tn.create_and_open(os.path.join(workdir, f"tiny-{metric}"), schema, durability_mode="manual")
    tiny.insert([tn.Doc("0", vectors={"v": X[0]})])
    t0 = time.perf_counter()
    for q in Q:
        tiny.query(tn.Query("v", vector=q), topk=10, output_fields=[], include_vector=False)
    call = (time.perf_counter() - t0) / len(Q)
    t0 = time.perf_counter()
    for q in Q:
        coll.query(tn.Query("v", vector=q, param=tn.HnswQueryParam(ef=64)), topk=10, output_fields=[], include_vector=False)
    full = (time.perf_counter() - t0) / len(Q)
    print(f"  tesk     per query at ef=64: {full * 1e6:.1f} us = call and result building {call * 1e6:.1f} us"
          f" + graph walk and scoring {max(full - call, 0) * 1e6:.1f} us")
    return build, points


def run_hnswlib(X, Q, truth, metric, m):
    try:
        import hnswlib
    except ImportError:
        print("  hnswlib not installed: skipped")
        return None
    idx = hnswlib.Index(space="l2" if metric == "l2" else "cosine", dim=X.shape[1])
    idx.set_num_threads(1)
    t0 = time.perf_counter()
    idx.init_index(max_elements=len(X), M=m, ef_construction=200, random_seed=1)
    idx.add_items(X, np.arange(len(X)), num_threads=1)
    build = time.perf_counter() - t0
    print(f"  hnswlib  build {build:.2f} s", flush=True)

    def search(q, ef):
        idx.set_ef(max(ef, 10))
        labels, _ = idx.knn_query(q, k=10, num_threads=1)
        return labels[0].tolist()

    return build, sweep(search, Q, truth, "hnswlib", "ef", EFS)


def run_faiss(X, Q, truth, metric, m):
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
    idx.hnsw.efConstruction = 200
    t0 = time.perf_counter()
    idx.add(np.ascontiguousarray(data, dtype=np.float32))
    build = time.perf_counter() - t0
    print(f"  faiss    build {build:.2f} s", flush=True)

    def search(q, ef):
        idx.hnsw.efSearch = max(ef, 10)
        _, labels = idx.search(q.reshape(1, -1), 10)
        return labels[0].tolist()

    return build, sweep(search, queries, truth, "faiss", "ef", EFS)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--metrics", default="l2,cosine")
    ap.add_argument("--m", type=int, default=16)
    args = ap.parse_args()

    rng = np.random.default_rng(7)
    centers = rng.normal(0.0, 4.0, (100, args.dim)).astype(np.float32) + 2.0
    X = clustered(args.n, args.dim, rng, centers)
    Q = clustered(args.queries, args.dim, rng, centers)
    with tempfile.TemporaryDirectory() as workdir:
        for metric in args.metrics.split(","):
            print(f"{metric}: n={args.n} dim={args.dim} queries={args.queries} m={args.m}", flush=True)
            truth = ground_truth(X, Q, metric)
            ours_build, ours = run_tesk(X, Q, truth, metric, args.m, workdir)
            ours_qps = qps_at(ours, RECALL_TARGET)
            for name, runner in (("hnswlib", run_hnswlib), ("faiss", run_faiss)):
                res = runner(X, Q, truth, metric, args.m)
                if res is None:
                    continue
                build, pts = res
                peer_qps = qps_at(pts, RECALL_TARGET)
                qps_ratio = (
                    f"{ours_qps / peer_qps:.2f}" if ours_qps and peer_qps else "n/a (target recall not reached)"
                )
                print(f"  ratio tesk/{name}: build time {ours_build / build:.2f}, "
                      f"QPS at recall {RECALL_TARGET} {qps_ratio}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
