"""Doc construction from numpy rows (buffer protocol) vs from Python lists.

Builds 100k Docs of 128 dims each way in the same run and prints the ratios
(ours / peer); absolute times on a shared machine are noise. Rounds of the
contenders are interleaved and the best round of each is kept, so that load
from other processes hits all of them alike. Only construction is timed (the
Docs are freed after the clock stops).

    PYTHONPATH=build/python .venv/bin/python bench/convert.py [--n N] [--dim D] [--rounds R]
"""
import argparse
import gc
import time

import numpy as np

import tesk_native as tn


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    elapsed = time.perf_counter() - t0
    del out
    return elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()

    rng = np.random.default_rng(0)
    matrix = rng.standard_normal((args.n, args.dim)).astype(np.float32)
    rows = list(matrix)  # numpy float32 row views
    lists = matrix.tolist()  # Python lists of Python floats
    ids = [f"doc-{i}" for i in range(args.n)]
    Doc = tn.Doc

    contenders = {
        "numpy float32 rows (buffer path)": lambda: [
            Doc(i, vectors={"v": r}) for i, r in zip(ids, rows)],
        "Python lists (element path)": lambda: [
            Doc(i, vectors={"v": r}) for i, r in zip(ids, lists)],
        "rows via row.tolist() per doc": lambda: [
            Doc(i, vectors={"v": r.tolist()}) for i, r in zip(ids, rows)],
        "Doc without vector (call overhead)": lambda: [
            Doc(i, vectors={}) for i in ids],
    }

    # Same stored values both ways.
    sample = 123 % args.n
    assert Doc("x", vectors={"v": rows[sample]}).vector("v") == lists[sample]

    best = {name: float("inf") for name in contenders}
    gc.disable()
    try:
        for _ in range(args.rounds):
            for name, fn in contenders.items():
                best[name] = min(best[name], timed(fn))
    finally:
        gc.enable()

    t_rows, t_lists, t_tolist, t_base = best.values()
    print(f"{args.n} docs x {args.dim} dims, best of {args.rounds} interleaved rounds")
    for name, t in best.items():
        print(f"  {name:<36} {t:8.3f} s")
    print(f"ratio numpy rows / Python lists        = {t_rows / t_lists:.3f}")
    print(f"ratio numpy rows / row.tolist()        = {t_rows / t_tolist:.3f}")
    vec_rows = max(t_rows - t_base, 1e-9)
    vec_lists = max(t_lists - t_base, 1e-9)
    print(f"vector conversion only, rows / lists   = {vec_rows / vec_lists:.3f}")


if __name__ == "__main__":
    main()
