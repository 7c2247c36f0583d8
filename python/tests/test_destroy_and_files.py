"""What a collection may delete and when: destroy under other processes'
locks and beside the user's own files, read-only opens of places this
process cannot write, lost log segments, and index files of dropped
indexes."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import warnings

import pytest

import tesk_native as tn
from helpers import doc, schema


def quoted(path):
    return '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Child:
    """Another interpreter that opens `path` and holds it until told to
    finish; it then writes one document (when writable) and reports the
    count it sees."""

    def __init__(self, path, read_only):
        code = textwrap.dedent("""
            import sys, tesk_native as tn
            path, ro = sys.argv[1], sys.argv[2] == "1"
            c = tn.open(path, option=tn.CollectionOption(read_only=ro))
            print("ready", flush=True)
            sys.stdin.readline()
            if not ro:
                st = c.insert([tn.Doc("late", vectors={"v": [1.0, 2.0, 3.0, 4.0]})])
                assert st.ok(), st.message
            print(c.count(), flush=True)
        """)
        self.proc = subprocess.Popen(
            [sys.executable, "-c", code, path, "1" if read_only else "0"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            self.proc.kill()
            raise AssertionError(self.proc.stderr.read())

    def finish(self):
        out, err = self.proc.communicate("\n", timeout=60)
        assert self.proc.returncode == 0, err
        return int(out.strip())


def make(path, n=3):
    c = tn.create_and_open(path, schema())
    assert c.insert([doc(i) for i in range(n)]).ok()
    return c


# ---------------------------------------------------------------- destroy and locks


@pytest.mark.parametrize("child_read_only", [False, True], ids=["writer", "reader"])
def test_destroy_refuses_a_collection_another_process_holds(tmp_path, child_read_only):
    path = str(tmp_path / "c")
    make(path)  # this process keeps the state, not the lock
    child = Child(path, child_read_only)
    before = sorted(os.listdir(path))
    message = "failed to destroy collection: in use by another process: " + quoted(path)
    with pytest.raises(RuntimeError) as info:
        tn.destroy(path)
    assert str(info.value) == message
    st = tn.destroy_status(path)
    assert (st.code, st.message) == (8, "RuntimeError: " + message)
    assert sorted(os.listdir(path)) == before
    # The holder is unharmed: a writer's next write is durable.
    assert child.finish() == (3 if child_read_only else 4)
    assert tn.open(path, reload=True).count() == (3 if child_read_only else 4)
    # Once nobody else holds it, it goes.
    tn.destroy(path)
    assert not os.path.exists(path)


def test_destroy_while_this_process_holds_the_lock(tmp_path):
    # A writer of this process: nobody else can hold the lock.
    path = str(tmp_path / "w")
    h = make(path)
    tn.destroy(path)
    assert not os.path.exists(path)
    assert not h.insert([doc(9)]).ok()

    # Read-only handles only, and no other process: the destroy goes ahead.
    path = str(tmp_path / "r")
    make(path)
    ro = tn.open(path, option=tn.CollectionOption(read_only=True))
    tn.destroy(path)
    assert not os.path.exists(path)
    assert ro.count() == 3  # reads of the forgotten state keep answering


def test_destroy_beside_a_reader_of_another_process_keeps_this_processes_share(tmp_path):
    path = str(tmp_path / "c")
    make(path)
    mine = tn.open(path, option=tn.CollectionOption(read_only=True))
    child = Child(path, read_only=True)
    with pytest.raises(RuntimeError, match="in use by another process"):
        tn.destroy(path)
    # This process still holds its shared lock: a writer elsewhere is refused.
    code = "import sys, tesk_native as tn; print(tn.open_status(sys.argv[1]).status.code)"
    out = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True,
                         timeout=60)
    assert out.stdout.strip() == "3", out.stderr
    assert child.finish() == 3
    assert mine.count() == 3
    tn.destroy(path)
    assert not os.path.exists(path)


def test_destroy_through_a_read_only_handle_is_refused(tmp_path):
    path = str(tmp_path / "c")
    make(path)
    ro = tn.open(path, option=tn.CollectionOption(read_only=True))
    with pytest.raises(ValueError) as info:
        ro.destroy()
    assert str(info.value) == "collection is read-only"
    st = ro.destroy_status()
    assert (st.code, st.message) == (3, "ValueError: collection is read-only")
    assert ro.count() == 3
    assert os.path.isfile(os.path.join(path, "schema.json"))


def test_destroy_removes_only_what_the_collection_wrote(tmp_path):
    path = str(tmp_path / "c")
    os.makedirs(os.path.join(path, "photos"))
    mine = {
        "notes.txt": "keep",
        "photos/a.jpg": "jpeg",
        "wal-abc.jsonl": "not a log segment",
        "schema.json.bak": "a copy",
        "index/README": "mine too",
    }
    os.makedirs(os.path.join(path, "index"))
    for name, text in mine.items():
        with open(os.path.join(path, name), "w") as f:
            f.write(text)
    c = tn.create_and_open(path, tn.CollectionSchema(
        "c", fields=[tn.FieldSchema("t", tn.DataType.STRING)],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 4)]), option=tn.CollectionOption(
            segment_num=2))
    assert c.insert([tn.Doc(f"d{i}", vectors={"v": [float(i), 1.0, 2.0, 3.0]},
                            fields={"t": f"text {i}"}) for i in range(40)]).ok()
    c.create_index("v", tn.DiskAnnIndexParam(metric_type=tn.MetricType.L2, max_degree=8))
    c.create_index("t", tn.FtsIndexParam())
    assert c.insert([doc(100)]).ok()  # a log segment with a record
    assert os.path.isfile(os.path.join(path, "index", "v.diskann"))
    c.destroy()
    left = sorted(os.path.relpath(os.path.join(r, f), path)
                  for r, _, fs in os.walk(path) for f in fs)
    assert left == sorted(mine)
    for name, text in mine.items():
        with open(os.path.join(path, name)) as f:
            assert f.read() == text
    assert not c.insert([doc(101)]).ok()
    # Without foreign files the directory goes as a whole.
    shutil.rmtree(path)
    make(path)
    tn.destroy(path)
    assert not os.path.exists(path)


# ---------------------------------------------------------------- read-only places


def _open_as(path, uid, read_only):
    """Opens path in a forked child running as `uid` (or as this user when
    None); returns what it saw: a count or an error text."""
    r, w = os.pipe()
    with warnings.catch_warnings():
        # The child only opens, counts and writes to a pipe.
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:  # child: no pytest machinery, no imports, just the call
        try:
            os.close(r)
            if uid is not None:
                os.setgid(uid)
                os.setuid(uid)
            try:
                c = tn.open(path, option=tn.CollectionOption(read_only=read_only))
                msg = f"count {c.count()}"
            except BaseException as e:  # noqa: BLE001 - reported to the parent
                msg = f"{type(e).__name__}: {e}"
            os.write(w, msg.encode())
        finally:
            os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        out = f.read().decode()
    os.waitpid(pid, 0)
    return out


def test_read_only_open_of_a_collection_this_process_cannot_write():
    # A directory any user can read but nobody write: as root, permission
    # bits stop no write, so the opener runs as another user then.
    base = tempfile.mkdtemp(prefix="tesk-ro-")
    try:
        os.chmod(base, 0o755)
        path = os.path.join(base, "c")
        make(path)
        for root, dirs, files in os.walk(path):
            os.chmod(root, 0o555)
            for f in files:
                os.chmod(os.path.join(root, f), 0o444)
        uid = 65534 if os.geteuid() == 0 else None
        if uid is None and os.access(os.path.join(path, "tesk.lock"), os.W_OK):
            pytest.skip("permission bits do not stop writes here")
        assert _open_as(path, uid, read_only=True) == "count 3"
        lock = os.path.join(path, "tesk.lock")
        assert _open_as(path, uid, read_only=False) == (
            f"RuntimeError: open lock file {quoted(lock)} failed: Permission denied (os error 13)")
    finally:
        for root, dirs, files in os.walk(base):
            os.chmod(root, 0o755)
        shutil.rmtree(base)


# ---------------------------------------------------------------- lost log segments


def _active_segment(path):
    with open(os.path.join(path, "manifest.json")) as f:
        return "wal-%020d.jsonl" % json.load(f)["wal_active_seq"]


def test_a_lost_log_segment_is_reported_on_open(tmp_path):
    path = str(tmp_path / "c")
    make(path)  # the records are in the active segment, not the snapshot
    segment = _active_segment(path)
    os.remove(os.path.join(path, segment))
    with pytest.warns(UserWarning) as caught:
        c = tn.open(path, reload=True)
    texts = [str(w.message) for w in caught]
    assert texts == [f"log segment {segment} missing in {quoted(path)}: changes logged there "
                     "after the last checkpoint are lost"]
    assert c.count() == 0
    # A sound collection opens without a word, also right after a checkpoint
    # (the new active segment exists, empty, before anything is logged).
    c.flush()
    assert os.path.getsize(os.path.join(path, _active_segment(path))) == 0
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert tn.open(path, reload=True).count() == 0
        fresh = str(tmp_path / "fresh")
        tn.create_and_open(fresh, schema())
        assert tn.open(fresh, reload=True).count() == 0


# ---------------------------------------------------------------- index files


def _diskann_collection(path, n=60):
    c = tn.create_and_open(path, tn.CollectionSchema(
        "d", vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 8),
                      tn.VectorSchema("w", tn.DataType.VECTOR_FP32, 8)]))
    assert c.insert([tn.Doc(f"d{i}", vectors={"v": [float(i % 7 + k) for k in range(8)],
                                              "w": [float(i % 5 - k) for k in range(8)]})
                     for i in range(n)]).ok()
    for col in ("v", "w"):
        c.create_index(col, tn.DiskAnnIndexParam(metric_type=tn.MetricType.L2, max_degree=8))
    return c


@pytest.mark.parametrize("change", [
    lambda c: c.drop_index("v"),
    lambda c: c.drop_column("v"),
    lambda c: c.create_index("v", tn.HnswIndexParam(metric_type=tn.MetricType.L2, m=8)),
], ids=["drop_index", "drop_column", "replaced by HNSW"])
def test_dropping_or_replacing_a_diskann_index_removes_its_file(tmp_path, change):
    path = str(tmp_path / "c")
    c = _diskann_collection(path)
    index_dir = os.path.join(path, "index")
    assert sorted(os.listdir(index_dir)) == ["v.diskann", "w.diskann"]
    change(c)
    assert sorted(os.listdir(index_dir)) == ["w.diskann"]
    # The other index still answers from its file.
    assert len(c.query(tn.Query("w", vector=[0.0] * 8), topk=3)) == 3
    reopened = tn.open(path, reload=True)
    assert len(reopened.query(tn.Query("w", vector=[0.0] * 8), topk=3)) == 3


def test_optimize_removes_index_files_no_column_names(tmp_path):
    path = str(tmp_path / "c")
    c = _diskann_collection(path)
    index_dir = os.path.join(path, "index")
    for name, text in {"old.diskann": "x" * 100, "old.diskann.tmp": "y", "notes.txt": "mine"}.items():
        with open(os.path.join(index_dir, name), "w") as f:
            f.write(text)
    c.optimize(tn.OptimizeOption())
    assert sorted(os.listdir(index_dir)) == ["notes.txt", "v.diskann", "w.diskann"]
    c.drop_index("v")
    c.drop_index("w")
    assert os.listdir(index_dir) == ["notes.txt"]
    os.remove(os.path.join(index_dir, "notes.txt"))
    c.create_index("v", tn.DiskAnnIndexParam(metric_type=tn.MetricType.L2, max_degree=8))
    c.drop_index("v")
    assert not os.path.exists(index_dir)  # an empty index folder goes too


def test_diskann_build_refuses_an_unknown_metric_like_every_other_path(tmp_path):
    path = str(tmp_path / "c")
    c = tn.create_and_open(path, schema())
    assert c.insert([doc(i) for i in range(5)]).ok()
    with pytest.raises(ValueError) as info:
        c.create_index("v", tn.DiskAnnIndexParam(metric_type=7))
    assert str(info.value) == "invalid argument: unsupported MetricType value: 7"
    st = c.create_index_status("v", tn.DiskAnnIndexParam(metric_type=7))
    assert (st.code, st.message) == (
        3, "ValueError: invalid argument: unsupported MetricType value: 7")
    assert c.schema.vectors[0].index_param is None
    assert not os.path.exists(os.path.join(path, "index"))
