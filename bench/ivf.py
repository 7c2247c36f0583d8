"""IVF build time and queries per second at a given recall, against faiss IndexIVFFlat.

    PYTHONPATH=build/python .venv/bin/python bench/ivf.py [--n 100000] [--dim 128] [--queries 1000]
        [--n-list 316] [--n-iters 10] [--build-only]

Peer (benchmark only, never imported by the module): `pip install faiss-cpu`
into the venv; when it is missing only tesk's own figures are printed.

Data: n clustered float32 vectors (a Gaussian mixture of 100 clusters) and
`queries` vectors drawn the same way; exact top-10 ground truth by numpy
(L2). Both sides use n_list lists and n_iters k-means rounds on one thread;
faiss trains on every vector (no sampling), as tesk does. Queries go one per
call: `Collection.query` with `IVFQueryParam(nprobe=p)` for tesk, `search` of
one vector with `nprobe = p` for faiss. nprobe is swept, the two sides
timed in alternating rounds (`--rounds`, median) so that both see the same
machine load; the queries per
second at recall@10 = 0.9 and 0.95 are interpolated between the sweep
points around each target. Figures quoted are ratios tesk / faiss.

With BENCH_CLOCK=cpu both the builds and the sweeps are timed in process
CPU time (every thread of the process counted), which holds on a shared
machine; tesk's build then leaves out its closing checkpoint's waits on the
disk. The documents are flushed before tesk's build is timed, so the build's
checkpoint writes the index (schema) alone, not the 100,000 documents.

`--build-only` times the two builds and skips the queries. Builds and sweeps
both alternate between the two sides (`--rounds`, medians), so that both see
the same machine load.
"""

import argparse
import os

# Peers' BLAS held to one thread, like everything else here.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")
import statistics
import sys
import tempfile

import numpy as np

import tesk_native as tn
from ann_common import alternating_sweep, clock, clustered, ground_truth, qps_at

TARGETS = (0.9, 0.95)
NPROBES = [1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64]


def setup_tesk(X, args, workdir):
    """A collection holding X; returns (build, search): build() times one
    index build (a repeated build replaces the index)."""
    # The build runs its k-means on the global pool; one worker keeps the
    # comparison with a one-thread peer fair.
    tn.init(query_threads=1)
    schema = tn.CollectionSchema("bench", vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, X.shape[1])])
    coll = tn.create_and_open(os.path.join(workdir, "tesk-ivf"), schema, durability_mode="manual")
    for s in range(0, len(X), 1000):
        docs = [tn.Doc(str(s + i), vectors={"v": row}) for i, row in enumerate(X[s : s + 1000])]
        assert coll.insert(docs).ok()
    # The inserted documents are made durable before any build is timed: the
    # build's closing checkpoint would otherwise also write them for the
    # first time, which is the insert's cost, not the index's.
    coll.flush()

    def build():
        t0 = clock()
        coll.create_index(
            "v", tn.IVFIndexParam(metric_type=tn.MetricType.L2, n_list=args.n_list, n_iters=args.n_iters)
        )
        return clock() - t0

    def search(q, p):
        hits = coll.query(
            tn.Query("v", vector=q, param=tn.IVFQueryParam(nprobe=p)),
            topk=10,
            output_fields=[],
            include_vector=False,
        )
        return [int(d.id) for d in hits]

    return build, search


def setup_faiss(X, args):
    """(build, search) for faiss IndexIVFFlat, or None when faiss is missing."""
    try:
        import faiss
    except ImportError:
        print("  faiss not installed: skipped")
        return None
    faiss.omp_set_num_threads(1)
    dim = X.shape[1]
    data = np.ascontiguousarray(X, dtype=np.float32)
    holder = {}

    def build():
        quantizer = faiss.IndexFlatL2(dim)
        idx = faiss.IndexIVFFlat(quantizer, dim, args.n_list, faiss.METRIC_L2)
        idx.cp.niter = args.n_iters
        idx.cp.max_points_per_centroid = len(X)  # train on every vector, as tesk does
        t0 = clock()
        idx.train(data)
        idx.add(data)
        elapsed = clock() - t0
        holder["index"], holder["quantizer"] = idx, quantizer
        return elapsed

    def search(q, p):
        idx = holder["index"]
        idx.nprobe = p
        _, labels = idx.search(q.reshape(1, -1), 10)
        return labels[0].tolist()

    return build, search


def nprobe_sweep(sides, truth, rounds):
    """The alternating nprobe sweep of the given sides (label -> (search,
    queries)); returns label -> [(recall, qps)]."""
    return alternating_sweep(sides, truth, "nprobe", NPROBES, rounds, label_width=6)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--n-list", type=int, default=316)
    ap.add_argument("--n-iters", type=int, default=10)
    ap.add_argument("--build-only", action="store_true")
    ap.add_argument("--rounds", type=int, default=3, help="alternating timing rounds of each build and nprobe")
    args = ap.parse_args()

    rng = np.random.default_rng(7)
    centers = rng.normal(0.0, 4.0, (100, args.dim)).astype(np.float32) + 2.0
    X = clustered(args.n, args.dim, rng, centers)
    Q = clustered(args.queries, args.dim, rng, centers)
    truth = None if args.build_only else ground_truth(X, Q)
    print(f"l2: n={args.n} dim={args.dim} queries={args.queries} n_list={args.n_list} "
          f"n_iters={args.n_iters}", flush=True)
    with tempfile.TemporaryDirectory() as workdir:
        ours_build, ours_search = setup_tesk(X, args, workdir)
        peer = setup_faiss(X, args)
        # Builds alternate too, so both see the same load; medians count.
        times = {"tesk": [], "faiss": []}
        for _ in range(args.rounds):
            times["tesk"].append(ours_build())
            if peer:
                times["faiss"].append(peer[0]())
        builds = {k: statistics.median(v) for k, v in times.items() if v}
        for k, v in builds.items():
            print(f"  {k:6s} build {v:.2f} s (median of {args.rounds})", flush=True)
        if peer is None:
            if not args.build_only:
                nprobe_sweep({"tesk": (ours_search, Q)}, truth, args.rounds)
            return 0
        line = f"  ratio tesk/faiss: build time {builds['tesk'] / builds['faiss']:.2f}"
        if not args.build_only:
            points = nprobe_sweep({"tesk": (ours_search, Q), "faiss": (peer[1], Q)}, truth, args.rounds)
            for target in TARGETS:
                a, b = qps_at(points["tesk"], target), qps_at(points["faiss"], target)
                line += f", QPS at recall {target} " + (f"{a / b:.2f}" if a and b else "n/a (target not reached)")
    print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
