#!/usr/bin/env python3
"""Crash loop: kill a busy writer at random moments and check what survives.

Each trial starts a writer process on one collection directory (a random
durability mode, checkpoint interval and number of documents files). The
writer performs random inserts, upserts, updates, deletes, deletes by filter,
flushes, index creations and column additions, renames and removals,
announcing each operation before it starts ("B") and after it was
acknowledged ("A"). The loop kills it with SIGKILL at a random moment — often
inside a checkpoint — and a fresh process then opens the directory. Every
acknowledged operation must be there with its latest values: each id stored
exactly once, the columns and the built indexes as acknowledged, equality
filters answered through the inverted index as the documents say. Nothing
else may appear except the one operation that was in flight, applied whole
or not at all (a column operation included: never a new schema with old
documents or the reverse).

    PYTHONPATH=build/python .venv/bin/python scripts/crash_loop.py --trials 20

Exits 1 on the first violation, leaving a copy of the directory behind.
"""

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DIM = 4
MAX_DOCS = 1500

# The writer: reads its state from stdin, then writes until killed.
WRITER = r"""
import json, random, sys
import tesk_native as tn

cfg = json.loads(sys.stdin.readline())
rng = random.Random(cfg["seed"])
DIM = cfg["dim"]
ids = set(cfg["ids"])
extra = list(cfg["extra"])
next_id = cfg["next_id"]

schema = tn.CollectionSchema(
    "crash",
    fields=[tn.FieldSchema("n", tn.DataType.INT64, nullable=True),
            tn.FieldSchema("title", tn.DataType.STRING, nullable=True)],
    vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, DIM)])
h = tn.create_and_open(cfg["path"], schema, option=tn.CollectionOption(segment_num=cfg["segments"]),
                       durability_mode=cfg["mode"], checkpoint_interval=cfg["interval"],
                       max_wal_ops=cfg["max_wal_ops"])
print("R", flush=True)

WORDS = ["alpha", "beta", "gamma", "\u4e2d\u6587", "\u6570\u636e\u5e93", "delta", "\u00e9t\u00e9"]


def new_doc_values():
    global next_id
    i = next_id
    next_id += 1
    return [f"d{i}", rng.randrange(1000), " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 6))),
            [rng.randrange(-64, 64) / 4 for _ in range(DIM)]]


def to_doc(values):
    i, n, title, v = values
    return tn.Doc(i, vectors={"v": v}, fields={"n": n, "title": title})


def pick(k):
    return rng.sample(sorted(ids), min(k, len(ids)))


def choose():
    r = rng.random()
    if r < 0.25 or not ids:
        # Now and then a batch large enough to be serialised in pieces and
        # written from them.
        n = rng.randrange(256, 320) if rng.random() < 0.05 else rng.randrange(1, 20)
        return {"op": "insert", "docs": [new_doc_values() for _ in range(n)]}
    if r < 0.45:
        docs = [new_doc_values() for _ in range(rng.randrange(0, 5))]
        for i in pick(rng.randrange(1, 6)):
            d = new_doc_values()
            d[0] = i
            docs.append(d)
        return {"op": "upsert", "docs": docs}
    if r < 0.60:
        return {"op": "update", "docs": [[i, {"n": rng.randrange(1000)}] for i in pick(rng.randrange(1, 6))]}
    if r < 0.72 or len(ids) > cfg["max_docs"]:
        k = rng.randrange(1, 8) if len(ids) <= cfg["max_docs"] else 200
        return {"op": "delete", "ids": pick(k)}
    if r < 0.77:
        lo = rng.randrange(1000)
        return {"op": "delete_by_filter", "lo": lo, "hi": lo + rng.randrange(1, 15)}
    if r < 0.87:
        return {"op": "flush"}
    if r < 0.93:
        return {"op": "create_index", "field": rng.choice(["n", "title", "v", "v"])}
    if len(extra) >= 12:  # keeps the schema small over long runs
        return {"op": "drop_column", "name": rng.choice(extra)}
    if r < 0.96 or not extra:
        return {"op": "add_column", "name": fresh_column_name(), "value": rng.randrange(100)}
    if r < 0.98:
        return {"op": "rename_column", "name": rng.choice(extra), "to": fresh_column_name()}
    return {"op": "drop_column", "name": rng.choice(extra)}


def fresh_column_name():
    # A name no extra column has: the writer must not ask for a failing operation.
    while True:
        name = f"e{rng.randrange(1000000)}"
        if name not in extra:
            return name


def run(op):
    kind = op["op"]
    if kind in ("insert", "upsert"):
        st = getattr(h, kind)([to_doc(d) for d in op["docs"]])
        return st.ok() or st.message
    if kind == "update":
        st = h.update([tn.Doc(i, fields=f) for i, f in op["docs"]])
        return st.ok() or st.message
    if kind == "delete":
        st = h.delete(op["ids"])
        return st.ok() or st.message
    if kind == "delete_by_filter":
        h.delete_by_filter(f"n >= {op['lo']} and n < {op['hi']}")
    elif kind == "flush":
        h.flush()
    elif kind == "create_index":
        f = op["field"]
        if f == "n":
            param = tn.InvertIndexParam()
        elif f == "title":
            param = tn.FtsIndexParam(tokenizer_name="standard")
        else:
            param = tn.HnswIndexParam(metric_type=tn.MetricType.L2, m=8, ef_construction=32)
        h.create_index(f, param)
    elif kind == "add_column":
        h.add_column(tn.FieldSchema(op["name"], tn.DataType.INT64, nullable=True), str(op["value"]))
    elif kind == "rename_column":
        h.alter_column(op["name"], op["to"])
    elif kind == "drop_column":
        h.drop_column(op["name"])
    return True


seq = 0
while True:
    op = choose()
    print("B", seq, json.dumps(op), flush=True)
    ok = run(op)
    if ok is not True:
        print("E", seq, ok, flush=True)
        sys.exit(2)
    print("A", seq, flush=True)
    seq += 1
    kind = op["op"]
    if kind in ("insert", "upsert"):
        ids.update(d[0] for d in op["docs"])
    elif kind == "delete":
        ids.difference_update(op["ids"])
    elif kind == "delete_by_filter":
        pass  # the loop's model knows; the writer only needs candidate ids
    elif kind == "add_column":
        extra.append(op["name"])
    elif kind == "rename_column":
        extra[extra.index(op["name"])] = op["to"]
    elif kind == "drop_column":
        extra.remove(op["name"])
"""

# The checker: opens the directory in a fresh process and dumps it.
CHECKER = r"""
import collections, json, sys, warnings
import tesk_native as tn
req = json.loads(sys.stdin.readline())
# A kill must never look like a lost log segment (the open warns then).
with warnings.catch_warnings():
    warnings.simplefilter("error")
    h = tn.open(req["path"])
found = h.fetch(req["ids"])
schema = h.schema
print(json.dumps({
    "count": h.count(),
    "copies": {i: c for i, c in collections.Counter(h.ids()).items() if c != 1},
    "fields": sorted(f.name for f in schema.fields),
    "indexed": sorted(c.name for c in list(schema.fields) + list(schema.vectors)
                      if c.index_param is not None),
    "docs": {i: [d.fields, d.vectors["v"] if "v" in d.vectors else None] for i, d in found.items()},
    "equal": {str(v): sorted(h.ids(f"n == {v}")) for v in req["values"]},
}))
"""


class Model:
    """What the directory must hold: documents and extra columns."""

    def __init__(self):
        self.docs = {}  # id -> [fields dict, vector]
        self.extra = []
        self.indexed = set()  # columns with a built index
        self.next_id = 0

    def copy(self):
        m = Model()
        m.docs = {i: [dict(f), list(v)] for i, (f, v) in self.docs.items()}
        m.extra = list(self.extra)
        m.indexed = set(self.indexed)
        m.next_id = self.next_id
        return m

    def apply(self, op):
        kind = op["op"]
        if kind in ("insert", "upsert"):
            for i, n, title, v in op["docs"]:
                self.docs[i] = [{"n": n, "title": title}, v]
                self.next_id = max(self.next_id, int(i[1:]) + 1)
        elif kind == "update":
            for i, fields in op["docs"]:
                if i in self.docs:
                    self.docs[i][0].update(fields)
        elif kind == "delete":
            for i in op["ids"]:
                self.docs.pop(i, None)
        elif kind == "delete_by_filter":
            lo, hi = op["lo"], op["hi"]
            for i in [i for i, (f, _) in self.docs.items()
                      if isinstance(f.get("n"), int) and lo <= f["n"] < hi]:
                del self.docs[i]
        elif kind == "create_index":
            self.indexed.add(op["field"])
        elif kind == "add_column":
            self.extra.append(op["name"])
            for f, _ in self.docs.values():
                f[op["name"]] = op["value"]
        elif kind == "rename_column":
            self.extra[self.extra.index(op["name"])] = op["to"]
            for f, _ in self.docs.values():
                if op["name"] in f:
                    f[op["to"]] = f.pop(op["name"])
        elif kind == "drop_column":
            self.extra.remove(op["name"])
            for f, _ in self.docs.values():
                f.pop(op["name"], None)

    def ids_with_n(self, value):
        return sorted(i for i, (f, _) in self.docs.items() if f.get("n") == value)

    def mismatch(self, seen):
        """None when `seen` (the checker's dump) is this model, else why not."""
        if seen["fields"] != sorted(["n", "title"] + self.extra):
            return f"columns {seen['fields']} != {sorted(['n', 'title'] + self.extra)}"
        if seen["indexed"] != sorted(self.indexed):
            return f"indexed columns {seen['indexed']} != {sorted(self.indexed)}"
        if seen["copies"]:
            return f"ids stored more than once: {dict(list(seen['copies'].items())[:5])}"
        if seen["count"] != len(self.docs):
            return f"{seen['count']} documents stored, {len(self.docs)} expected"
        for i, (fields, v) in self.docs.items():
            got = seen["docs"].get(i)
            if got is None:
                return f"document {i} lost"
            if got != [fields, v]:
                return f"document {i} is {got}, expected {[fields, v]}"
        for value, ids in seen["equal"].items():
            if ids != self.ids_with_n(int(value)):
                return f"filter n == {value} finds {ids}, expected {self.ids_with_n(int(value))}"
        return None


def parse_writer_output(out):
    """The acknowledged operations in order, the one in flight, and an error."""
    acked, begun, error = [], {}, None
    last = None
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if parts[0] == "B" and len(parts) == 3:
            try:
                begun[int(parts[1])] = json.loads(parts[2])
            except ValueError:
                continue  # a line cut by the kill: the operation never started for us
            last = int(parts[1])
        elif parts[0] == "A" and last is not None:
            # The call returned; a kill may cut the line after its "A", but
            # an acknowledgement always belongs to the operation last begun.
            acked.append(begun[last])
            last = None
        elif parts[0] == "E":
            error = line
    in_flight = begun[last] if last is not None else None
    return acked, in_flight, error


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--trials", type=int, default=20)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--max-kill-delay", type=float, default=0.8,
                    help="seconds after the writer is ready by which it is killed")
    ap.add_argument("--keep", default=None, help="where to copy a failing directory")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else int(time.time())
    rng = random.Random(seed)
    print(f"crash loop: {args.trials} trials, seed {seed}", flush=True)

    work = tempfile.mkdtemp(prefix="tesk-crash-loop-")
    path = os.path.join(work, "c")
    env = dict(os.environ)
    model = Model()
    figures = {"kills_while_opening": 0, "acked": 0, "in_flight": 0, "in_flight_applied": 0,
               "by_op": {}, "in_flight_by_op": {}, "fresh_temp_files": 0, "commit_pending": 0}
    started = time.time()
    try:
        for trial in range(args.trials):
            cfg = {
                "path": path,
                "seed": rng.randrange(1 << 30),
                "dim": DIM,
                "ids": sorted(model.docs),
                "extra": model.extra,
                "next_id": model.next_id,
                "mode": rng.choice(["always", "interval", "manual"]),
                "segments": rng.choice([0, 0, 2, 3, 4]),
                "interval": rng.choice([1, 2, 5, 20, 100]),
                "max_wal_ops": rng.choice([None, None, 3, 10]),
                "max_docs": MAX_DOCS,
            }
            trial_start = time.time()
            p = subprocess.Popen([sys.executable, "-c", WRITER], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
            p.stdin.write(json.dumps(cfg) + "\n")
            p.stdin.flush()
            # Most kills land in the writes; one in ten while the writer is
            # still starting (loading the directory, repairing the log tail).
            first = ""
            if rng.random() < 0.1:
                time.sleep(rng.uniform(0.0, 0.3))
                figures["kills_while_opening"] += 1
            else:
                first = p.stdout.readline()
                time.sleep(rng.uniform(0.0, args.max_kill_delay))
            p.kill()
            # Through the same buffered reader: readline() may have read ahead.
            out = first + p.stdout.read()
            err = p.stderr.read()
            p.wait()
            acked, in_flight, error = parse_writer_output(out)
            if error or (p.returncode != -signal.SIGKILL):
                print(f"trial {trial}: the writer failed ({p.returncode}): {error or err[-2000:]}")
                return fail(path, args.keep)
            # Where in a checkpoint the kill landed: temporary files written
            # by this writer (a snapshot being prepared), or a commit record
            # still pending (killed between the commit point and its
            # clean-up).
            names = os.listdir(path) if os.path.isdir(path) else []
            if "snapshot-commit.json" in names:
                figures["commit_pending"] += 1
            elif any(n.endswith(".tmp") and
                     os.stat(os.path.join(path, n)).st_mtime >= trial_start for n in names):
                figures["fresh_temp_files"] += 1
            for op in acked:
                model.apply(op)
                figures["by_op"][op["op"]] = figures["by_op"].get(op["op"], 0) + 1
            figures["acked"] += len(acked)

            with_flight = None
            ids = set(model.docs)
            if in_flight is not None:
                figures["in_flight"] += 1
                k = in_flight["op"]
                figures["in_flight_by_op"][k] = figures["in_flight_by_op"].get(k, 0) + 1
                with_flight = model.copy()
                with_flight.apply(in_flight)
                ids |= set(with_flight.docs)
                if in_flight["op"] in ("insert", "upsert"):
                    ids |= {d[0] for d in in_flight["docs"]}
            # Equality filters go through the inverted index once "n" has one:
            # a few values the documents hold, and one they may have held.
            values = sorted({f.get("n") for f, _ in model.docs.values()
                             if isinstance(f.get("n"), int)})
            values = rng.sample(values, min(5, len(values))) + [rng.randrange(1000)]
            check = subprocess.run([sys.executable, "-c", CHECKER],
                                   input=json.dumps({"path": path, "ids": sorted(ids),
                                                     "values": values}) + "\n",
                                   capture_output=True, text=True, env=env)
            if check.returncode != 0:
                print(f"trial {trial}: the directory does not open: {check.stderr[-2000:]}")
                return fail(path, args.keep)
            seen = json.loads(check.stdout)
            why = model.mismatch(seen)
            if why is not None and with_flight is not None:
                why_flight = with_flight.mismatch(seen)
                if why_flight is None:
                    why = None
                    model = with_flight
                    figures["in_flight_applied"] += 1
                else:
                    why = f"{why}; with the operation in flight applied: {why_flight}"
            if why is not None:
                print(f"trial {trial}: {why} (in flight: {in_flight and in_flight['op']}, "
                      f"mode {cfg['mode']}, segments {cfg['segments']})")
                return fail(path, args.keep)
            if (trial + 1) % 50 == 0:
                print(f"  {trial + 1} trials, {len(model.docs)} documents, "
                      f"{figures['acked']} acknowledged operations", flush=True)
    finally:
        pass
    elapsed = time.time() - started
    print(f"crash loop passed: {args.trials} trials in {elapsed:.0f} s, "
          f"{figures['acked']} acknowledged operations checked "
          f"({', '.join(f'{k} {v}' for k, v in sorted(figures['by_op'].items()))}), "
          f"{figures['in_flight']} kills with an operation in flight "
          f"({', '.join(f'{k} {v}' for k, v in sorted(figures['in_flight_by_op'].items()))}; "
          f"{figures['in_flight_applied']} of them found applied), "
          f"{figures['kills_while_opening']} kills timed from the start, not from ready, "
          f"kills inside a checkpoint: {figures['fresh_temp_files']} while its files were "
          f"written, {figures['commit_pending']} after its commit point, "
          f"{len(model.docs)} documents at the end")
    shutil.rmtree(work, ignore_errors=True)
    return 0


def fail(path, keep):
    dest = keep or (path + "-failed")
    if keep:
        shutil.copytree(path, dest, dirs_exist_ok=True)
    print(f"directory left at {path if not keep else dest}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
