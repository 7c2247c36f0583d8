"""Resident memory per document against the raw size of the data.

    PYTHONPATH=build/python .venv/bin/python bench/memory.py [--n 1000000] [--dim 128]

Inserts n documents, each with a dim-dimensional float32 vector (numpy rows)
and three scalar fields (a short string, an integer and a float), in batches
of --batch, into a collection opened with durability_mode="manual" and no
log size threshold, so no checkpoint runs while loading. Prints the resident
set size (VmRSS) growth per document next to the raw payload per document:
id bytes + 4 * dim vector bytes + the field values (string bytes, 8 for the
integer, 8 for the float).

Batches are generated one at a time from a seeded generator, so the input
matrix never sits in memory as a whole; the peak of one batch's Python
objects is released before the final reading.
"""

import argparse
import gc
import os
import sys
import tempfile

import numpy as np

import tesk_native as tn


def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS line")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--batch", type=int, default=1_000)
    args = ap.parse_args()

    schema = tn.CollectionSchema(
        "mem",
        fields=[
            tn.FieldSchema("cat", tn.DataType.STRING),
            tn.FieldSchema("n", tn.DataType.INT64),
            tn.FieldSchema("x", tn.DataType.DOUBLE),
        ],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, args.dim)],
    )
    rng = np.random.default_rng(11)
    cats = [f"cat{i}" for i in range(16)]

    with tempfile.TemporaryDirectory() as tmp:
        coll = tn.create_and_open(os.path.join(tmp, "c"), schema, durability_mode="manual")
        # One batch first, so allocator arenas, the log file and the module's
        # lazily built state exist before the baseline is read.
        payload = 0
        n_done = 0

        def insert_batch(start, count):
            nonlocal payload
            X = rng.standard_normal((count, args.dim), dtype=np.float32)
            docs = []
            for i in range(count):
                k = start + i
                id_ = f"id{k:08d}"
                cat = cats[k % 16]
                docs.append(
                    tn.Doc(id_, vectors={"v": X[i]}, fields={"cat": cat, "n": k, "x": k * 0.5})
                )
                payload += len(id_) + 4 * args.dim + len(cat) + 8 + 8
            st = coll.insert(docs)
            assert st.ok(), st

        warm = min(args.batch, args.n)
        insert_batch(0, warm)
        n_done = warm
        gc.collect()
        payload_warm = payload
        before = rss_bytes()
        while n_done < args.n:
            count = min(args.batch, args.n - n_done)
            insert_batch(n_done, count)
            n_done += count
        gc.collect()
        after = rss_bytes()
        measured = n_done - warm
        assert coll.stats.doc_count == n_done

        per_doc = (after - before) / max(measured, 1)
        raw = (payload - payload_warm) / max(measured, 1)
        print(f"documents: {n_done} ({args.dim}-d float32 + 3 scalar fields), batches of {args.batch}")
        print(f"RSS before: {before / 2**20:.1f} MiB, after: {after / 2**20:.1f} MiB")
        print(f"resident bytes/doc: {per_doc:.0f}   raw payload bytes/doc: {raw:.0f}   "
              f"ratio: {per_doc / raw:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
