"""Vamana graph and DiskANN file: build times and queries per second at a
given recall, next to faiss IndexHNSWFlat (m 32) as the in-memory reference.

    PYTHONPATH=build/python .venv/bin/python bench/diskann.py [--n 100000] [--dim 128]
        [--queries 1000] [--skip-one-core] [--rounds 3]

Data: n clustered float32 vectors (a Gaussian mixture of 100 clusters) and
`queries` vectors drawn the same way; exact top-10 ground truth by numpy;
metric L2. Printed:
- the Vamana build time with one worker thread (measured in a child process
  started with tn.init(query_threads=1)) and with the default pool (both
  cores), and the DiskANN build time (graph, PQ training, file);
- queries per second at recall@10 0.90 and 0.95 for the Vamana graph
  (`ef_search` swept), the DiskANN file (memory-mapped, warm page cache,
  `list_size` swept) and faiss (`efSearch` swept, one thread), and the ratios
  tesk / faiss; the three take the same swept values and are timed in
  alternating rounds (`--rounds`, median) so that all of them see the same
  machine load;
- the anonymous resident memory an opened DiskANN index adds (PQ codes and
  ids; the vectors stay in the file) next to the bytes of the vectors.
Queries go one per call, through `Collection.query` for tesk.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import tesk_native as tn
from ann_common import alternating_sweep, clustered, ground_truth, qps_at

TARGETS = (0.90, 0.95)
EFS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512]


def data(n, dim, queries):
    rng = np.random.default_rng(7)
    centers = rng.normal(0.0, 4.0, (100, dim)).astype(np.float32) + 2.0
    return clustered(n, dim, rng, centers), clustered(queries, dim, rng, centers)


def load(path, X):
    schema = tn.CollectionSchema("bench", vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, X.shape[1])])
    coll = tn.create_and_open(path, schema, durability_mode="manual")
    for s in range(0, len(X), 1000):
        docs = [tn.Doc(str(s + i), vectors={"v": row}) for i, row in enumerate(X[s : s + 1000])]
        assert coll.insert(docs).ok()
    return coll


def timed_build(coll, param):
    t0 = time.perf_counter()
    coll.create_index("v", param)
    return time.perf_counter() - t0


def rss_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def searcher(coll, make_param):
    def search(q, ef):
        hits = coll.query(tn.Query("v", vector=q, param=make_param(ef)), topk=10, output_fields=[],
                          include_vector=False)
        return [int(d.id) for d in hits]
    return search


def build_faiss(X):
    """(build seconds, search) for faiss IndexHNSWFlat, or None when faiss is
    missing."""
    try:
        import faiss
    except ImportError:
        print("  faiss not installed: skipped")
        return None
    faiss.omp_set_num_threads(1)
    idx = faiss.IndexHNSWFlat(X.shape[1], 32)
    idx.hnsw.efConstruction = 200
    t0 = time.perf_counter()
    idx.add(np.ascontiguousarray(X))
    build = time.perf_counter() - t0
    print(f"  faiss    HNSWFlat m=32 build {build:.2f} s (one thread)", flush=True)

    def search(q, ef):
        idx.hnsw.efSearch = max(ef, 10)
        _, labels = idx.search(q.reshape(1, -1), 10)
        return labels[0].tolist()

    return build, search


def build_vamana(X, workdir):
    """(build seconds, collection) of a Vamana graph over X."""
    coll = load(os.path.join(workdir, "vamana"), X)
    build = timed_build(coll, tn.VamanaIndexParam(metric_type=tn.MetricType.L2))
    print(f"  tesk     Vamana build, default pool: {build:.2f} s", flush=True)
    return build, coll


def build_diskann(X, Q, workdir):
    """(build seconds, collection) of a DiskANN file over X, reopened from
    disk with its page cache warm; prints the memory the opened index adds."""
    path = os.path.join(workdir, "diskann")
    coll = load(path, X)
    build = timed_build(coll, tn.DiskAnnIndexParam(metric_type=tn.MetricType.L2))
    print(f"  tesk     DiskANN build (graph + PQ + file), default pool: {build:.2f} s", flush=True)
    del coll
    coll = tn.open(path, reload=True)
    anon0, file0 = rss_kb("RssAnon"), rss_kb("RssFile")
    coll.query(tn.Query("v", vector=Q[0]), topk=10)
    anon1, file1 = rss_kb("RssAnon"), rss_kb("RssFile")
    print(f"  tesk     opened DiskANN index: +{(anon1 - anon0) / 1024:.1f} MiB anonymous (codes, ids), "
          f"+{(file1 - file0) / 1024:.1f} MiB of mapped file pages touched; "
          f"vectors are {X.nbytes / 2**20:.1f} MiB", flush=True)
    # Warm the page cache once before the sweep.
    for q in Q:
        coll.query(tn.Query("v", vector=q, param=tn.DiskAnnQueryParam(list_size=64)), topk=10)
    return build, coll


def print_results(builds, points):
    """QPS at the target recalls of the Vamana graph and the DiskANN file, and
    their ratios to faiss where it ran."""
    peer = "faiss" in points
    for name in ("vamana", "diskann"):
        for target in TARGETS:
            ours = qps_at(points[name], target)
            line = f"  {name:8s} QPS at recall {target:.2f}: {ours:.0f}" if ours else \
                f"  {name:8s} QPS at recall {target:.2f}: not reached"
            if peer and ours:
                theirs = qps_at(points["faiss"], target)
                if theirs:
                    line += f"  ratio tesk/faiss {ours / theirs:.2f}"
            print(line)
        if peer:
            print(f"  {name:8s} build time ratio tesk/faiss(one thread) {builds[name] / builds['faiss']:.2f}")


def one_core_build(args):
    tn.init(query_threads=1)
    X, _ = data(args.n, args.dim, 1)
    with tempfile.TemporaryDirectory() as workdir:
        coll = load(os.path.join(workdir, "v"), X)
        print(f"{timed_build(coll, tn.VamanaIndexParam(metric_type=tn.MetricType.L2)):.3f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--skip-one-core", action="store_true")
    ap.add_argument("--rounds", type=int, default=3, help="alternating timing rounds at each swept value")
    ap.add_argument("--one-core-build", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one_core_build:
        one_core_build(args)
        return 0

    print(f"l2: n={args.n} dim={args.dim} queries={args.queries} (Vamana R=64 L=100; "
          f"DiskANN R=100 L=50, pq chunks dim/2)", flush=True)
    if not args.skip_one_core:
        out = subprocess.run([sys.executable, __file__, "--one-core-build", "--n", str(args.n), "--dim",
                              str(args.dim)], capture_output=True, text=True, check=True)
        print(f"  tesk     Vamana build, one worker thread: {float(out.stdout.strip()):.2f} s", flush=True)

    X, Q = data(args.n, args.dim, args.queries)
    truth = ground_truth(X, Q, "l2")
    builds = {}
    with tempfile.TemporaryDirectory() as workdir:
        builds["vamana"], vam = build_vamana(X, workdir)
        builds["diskann"], dk = build_diskann(X, Q, workdir)
        sides = {
            "vamana": (searcher(vam, lambda ef: tn.VamanaQueryParam(ef_search=ef)), Q),
            "diskann": (searcher(dk, lambda size: tn.DiskAnnQueryParam(list_size=max(size, 10))), Q),
        }
        peer = build_faiss(X)
        if peer:
            builds["faiss"], search = peer
            sides["faiss"] = (search, Q)
        points = alternating_sweep(sides, truth, "ef", EFS, args.rounds, names={"diskann": "L"})
    print_results(builds, points)
    return 0


if __name__ == "__main__":
    sys.exit(main())
