"""Doc construction from numpy rows (buffer protocol) vs from Python lists.

Builds 100k Docs of 128 dims each way in the same run and prints the ratios
(ours / peer); absolute times on a shared machine are noise.

    PYTHONPATH=build/python .venv/bin/python bench/convert.py [--n N] [--dim D] [--repeat R]
"""
import argparse
import time

import numpy as np

import tesk_native as tn


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    rng = np.random.default_rng(0)
    matrix = rng.standard_normal((args.n, args.dim)).astype(np.float32)
    rows = list(matrix)  # numpy float32 row views
    lists = matrix.tolist()  # Python lists of Python floats
    ids = [f"doc-{i}" for i in range(args.n)]
    Doc = tn.Doc

    def from_rows():
        return [Doc(i, vectors={"v": r}) for i, r in zip(ids, rows)]

    def from_lists():
        return [Doc(i, vectors={"v": r}) for i, r in zip(ids, lists)]

    def from_rows_tolist():
        return [Doc(i, vectors={"v": r.tolist()}) for i, r in zip(ids, rows)]

    def no_vector():
        return [Doc(i, vectors={}) for i in ids]

    # Same stored values both ways.
    assert from_rows()[123].vector("v") == from_lists()[123].vector("v")

    t_rows = best_of(args.repeat, from_rows)
    t_lists = best_of(args.repeat, from_lists)
    t_tolist = best_of(args.repeat, from_rows_tolist)
    t_base = best_of(args.repeat, no_vector)

    print(f"{args.n} docs x {args.dim} dims, best of {args.repeat}")
    print(f"  numpy float32 rows (buffer path)   {t_rows:8.3f} s")
    print(f"  Python lists (element path)        {t_lists:8.3f} s")
    print(f"  rows via row.tolist() per doc      {t_tolist:8.3f} s")
    print(f"  Doc without vector (call overhead) {t_base:8.3f} s")
    print(f"ratio numpy rows / Python lists        = {t_rows / t_lists:.3f}")
    print(f"ratio numpy rows / row.tolist()        = {t_rows / t_tolist:.3f}")
    vec_rows = max(t_rows - t_base, 1e-9)
    vec_lists = max(t_lists - t_base, 1e-9)
    print(f"vector conversion only, rows / lists   = {vec_rows / vec_lists:.3f}")


if __name__ == "__main__":
    main()
