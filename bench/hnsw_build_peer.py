"""HNSW build time against hnswlib on the same data, one thread each.

    .venv/bin/python bench/hnsw_build_peer.py [--n 100000] [--dim 128] [--m 16]

Generates n clustered float32 vectors (Gaussian clusters around 100 centres),
writes them to a temporary raw file, and for L2 and cosine times
  - ours: build/bench/tesk_hnsw_build_bench on that file (the whole graph
    build including the seed choice; configure with -DTESK_BUILD_BENCH=ON);
  - hnswlib: Index.add_items with M=m, ef_construction=200, one thread.
Prints both times and the ratio ours / hnswlib, and a linear projection of
our build time to 1M vectors from the measured rate (the seed choice grows
faster than linearly; its share is printed separately).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def clustered(n, dim, seed=1234):
    rng = np.random.default_rng(seed)
    centres = 3.0 * rng.standard_normal((100, dim), dtype=np.float32)
    pick = rng.integers(0, 100, size=n)
    return (centres[pick] + rng.standard_normal((n, dim), dtype=np.float32)).astype(np.float32)


def ours(binary, path, n, dim, m, metric):
    out = subprocess.run([binary, str(n), str(dim), str(m), metric, path],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def peer(data, m, metric):
    import hnswlib
    n, dim = data.shape
    index = hnswlib.Index(space=metric, dim=dim)
    index.init_index(max_elements=n, M=m, ef_construction=200, random_seed=100)
    index.set_num_threads(1)
    t0 = time.perf_counter()
    index.add_items(data, np.arange(n), num_threads=1)
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--m", type=int, default=16)
    ap.add_argument("--binary", default=os.path.join(ROOT, "build/bench/tesk_hnsw_build_bench"))
    args = ap.parse_args()
    data = clustered(args.n, args.dim)
    with tempfile.NamedTemporaryFile(suffix=".f32", delete=False) as f:
        f.write(data.tobytes())
        path = f.name
    try:
        for metric in ("l2", "cosine"):
            r = ours(args.binary, path, args.n, args.dim, args.m, metric)
            p = peer(data, args.m, metric)
            per_node = (r["build_s"] - r["seeds_s"]) / args.n
            print(f"{metric:6s} n={args.n} dim={args.dim} m={args.m}: ours {r['build_s']:.2f} s "
                  f"(seeds {r['seeds_s']:.2f} s), hnswlib {p:.2f} s, "
                  f"ratio {r['build_s'] / p:.2f}; "
                  f"1M projection (insertion part, linear) {per_node * 1e6:.0f} s")
            sys.stdout.flush()
    finally:
        os.unlink(path)


if __name__ == "__main__":
    main()
