"""Ingest throughput against the physical floor of the same log writes.

Inserts documents (128-d vectors, three scalar fields) in batches of 1, 100
and 1,000 in "always" and "interval" mode, then replays the exact bytes of the
log segment that run produced with plain Python file I/O: one os.write and one
sync (fsync for "always", fdatasync for "interval") per record. That replay is
the floor any durable log must pay; the ratio is our time over it.

    PYTHONPATH=build/python .venv/bin/python bench/ingest.py [--docs 100000]
"""

import argparse
import os
import shutil
import tempfile
import time

import numpy as np

import tesk_native as tn


def make_docs(n, dim, rng):
    vecs = rng.standard_normal((n, dim), dtype=np.float32)
    return [
        tn.Doc(f"doc-{i}", vectors={"v": vecs[i]},
               fields={"title": f"title {i}", "year": 1990 + i % 35, "score": float(i % 100) / 7})
        for i in range(n)
    ]


def schema(dim):
    return tn.CollectionSchema(
        "bench",
        fields=[tn.FieldSchema("title", tn.DataType.STRING), tn.FieldSchema("year", tn.DataType.INT64),
                tn.FieldSchema("score", tn.DataType.DOUBLE)],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, dim)],
    )


def floor_replay(segment, mode, workdir):
    with open(segment, "rb") as f:
        lines = f.read().splitlines(keepends=True)
    target = os.path.join(workdir, "floor.jsonl")
    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o666)
    sync = os.fsync if mode == "always" else os.fdatasync
    t0 = time.perf_counter()
    for line in lines:
        os.write(fd, line)
        sync(fd)
    elapsed = time.perf_counter() - t0
    os.close(fd)
    return elapsed, len(lines)


def run(docs, batch, mode, dim, root):
    path = os.path.join(root, f"c-{mode}-{batch}")
    # No checkpoint during the run: the log holds every record for the floor.
    h = tn.create_and_open(path, schema(dim), durability_mode=mode, checkpoint_interval=10**12)
    t0 = time.perf_counter()
    for i in range(0, len(docs), batch):
        st = h.insert(docs[i:i + batch])
        assert st.ok(), st.message
    ours = time.perf_counter() - t0
    segment = os.path.join(path, "wal-00000000000000000001.jsonl")
    floor, records = floor_replay(segment, mode, root)
    size = os.path.getsize(segment)
    del h
    tn.destroy(path)
    return ours, floor, records, size


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--single-docs", type=int, default=3_000,
                    help="documents for batch size 1 (one sync per document)")
    ap.add_argument("--dim", type=int, default=128)
    args = ap.parse_args()
    rng = np.random.default_rng(7)
    docs = make_docs(args.docs, args.dim, rng)
    root = tempfile.mkdtemp(prefix="tesk-ingest-")
    print(f"{'mode':9} {'batch':>6} {'docs':>7} {'docs/s':>10} {'log MB':>7} {'ours s':>8} {'floor s':>8} {'ratio':>6}")
    try:
        for mode in ("always", "interval"):
            for batch in (1, 100, 1000):
                n = args.single_docs if batch == 1 else args.docs
                ours, floor, records, size = run(docs[:n], batch, mode, args.dim, root)
                print(f"{mode:9} {batch:>6} {n:>7} {n / ours:>10.0f} {size / 1e6:>7.1f} "
                      f"{ours:>8.3f} {floor:>8.3f} {ours / floor:>6.2f}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
