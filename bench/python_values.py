"""Doc as a Python value, and the cost of progress reporting.

Prints ratios (ours / peer) measured in the same run; absolute times on a
shared machine are noise. Rounds are interleaved and the best of each kept.

- vector_array(name) against np.asarray(doc.vector(name), float32), the way
  to get a numpy array without it;
- pickle.dumps/loads of Docs against the same content as plain dicts
  (to_dict());
- an HNSW build with a progress listener (the tesk_native logger at INFO,
  a handler that drops the records) against the same build without one.

    PYTHONPATH=build/python .venv/bin/python bench/python_values.py [--n N] [--dim D]
"""
import argparse
import logging
import pickle
import tempfile
import time

import numpy as np

import tesk_native as tn


def interleaved(contenders, rounds):
    best_of = {name: float("inf") for name in contenders}
    for _ in range(rounds):
        for name, fn in contenders.items():
            t0 = time.perf_counter()
            fn()
            best_of[name] = min(best_of[name], time.perf_counter() - t0)
    return best_of


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=20_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--build-n", type=int, default=5_000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()

    rng = np.random.default_rng(0)
    matrix = rng.standard_normal((args.n, args.dim)).astype(np.float32)
    docs = [tn.Doc(f"d{i}", vectors={"v": row}, fields={"i": i, "t": "x" * 16})
            for i, row in enumerate(matrix)]

    t = interleaved({
        "vector_array": lambda: [d.vector_array("v") for d in docs],
        "np.asarray(vector)": lambda: [np.asarray(d.vector("v"), dtype=np.float32) for d in docs],
    }, args.rounds)
    print(f"vector_array / np.asarray(vector()): {t['vector_array'] / t['np.asarray(vector)']:.2f}"
          f"  ({args.n} docs x {args.dim} dims)")

    dicts = [d.to_dict() for d in docs]
    t = interleaved({
        "docs": lambda: pickle.loads(pickle.dumps(docs, protocol=pickle.HIGHEST_PROTOCOL)),
        "dicts": lambda: pickle.loads(pickle.dumps(dicts, protocol=pickle.HIGHEST_PROTOCOL)),
    }, args.rounds)
    print(f"pickle round trip, Doc / to_dict(): {t['docs'] / t['dicts']:.2f}")

    root = tempfile.mkdtemp(prefix="tesk-bench-")
    schema = tn.CollectionSchema(
        "c", vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, args.dim)])
    coll = tn.create_and_open(f"{root}/c", schema, durability_mode="manual")
    assert coll.insert(docs[: args.build_n]).ok()
    logger = logging.getLogger("tesk_native")
    logger.addHandler(logging.NullHandler())
    logger.propagate = False

    def build(level):
        logger.setLevel(level)
        coll.create_index("v", tn.HnswIndexParam(metric_type=tn.MetricType.L2, m=16,
                                                 ef_construction=100))

    t = interleaved({
        "listening": lambda: build(logging.INFO),
        "silent": lambda: build(logging.WARNING),
    }, 3)
    print(f"HNSW build of {args.build_n}, progress listener / none: "
          f"{t['listening'] / t['silent']:.3f}")
    coll.destroy()


if __name__ == "__main__":
    main()
