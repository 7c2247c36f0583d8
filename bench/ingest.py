"""Ingest throughput against sqlite3 and the physical floor of the same log writes.

Writes documents (128-d float32 vectors, three scalar fields) in batches of 1,
100 and 1,000, one collection per run, and runs the peers on the same data in
the same process:

- tesk `insert` of `Doc` objects (built before the clock starts);
- tesk `insert_columns` of the same data as numpy arrays and lists, when the
  build has it;
- sqlite3 of the standard library: WAL journal, `synchronous=FULL`, one
  transaction per batch, vectors as BLOBs, ids as the TEXT PRIMARY KEY
  (a collection keeps an id index too); rows built before the clock starts;
- the floor: the exact bytes of the log segment tesk wrote, replayed with one
  os.write and one sync per record (fsync for "always", fdatasync for
  "interval"): what any durable log must pay.

Each figure is the best of --repeat runs. Ratios are throughput ours / peer:
above 1 means faster than the peer; the "cpu" ratios compare the process CPU
time (all threads, user and system) each side spent, which a machine shared
with other work disturbs less than wall time.

    PYTHONPATH=build/python .venv/bin/python bench/ingest.py [--docs 20000] [--dir /dev/shm]
"""

import os

# numpy's BLAS threads are never used here but would spin on the cores the
# peers run on; one thread keeps the machine to the two sides measured.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import shutil  # noqa: E402
import sqlite3  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import tesk_native as tn  # noqa: E402

FIELDS = ("title", "year", "score")


def make_data(n, dim, rng):
    vecs = rng.standard_normal((n, dim), dtype=np.float32)
    ids = [f"doc-{i}" for i in range(n)]
    fields = {
        "title": [f"title {i}" for i in range(n)],
        "year": [1990 + i % 35 for i in range(n)],
        "score": [float(i % 100) / 7 for i in range(n)],
    }
    return ids, vecs, fields


def make_docs(ids, vecs, fields):
    return [
        tn.Doc(ids[i], vectors={"v": vecs[i]}, fields={k: fields[k][i] for k in FIELDS})
        for i in range(len(ids))
    ]


def schema(dim):
    return tn.CollectionSchema(
        "bench",
        fields=[tn.FieldSchema("title", tn.DataType.STRING),
                tn.FieldSchema("year", tn.DataType.INT64),
                tn.FieldSchema("score", tn.DataType.DOUBLE)],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, dim)],
    )


def open_collection(root, name, mode, dim):
    path = os.path.join(root, name)
    # No checkpoint during the run: the log holds every record for the floor.
    return path, tn.create_and_open(path, schema(dim), durability_mode=mode,
                                    checkpoint_interval=10**12)


def run_docs(docs, batch, mode, dim, root):
    path, h = open_collection(root, f"docs-{mode}-{batch}", mode, dim)
    t0, c0 = time.perf_counter(), time.process_time()
    for i in range(0, len(docs), batch):
        st = h.insert(docs[i:i + batch])
        assert st.ok(), st.message
    elapsed = (time.perf_counter() - t0, time.process_time() - c0)
    segment = os.path.join(path, "wal-00000000000000000001.jsonl")
    with open(segment, "rb") as f:
        log = f.read()
    del h
    tn.destroy(path)
    return elapsed, log


def run_columns(data, n, batch, mode, dim, root):
    ids, vecs, fields = data
    path, h = open_collection(root, f"cols-{mode}-{batch}", mode, dim)
    # Slices of the inputs are made outside the clock, as the Doc objects are.
    chunks = [(ids[i:i + batch], vecs[i:i + batch], {k: fields[k][i:i + batch] for k in FIELDS})
              for i in range(0, n, batch)]
    t0, c0 = time.perf_counter(), time.process_time()
    for cid, cvec, cfields in chunks:
        st = h.insert_columns(cid, vectors={"v": cvec}, fields=cfields)
        assert st.ok(), st.message
    elapsed = (time.perf_counter() - t0, time.process_time() - c0)
    segment = os.path.join(path, "wal-00000000000000000001.jsonl")
    with open(segment, "rb") as f:
        log = f.read()
    del h
    tn.destroy(path)
    return elapsed, log


def run_sqlite(rows, batch, root):
    path = os.path.join(root, "peer.sqlite")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    con.execute("CREATE TABLE docs (id TEXT PRIMARY KEY, v BLOB, title TEXT, year INTEGER, "
                "score REAL)")
    t0, c0 = time.perf_counter(), time.process_time()
    for i in range(0, len(rows), batch):
        con.execute("BEGIN")
        con.executemany("INSERT INTO docs VALUES (?, ?, ?, ?, ?)", rows[i:i + batch])
        con.execute("COMMIT")
    elapsed = (time.perf_counter() - t0, time.process_time() - c0)
    con.close()
    return elapsed


def floor_replay(log, mode, root):
    lines = log.splitlines(keepends=True)
    target = os.path.join(root, "floor.jsonl")
    if os.path.exists(target):
        os.remove(target)
    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o666)
    sync = os.fsync if mode == "always" else os.fdatasync
    t0 = time.perf_counter()
    for line in lines:
        os.write(fd, line)
        sync(fd)
    elapsed = time.perf_counter() - t0
    os.close(fd)
    return elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=20_000)
    ap.add_argument("--single-docs", type=int, default=2_000,
                    help="documents for batch size 1 (one sync per document)")
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--modes", default="always")
    ap.add_argument("--batches", default="1,100,1000")
    ap.add_argument("--dir", default=None,
                    help="where the collections go (default: a temporary directory); on a "
                         "tmpfs such as /dev/shm syncs cost nothing and the CPU path shows")
    args = ap.parse_args()
    rng = np.random.default_rng(7)
    data = make_data(args.docs, args.dim, rng)
    ids, vecs, fields = data
    docs = make_docs(*data)
    rows = [(ids[i], vecs[i].tobytes(), fields["title"][i], fields["year"][i], fields["score"][i])
            for i in range(args.docs)]
    has_columns = hasattr(tn.Collection, "insert_columns")
    root = tempfile.mkdtemp(prefix="tesk-ingest-", dir=args.dir)
    inf = (float("inf"), float("inf"))
    best = lambda a, b: (min(a[0], b[0]), min(a[1], b[1]))  # noqa: E731
    print(f"{'mode':8} {'batch':>5} {'docs':>6} {'insert/s':>9} {'columns/s':>9} "
          f"{'sqlite/s':>9} {'floor/s':>9} {'ins/sql':>7} {'col/sql':>7} {'ins/floor':>9} "
          f"{'cpu ins/sql':>11} {'cpu col/sql':>11}")
    try:
        for mode in args.modes.split(","):
            for batch in (int(b) for b in args.batches.split(",")):
                n = args.single_docs if batch == 1 else args.docs
                t_docs = t_cols = t_sql = inf
                t_floor = float("inf")
                log = b""
                for _ in range(args.repeat):
                    t, log = run_docs(docs[:n], batch, mode, args.dim, root)
                    t_docs = best(t_docs, t)
                    if has_columns:
                        t, col_log = run_columns(data, n, batch, mode, args.dim, root)
                        assert col_log == log, "insert_columns wrote other log bytes than insert"
                        t_cols = best(t_cols, t)
                    if mode == "always":
                        t_sql = best(t_sql, run_sqlite(rows[:n], batch, root))
                    t_floor = min(t_floor, floor_replay(log, mode, root))

                def rate(t):
                    return f"{n / t[0]:>9.0f}" if t[0] < float("inf") else f"{'-':>9}"

                def ratio(ours, peer, i, width):
                    if ours[i] == float("inf") or peer[i] == float("inf"):
                        return f"{'-':>{width}}"
                    return f"{peer[i] / ours[i]:>{width}.2f}"

                print(f"{mode:8} {batch:>5} {n:>6} {rate(t_docs)} {rate(t_cols)} {rate(t_sql)} "
                      f"{n / t_floor:>9.0f} {ratio(t_docs, t_sql, 0, 7)} "
                      f"{ratio(t_cols, t_sql, 0, 7)} {t_floor / t_docs[0]:>9.2f} "
                      f"{ratio(t_docs, t_sql, 1, 11)} {ratio(t_cols, t_sql, 1, 11)}", flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
