"""Process lock behaviour across real processes."""

import subprocess
import sys
import textwrap

import pytest

import tesk_native as tn
from helpers import schema

HOLDER = textwrap.dedent(
    """
    import sys, tesk_native as tn
    path, mode = sys.argv[1], sys.argv[2]
    opt = tn.CollectionOption(read_only=(mode == "ro"))
    try:
        h = tn.open(path, option=opt)
    except Exception as e:
        print("ERR", type(e).__name__, e, flush=True)
        sys.exit(0)
    print("OK", flush=True)
    sys.stdin.readline()  # hold the handle until told to go
    """
)


def start(path, mode):
    p = subprocess.Popen(
        [sys.executable, "-c", HOLDER, path, mode],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    return p, p.stdout.readline().strip()


def stop(p):
    p.stdin.write("\n")
    p.stdin.flush()
    p.wait(timeout=30)


@pytest.fixture
def stored(tmp_path):
    path = str(tmp_path / "c")
    h = tn.create_and_open(path, schema())
    del h  # releases the exclusive lock; the state stays registered here
    return path


def test_two_readers_share_and_block_a_writer(stored):
    r1, out1 = start(stored, "ro")
    r2, out2 = start(stored, "ro")
    assert out1 == "OK" and out2 == "OK"
    w, out = start(stored, "rw")
    assert out.startswith("ERR ValueError Collection at ")
    assert "is already open by another process (flock error: " in out
    stop(r1)
    stop(r2)
    w.wait(timeout=30)
    # Once every handle is gone, the lock is free for a writer.
    w2, out = start(stored, "rw")
    assert out == "OK"
    stop(w2)


def test_reader_refused_while_writer_holds(stored):
    w, out = start(stored, "rw")
    assert out == "OK"
    r, out = start(stored, "ro")
    assert out == (
        f'ERR ValueError Collection at "{stored}" is locked for writing by another process '
        "(flock error: lock acquisition failed because the operation would block). "
        "Wait for the writer to finish before reading."
    )
    stop(w)
    r.wait(timeout=30)
