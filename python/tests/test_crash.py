"""Every acknowledged write survives a SIGKILL at a random moment."""

import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import tesk_native as tn
from helpers import schema

WRITER = textwrap.dedent(
    """
    import sys, tesk_native as tn
    sys.path.insert(0, sys.argv[3])
    from helpers import schema
    path, mode = sys.argv[1], sys.argv[2]
    h = tn.create_and_open(path, schema(), durability_mode=mode, checkpoint_interval=7)
    i = int(sys.argv[4])
    while True:
        docs = [tn.Doc(f"k{i}-{j}", vectors={"v": [float(i), 1.0, 2.0, 3.0]},
                       fields={"title": "\u4e2d\u6587 " + "x" * (i % 50), "n": i})
                for j in range(1 + i % 3)]
        st = h.insert(docs) if i % 5 else h.upsert(docs)
        if not st.ok():
            print("FAIL", st.message, flush=True)
            break
        print(i, len(docs), flush=True)  # acknowledged
        i += 1
    """
)


@pytest.mark.parametrize("mode", ["always", "interval", "manual"])
def test_acknowledged_writes_survive_sigkill(tmp_path, mode):
    path = str(tmp_path / "c")
    here = os.path.dirname(__file__)
    rng = random.Random(hash(mode) & 0xFFFF)
    acked = {}
    start_i = 0
    for _round in range(8):
        p = subprocess.Popen(
            [sys.executable, "-c", WRITER, path, mode, here, str(start_i)],
            stdout=subprocess.PIPE,
            text=True,
        )
        time.sleep(rng.uniform(0.05, 0.4))
        os.kill(p.pid, signal.SIGKILL)
        out, _ = p.communicate()
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 2 and parts[0].isdigit():
                i, n = int(parts[0]), int(parts[1])
                acked[i] = n
                start_i = max(start_i, i + 1)
            else:
                assert not line.startswith("FAIL"), line
        start_i += 1000  # fresh ids for the next round
        if not acked:
            # Killed before its first acknowledged write (on a busy machine
            # possibly before the collection existed): nothing to check yet.
            continue
        # A fresh process must load the directory and see every acknowledged write.
        check = subprocess.run(
            [sys.executable, "-c", "import sys, tesk_native as tn; h = tn.open(sys.argv[1]);"
             "print(h.count()); print('\\n'.join(sorted(d for d in sys.argv[2:] if h.get(d) is None)))",
             path] + [f"k{i}-{j}" for i, n in acked.items() for j in range(n)],
            capture_output=True,
            text=True,
        )
        assert check.returncode == 0, check.stderr
        lines = check.stdout.split("\n")
        missing = [l for l in lines[1:] if l]
        assert missing == [], f"round {_round}: lost {missing[:5]}"
    assert acked, "the writer never got a write acknowledged"
