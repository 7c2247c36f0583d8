"""Data-safety rules of the handle: foreign directories, removed directories,
writes by another process, failed automatic checkpoints, read-only reports."""

import os
import subprocess
import sys
import textwrap

import pytest

import tesk_native as tn
from helpers import doc, schema


def quoted(path):
    return '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'


def run_child(code, *args):
    """Runs code in a fresh interpreter; returns its stdout, stripped."""
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        timeout=60,
        env={**os.environ},
    )
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_destroy_refuses_a_directory_that_is_not_a_collection(tmp_path):
    notes = tmp_path / "notes"
    notes.mkdir()
    (notes / "todo.txt").write_text("keep me")
    with pytest.raises(RuntimeError) as info:
        tn.destroy(str(notes))
    assert str(info.value) == (
        "failed to destroy collection: not a collection directory: " + quoted(str(notes))
    )
    st = tn.destroy_status(str(notes))
    assert st.code == 8 and st.message.startswith("RuntimeError: failed to destroy collection")
    assert (notes / "todo.txt").read_text() == "keep me"
    # A regular file and a missing path keep their outcomes.
    f = tmp_path / "file"
    f.write_text("x")
    with pytest.raises(RuntimeError) as info:
        tn.destroy(str(f))
    assert str(info.value) == "failed to destroy collection: Not a directory (os error 20)"
    tn.destroy(str(tmp_path / "missing"))


@pytest.mark.parametrize("remover", ["this process", "another process"])
def test_writer_whose_directory_was_removed_fails_and_recreates_nothing(tmp_path, remover):
    path = str(tmp_path / "c")
    h = tn.create_and_open(path, schema(), checkpoint_interval=1)
    assert h.insert([doc(1)]).ok()
    if remover == "this process":
        tn.destroy(path)
        message = f"collection state is stale: {quoted(path)} was reopened or destroyed"
    else:
        # The writer's lock keeps another process's destroy out; removing
        # the files by hand does not.
        assert run_child("import sys, tesk_native as tn; print(tn.destroy_status(sys.argv[1]).code)",
                         path) == "8"
        run_child("import shutil, sys; shutil.rmtree(sys.argv[1])", path)
        message = f"collection directory was removed: {quoted(path)}"
    st = h.insert([doc(2)])
    assert (st.code, st.message) == (8, "RuntimeError: " + message)
    assert h.delete(["d1"]).message == "RuntimeError: " + message
    for call in (h.flush, lambda: h.drop_index("n"), lambda: h.delete_by_filter("n == 1")):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == message
    assert not os.path.exists(path)
    assert h.count() == 1  # reads keep answering from memory


WRITER = """
import sys, tesk_native as tn
sys.path.insert(0, sys.argv[2])
from helpers import doc
h = tn.open(sys.argv[1])
assert h.insert([doc(2)]).ok()
if sys.argv[3] == "flush":
    h.flush()
print(h.count())
"""


@pytest.mark.parametrize("how", ["log only", "flush"])
def test_reopen_sees_what_another_process_wrote_meanwhile(tmp_path, how):
    path = str(tmp_path / "c")
    h = tn.create_and_open(path, schema())
    assert h.insert([doc(1)]).ok()
    del h  # the lock goes; the state stays registered in this process
    here = os.path.dirname(__file__)
    assert run_child(WRITER, path, here, how.split()[0]) == "2"
    h = tn.open(path)
    assert sorted(h.fetch(["d1", "d2"])) == ["d1", "d2"]
    # Its checkpoint keeps the other process's acknowledged write.
    h.flush()
    assert tn.open(path, reload=True).count() == 2


def test_failed_automatic_checkpoint_does_not_fail_the_write(tmp_path):
    path = str(tmp_path / "c")
    h = tn.create_and_open(path, schema(), durability_mode="interval", checkpoint_interval=1)
    # docs.json cannot be replaced while its temporary name is a directory.
    os.mkdir(os.path.join(path, "docs.tmp"))
    assert h.insert([doc(1)]).ok()
    assert h.insert([doc(2)]).ok()
    assert h.count() == 2 and h.stats.wal_ops_since_checkpoint == 2
    with pytest.raises(RuntimeError, match=r"^create temp file failed: Is a directory"):
        h.flush()
    assert h.flush_status().code == 8
    os.rmdir(os.path.join(path, "docs.tmp"))
    assert h.insert([doc(3)]).ok()  # due again: the checkpoint is retried
    assert h.stats.wal_ops_since_checkpoint == 0
    assert tn.open(path, reload=True).count() == 3


def test_delete_by_filter_counts_and_logs_one_delete(tmp_path):
    path = str(tmp_path / "c")
    h = tn.create_and_open(path, schema(), durability_mode="manual")
    assert h.insert([doc(1), doc(2), doc(3)]).ok()
    st = h.delete_by_filter_status("n >= 2")
    assert (st.status.code, st.count) == (0, 2)
    assert h.stats.wal_ops_since_checkpoint == 2
    assert tn.open(path, reload=True).count() == 1


def test_read_only_handle_reports_read_only(tmp_path):
    path = str(tmp_path / "c")
    w = tn.create_and_open(path, schema())
    r = tn.open(path, option=tn.CollectionOption(read_only=True))
    assert r.stats.read_only is True
    assert r.collect_stats().read_only is True
    assert r.stats_status().stats.read_only is True
    assert r.option.read_only is True
    assert w.stats.read_only is False and w.option.read_only is False
