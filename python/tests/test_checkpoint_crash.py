"""Checkpoints that copy unchanged documents from the previous snapshot files
lose nothing when the process is killed in the middle of one."""

import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import tesk_native as tn

# A collection large enough that checkpoints take a while, then a stream of
# small writes (updates in the middle of the files, inserts, deletes) with a
# checkpoint every third write. Each acknowledged write is printed.
WRITER = textwrap.dedent(
    """
    import sys, numpy as np, tesk_native as tn
    path, seg, start = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    schema = tn.CollectionSchema("c", fields=[tn.FieldSchema("n", tn.DataType.INT64)],
                                 vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 32)])
    h = tn.create_and_open(path, schema, option=tn.CollectionOption(segment_num=seg),
                           checkpoint_interval=3)
    if h.count() == 0:
        n = 4000
        vecs = np.random.default_rng(1).standard_normal((n, 32), dtype=np.float32)
        assert h.insert_columns([f"base{i}" for i in range(n)], vectors={"v": vecs},
                                fields={"n": list(range(n))}).ok()
        h.flush()
        print("ready", flush=True)
    i = start
    while True:
        target = f"base{(i * 7919) % 4000}"
        if i % 3 == 0:
            st = h.upsert([tn.Doc(target, vectors={"v": [float(i)] * 32}, fields={"n": i})])
            tag = "set " + target
        elif i % 3 == 1:
            st = h.insert([tn.Doc(f"new{i}", vectors={"v": [1.0] * 32}, fields={"n": i})])
            tag = f"add new{i}"
        else:
            st = h.delete([f"new{i - 1}"])
            tag = f"del new{i - 1}"
        if not st.ok():
            print("FAIL", st.message, flush=True)
            break
        print(i, tag, flush=True)
        i += 1
    """
)


def key_of(i):
    """The id that write number i of the writer touches."""
    return [f"base{(i * 7919) % 4000}", f"new{i}", f"new{i - 1}"][i % 3]


def test_writes_survive_sigkill_during_incremental_checkpoints(tmp_path):
    rng = random.Random(5)
    for seg in (0, 3):
        path = str(tmp_path / f"c{seg}")
        expect = {}  # id -> n of the last acknowledged write, or None when deleted
        start = 0
        for _round in range(5):
            p = subprocess.Popen([sys.executable, "-c", WRITER, path, str(seg), str(start)],
                                 stdout=subprocess.PIPE, text=True)
            # Wait for the writer to be past its set-up, then let it write.
            line = p.stdout.readline()
            out = [line]
            time.sleep(rng.uniform(0.05, 0.5))
            os.kill(p.pid, signal.SIGKILL)
            rest, _ = p.communicate()
            out += rest.splitlines()
            for line in out:
                parts = line.split()
                assert not line.startswith("FAIL"), line
                if len(parts) == 3 and parts[0].isdigit():
                    i, op, key = int(parts[0]), parts[1], parts[2]
                    expect[key] = None if op == "del" else i
                    start = max(start, i + 1)
            # The write after the last acknowledged one may or may not have
            # happened: its key can hold either value from now on.
            expect.pop(key_of(start), None)
            start += 3 - start % 3  # next round starts with an update
            h = tn.open(path, reload=True)
            for key, n in expect.items():
                got = h.get(key)
                if n is None:
                    assert got is None, key
                else:
                    assert got is not None and got.field("n") == n, (key, n)
            assert h.count() >= 4000
            del h  # the next writer needs the directory's lock
    assert expect
