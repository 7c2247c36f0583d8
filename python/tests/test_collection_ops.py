import json
import os
import threading

import pytest

import tesk_native as tn
import tesk_test_hooks as hooks
from helpers import doc, schema


@pytest.fixture
def coll(tmp_path):
    return tn.create_and_open(str(tmp_path / "c"), schema())


def wal_lines(path, seq):
    name = os.path.join(path, f"wal-{seq:020d}.jsonl")
    if not os.path.exists(name):
        return []
    with open(name) as f:
        return [json.loads(l) for l in f.read().splitlines() if l.strip()]


def manifest(path):
    with open(os.path.join(path, "manifest.json")) as f:
        return json.load(f)


def test_write_methods_and_reads(coll):
    assert coll.insert([doc(1), doc(2), doc(1)]).ok()
    assert coll.count() == 3
    assert coll.get("d1").field("n") == 1
    assert coll.upsert([doc(1, n=10)]).ok()
    assert coll.get("d1").field("n") == 10
    assert coll.update([tn.Doc("d2", fields={"title": "new"})]).ok()
    d2 = coll.get("d2")
    assert (d2.field("title"), d2.field("n")) == ("new", 2)
    assert coll.delete(["d1", "nope"]).ok()
    assert coll.count() == 1 and coll.get("d1") is None
    assert coll.count_status().count == 1


def test_empty_insert_logs_one_record(coll):
    assert coll.insert([]).ok()
    assert wal_lines(coll.path, 1) == [{"op": "insert", "docs": []}]
    assert coll.stats.wal_ops_since_checkpoint == 1


def test_write_errors_become_statuses(coll):
    st = coll.insert([tn.Doc("x", vectors={"v": [1.0, 2.0]})])
    assert st.code == 3
    assert st.message == "ValueError: vector dimension mismatch for doc 'x' field 'v': expected 4, got 2"
    st = coll.upsert([tn.Doc("x", vectors={"v": [1.0, float("nan"), 0.0, 0.0]})])
    assert (st.code, st.message) == (3, "ValueError: non-finite vector value for doc 'x' field 'v'")
    assert coll.count() == 0 and wal_lines(coll.path, 1) == []
    with pytest.raises(TypeError):
        coll.insert("abc")
    with pytest.raises(TypeError):
        coll.insert([1])
    with pytest.raises(TypeError):
        coll.delete("d1")


def test_get_status_and_fetch(coll):
    coll.insert([doc(1), doc(2)])
    st = coll.get_status("zz")
    assert (st.status.code, st.status.message, st.doc) == (1, "document not found: zz", None)
    assert coll.get_status("d1").doc.id == "d1"
    got = coll.fetch(["d1", "unknown", "d2"], output_fields=["n"], include_vector=False)
    assert sorted(got) == ["d1", "d2"]
    assert got["d1"].fields == {"n": 1} and got["d1"].vectors == {}
    assert coll.fetch(["d1"])["d1"].vectors["v"] == [1.0, 2.0, 3.0, 4.0]
    assert coll.fetch(["d1"], output_fields=[])["d1"].fields == {}
    with pytest.raises(TypeError):
        coll.fetch(["d1"], output_fields="n")


def test_delete_by_filter(coll):
    coll.insert([doc(i) for i in range(10)])
    assert coll.delete_by_filter_status("   ").count == 0
    assert len(wal_lines(coll.path, 1)) == 1
    st = coll.delete_by_filter_status("n >= 7")
    assert (st.status.code, st.count) == (0, 3)
    assert coll.count() == 7
    assert wal_lines(coll.path, 1)[-1] == {"op": "delete", "ids": ["d7", "d8", "d9"]}
    assert coll.delete_by_filter_status("n == 100").count == 0
    with pytest.raises(ValueError, match="^invalid argument: invalid filter: "):
        coll.delete_by_filter("n >=")
    bad = coll.delete_by_filter_status("n >=")
    assert bad.status.code == 3 and bad.count == 0


@pytest.mark.parametrize(
    "mode, interval, max_ops, checkpoints_after",
    [
        ("interval", 3, None, [3, 6]),
        ("always", 0, None, [1, 2, 3, 4, 5, 6]),
        ("manual", 3, None, []),
        ("manual", 3, 4, [4]),
    ],
)
def test_checkpoint_timing(tmp_path, mode, interval, max_ops, checkpoints_after):
    path = str(tmp_path / "c")
    h = tn.create_and_open(path, schema(), durability_mode=mode, checkpoint_interval=interval,
                           max_wal_ops=max_ops)
    seen = []
    for i in range(1, 7):
        before = manifest(path)["wal_active_seq"]
        h.insert([doc(i)])
        if manifest(path)["wal_active_seq"] != before:
            seen.append(i)
    assert seen == checkpoints_after
    h.flush()
    m = manifest(path)
    assert m["wal_checkpoint_seq"] == m["wal_active_seq"] - 1
    # Only the new active segment is left, still empty.
    active = "wal-%020d.jsonl" % m["wal_active_seq"]
    assert sorted(f for f in os.listdir(path) if f.startswith("wal-")) == [active]
    assert os.path.getsize(os.path.join(path, active)) == 0
    assert h.stats.wal_ops_since_checkpoint == 0


def test_max_wal_bytes_triggers_checkpoint(tmp_path):
    path = str(tmp_path / "c")
    h = tn.create_and_open(path, schema(), durability_mode="manual", max_wal_bytes=500)
    h.insert([doc(1)])
    assert manifest(path)["wal_active_seq"] == 1
    assert h.stats.wal_bytes_since_checkpoint == os.path.getsize(os.path.join(path, "wal-00000000000000000001.jsonl"))
    h.insert([doc(i) for i in range(2, 8)])
    assert manifest(path)["wal_active_seq"] == 2


def test_manual_mode_changes_replay_after_reopen(tmp_path):
    path = str(tmp_path / "c")
    h = tn.create_and_open(path, schema(), durability_mode="manual")
    h.insert([doc(1), doc(1)])  # a live insert keeps both copies...
    assert h.count() == 2
    r = tn.open(path, reload=True)  # ...replay applies inserts as upserts
    assert r.count() == 1


def test_stats_and_properties(coll):
    coll.insert([doc(1)])
    s = coll.collect_stats()
    assert (s.collection_name, s.doc_count, s.read_only) == ("c", 1, False)
    assert (s.wal_active_seq, s.wal_checkpoint_seq) == (1, 0)
    assert s.wal_ops_since_checkpoint == 1 and s.wal_bytes_since_checkpoint > 0
    st = coll.stats_status()
    assert st.status.ok() and st.stats.doc_count == 1
    assert coll.schema.name == "c" and [f.name for f in coll.schema.fields] == ["title", "n"]
    opt = coll.option
    assert (opt.read_only, opt.enable_mmap, opt.segment_num) == (False, True, 0)


def test_drop_column_and_index(coll):
    coll.insert([doc(1)])
    coll.drop_column("title")
    assert coll.get("d1").field("title") is None
    assert [f.name for f in coll.schema.fields] == ["n"]
    with pytest.raises(FileNotFoundError):
        coll.drop_column("title")
    assert coll.drop_column_status("title").code == 1
    coll.drop_index("n")
    assert coll.set_index_option_status(tn.IndexOption(concurrency=3)).ok()


def test_segment_num_layout(tmp_path):
    path = str(tmp_path / "c")
    h = tn.create_and_open(path, schema(), option=tn.CollectionOption(segment_num=4))
    assert sorted(f for f in os.listdir(path) if f.startswith("docs")) == [
        "docs-0.json", "docs-1.json", "docs-2.json", "docs-3.json"]
    h.insert([doc(i) for i in range(20)])
    h.flush()
    r = tn.open(path, reload=True)
    assert r.count() == 20
    r.flush()  # open writes segment_num 0: back to one file
    assert sorted(f for f in os.listdir(path) if f.startswith("docs")) == ["docs.json"]


def test_stale_handles_refuse_writes(tmp_path):
    path = str(tmp_path / "c")
    old = tn.create_and_open(path, schema())
    new = tn.open(path, reload=True)
    st = old.insert([doc(1)])
    assert st.code == 8 and "collection state is stale" in st.message
    assert old.count() == 0  # reads still work
    assert new.insert([doc(1)]).ok()
    tn.destroy(path)
    st = new.insert([doc(2)])
    assert st.code == 8
    assert not os.path.exists(path)


def test_threads_write_and_read(tmp_path):
    path = str(tmp_path / "c")
    h = tn.create_and_open(path, schema(), durability_mode="interval", checkpoint_interval=5)
    errors = []

    def writer(t):
        for i in range(40):
            k = t * 1000 + i
            if not h.upsert([doc(k)]).ok():
                errors.append(k)
            if i % 10 == 9:
                h.delete([f"d{k - 5}"])

    def reader():
        for _ in range(200):
            h.count()
            h.get("d1001")

    threads = [threading.Thread(target=writer, args=(t,)) for t in range(4)]
    threads += [threading.Thread(target=reader) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    expected = {f"d{t * 1000 + i}" for t in range(4) for i in range(40)}
    expected -= {f"d{t * 1000 + i - 5}" for t in range(4) for i in range(9, 40, 10)}
    assert h.count() == len(expected)
    again = tn.open(path, reload=True)
    assert sorted(again.fetch(sorted(expected))) == sorted(expected)
    assert again.count() == len(expected)


def test_expression_literals_and_rss():
    cases = [("  true ", "true"), ("1 2", '"1 2"'), ("   ", None), ("[1, 2]", "[1,2]"),
             ("abc", '"abc"'), ("3.5", "3.5")]
    for text, expected in cases:
        assert hooks.parse_expression_literal(text) == expected
    assert hooks.current_rss_mb() > 0


def test_status_forms_raise_type_errors_of_their_arguments(coll):
    for call in (lambda: coll.get_status(5), lambda: coll.delete_by_filter_status(5),
                 lambda: coll.drop_index_status(5), lambda: coll.set_index_option_status("x"),
                 lambda: tn.destroy_status(5), lambda: tn.open_status(5)):
        with pytest.raises(TypeError):
            call()
