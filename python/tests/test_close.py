"""Collection.close() and the with block: a closed handle gives up its share
of the directory's lock at once and refuses every later call; other handles,
the shared state and the registry are not affected."""

import os
import subprocess
import sys
import threading
import time

import pytest

import tesk_native as tn
from helpers import doc, schema

# A second process that opens the collection for writing, writes one
# document and prints the count; it fails while this process holds the lock.
WRITER = """
import sys, tesk_native as tn
c = tn.open(sys.argv[1])
assert c.insert([tn.Doc("from-child", vectors={"v": [1.0, 2.0, 3.0, 4.0]})]).ok()
print(c.count())
"""


def other_process_writes(path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", WRITER, str(path)], capture_output=True,
                          text=True, env=env, timeout=120)
    return proc.returncode == 0, proc.stdout.strip() or proc.stderr.strip().splitlines()[-1]


def test_close_releases_the_lock_for_another_process(tmp_path):
    path = tmp_path / "c"
    c = tn.create_and_open(str(path), schema())
    assert c.insert([doc(1), doc(2)]).ok()
    ok, out = other_process_writes(path)
    assert not ok and out.startswith("ValueError")

    c.close()
    assert c.closed
    ok, out = other_process_writes(path)
    assert ok and out == "3"  # the two written before the close were not lost

    # Reopening here reads what the other process wrote.
    again = tn.open(str(path))
    assert again.count() == 3 and again.get("from-child") is not None


def test_with_block_closes_also_on_error(tmp_path):
    path = tmp_path / "c"
    with tn.create_and_open(str(path), schema()) as c:
        assert not c.closed and c.insert([doc(1)]).ok()
    assert c.closed
    with pytest.raises(KeyError):
        with tn.open(str(path)) as c2:
            raise KeyError("boom")
    assert c2.closed
    assert other_process_writes(path) == (True, "2")
    # A closed handle cannot be entered again.
    with pytest.raises(ValueError, match="collection handle is closed"):
        with c2:
            pass


def test_the_lock_stays_while_another_handle_holds_it(tmp_path):
    path = tmp_path / "c"
    a = tn.create_and_open(str(path), schema())
    b = tn.open(str(path))  # shares a's state and lock
    a.close()
    a.close()  # a second close does nothing
    assert not other_process_writes(path)[0]
    assert b.insert([doc(1)]).ok() and b.count() == 1
    b.close()
    assert other_process_writes(path)[0]


CALLS = [
    ("insert", lambda c: c.insert([doc(9)])),
    ("insert_status", lambda c: c.insert_status([doc(9)])),
    ("insert_columns", lambda c: c.insert_columns(["x"], vectors={"v": [[1.0, 2.0, 3.0, 4.0]]})),
    ("upsert", lambda c: c.upsert([doc(9)])),
    ("update", lambda c: c.update([doc(9)])),
    ("delete", lambda c: c.delete(["d1"])),
    ("delete_status", lambda c: c.delete_status(["d1"])),
    ("delete_by_filter", lambda c: c.delete_by_filter("n > 0")),
    ("delete_by_filter_status", lambda c: c.delete_by_filter_status("n > 0")),
    ("get", lambda c: c.get("d1")),
    ("get_status", lambda c: c.get_status("d1")),
    ("fetch", lambda c: c.fetch(["d1"])),
    ("count", lambda c: c.count()),
    ("count_status", lambda c: c.count_status()),
    ("ids", lambda c: c.ids()),
    ("flush", lambda c: c.flush()),
    ("flush_status", lambda c: c.flush_status()),
    ("query", lambda c: c.query(tn.Query("v", vector=[1, 2, 3, 4]))),
    ("query_status", lambda c: c.query_status(tn.Query("v", vector=[1, 2, 3, 4]))),
    ("fused query", lambda c: c.query([tn.Query("v", vector=[1, 2, 3, 4]), tn.Query("v", id="d1")],
                                      reranker=tn.CallbackReRanker(lambda r, f, k: r[0]))),
    ("GroupByQuery", lambda c: c.GroupByQuery(tn.Query("v", vector=[1, 2, 3, 4]), group_field="n")),
    ("create_index", lambda c: c.create_index("v", tn.HnswIndexParam())),
    ("create_index_status", lambda c: c.create_index_status("v", tn.HnswIndexParam())),
    ("drop_index", lambda c: c.drop_index("v")),
    ("optimize", lambda c: c.optimize(tn.OptimizeOption())),
    ("add_column", lambda c: c.add_column(tn.FieldSchema("x", tn.DataType.INT64, True))),
    ("alter_column", lambda c: c.alter_column("n", new_name="m")),
    ("drop_column_status", lambda c: c.drop_column_status("n")),
    ("set_index_option", lambda c: c.set_index_option(tn.IndexOption(2))),
    ("collect_stats", lambda c: c.collect_stats()),
    ("stats", lambda c: c.stats),
    ("stats_status", lambda c: c.stats_status()),
    ("schema", lambda c: c.schema),
    ("option", lambda c: c.option),
    ("destroy", lambda c: c.destroy()),
    ("destroy_status", lambda c: c.destroy_status()),
]


@pytest.mark.parametrize("call", [c[1] for c in CALLS], ids=[c[0] for c in CALLS])
def test_every_call_on_a_closed_handle_raises(tmp_path, call):
    # The _status forms raise too: a closed handle is a mistake in the
    # program, not an outcome to report.
    path = str(tmp_path / "c")
    c = tn.create_and_open(path, schema())
    assert c.insert([doc(1)]).ok()
    c.close()
    with pytest.raises(ValueError, match=r'^collection handle is closed: ".*/c"$'):
        call(c)
    # Nothing happened to the collection: another handle sees it as it was.
    other = tn.open(path)
    assert other.count() == 1 and other.schema.field("n") is not None


def test_a_closed_handle_still_says_what_it_was(tmp_path):
    path = str(tmp_path / "c")
    c = tn.create_and_open(path, schema())
    assert repr(c) == f"Collection(path={path!r}, docs=0, read_only=False)"
    ro = tn.open(path, option=tn.CollectionOption(read_only=True))
    assert repr(ro) == f"Collection(path={path!r}, docs=0, read_only=True)"
    c.close()
    assert c.path == path and repr(c) == f"Collection(path={path!r}, closed=True)"
    # The read-only handle on the same state is unaffected.
    assert ro.count() == 0 and not ro.closed


def test_close_while_other_threads_work(tmp_path):
    # Operations already running finish on their own share of the handle;
    # the ones that start after the close raise. Nothing crashes or hangs.
    c = tn.create_and_open(str(tmp_path / "c"), schema(), durability_mode="manual")
    assert c.insert([doc(i) for i in range(200)]).ok()
    outcomes, stop = [], threading.Event()

    def work(op):
        while not stop.is_set():
            try:
                op()
                outcomes.append("ok")
            except ValueError as e:
                assert "collection handle is closed" in str(e)
                outcomes.append("closed")
                return

    ops = [lambda: c.query(tn.Query("v", vector=[1, 2, 3, 4]), topk=5),
           lambda: c.insert([doc(1000)]), lambda: c.stats]
    threads = [threading.Thread(target=work, args=(op,)) for op in ops]
    for t in threads:
        t.start()
    while outcomes.count("ok") < 30:
        time.sleep(0.001)
    c.close()
    for t in threads:
        t.join(timeout=60)
    stop.set()
    assert not any(t.is_alive() for t in threads)
    assert outcomes.count("closed") == len(ops)
    assert tn.open(str(tmp_path / "c")).count() >= 201
