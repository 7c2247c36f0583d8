import inspect
import os

import pytest

import tesk_native as tn
from helpers import doc, schema


@pytest.mark.parametrize(
    "func, signature",
    [
        (tn.create_and_open, "(path, schema, option=None, durability_mode='always', checkpoint_interval=100, max_wal_ops=None, max_wal_bytes=None)"),
        (tn.create_and_open_status, "(path, schema, option=None, durability_mode='always', checkpoint_interval=100, max_wal_ops=None, max_wal_bytes=None)"),
        (tn.destroy, "(path)"),
        (tn.destroy_status, "(path)"),
    ],
)
def test_lifecycle_signatures(func, signature):
    assert str(inspect.signature(func)) == signature


def test_open_signature():
    # None stands for the default options: a default spelled as a call,
    # CollectionOption(), is one inspect cannot read.
    assert str(inspect.signature(tn.open)) == (
        "(path, option=None, reload=False, durability_mode='always', "
        "checkpoint_interval=100, max_wal_ops=None, max_wal_bytes=None)"
    )


def test_new_collection_files(tmp_path):
    path = str(tmp_path / "c")
    tn.create_and_open(path, schema())
    names = sorted(os.listdir(path))
    segment = "wal-00000000000000000001.jsonl"  # the active one, empty until the first write
    assert names == ["docs.json", "manifest.json", "schema.json", "tesk.lock", segment]
    assert os.path.getsize(os.path.join(path, segment)) == 0
    with open(os.path.join(path, "manifest.json")) as f:
        assert f.read() == (
            '{\n  "wal_active_seq": 1,\n  "wal_checkpoint_seq": 0,\n'
            '  "wal_ops_since_checkpoint": 0,\n  "wal_bytes_since_checkpoint": 0\n}'
        )


def test_bad_durability_mode_is_checked_first(tmp_path):
    path = str(tmp_path / "never")
    with pytest.raises(ValueError, match="durability_mode must be one of: always, interval, manual"):
        tn.create_and_open(path, schema(), durability_mode="sometimes")
    assert not os.path.exists(path)


def test_open_missing_collection(tmp_path):
    path = str(tmp_path / "missing")
    with pytest.raises(FileNotFoundError):
        tn.open(path)
    st = tn.open_status(path)
    assert st.status.code == 1 and st.collection is None
    # The process lock created the directory and an empty lock file.
    assert os.listdir(path) == ["tesk.lock"]


def test_reopen_shares_state_and_reload_reads_disk(tmp_path):
    path = str(tmp_path / "c")
    a = tn.create_and_open(path, schema())
    b = tn.open(path)
    a.insert([doc(1)])
    assert b.get("d1") is not None
    c = tn.open(path, reload=True)
    assert c.count() == 1


def test_create_and_open_loads_existing(tmp_path):
    path = str(tmp_path / "c")
    a = tn.create_and_open(path, schema())
    a.insert([doc(1)])
    a.flush()
    del a
    other = tn.CollectionSchema("other")
    b = tn.create_and_open(path, other)
    assert b.schema.name == "c"
    assert b.count() == 1


def test_read_only_in_process_rules(tmp_path):
    path = str(tmp_path / "c")
    w = tn.create_and_open(path, schema())
    r = tn.open(path, option=tn.CollectionOption(read_only=True))
    st = r.insert([doc(1)])
    assert st.code == 3 and st.message == "ValueError: collection is read-only"
    with pytest.raises(ValueError, match="collection is read-only"):
        r.flush()
    # The writer's writes keep being applied while a reader shares the state.
    assert w.insert([doc(2)]).ok()
    assert w.count() == 1 and r.count() == 1
    assert w.option.read_only is False


def test_read_only_first_then_writer_is_refused(tmp_path):
    path = str(tmp_path / "c")
    w = tn.create_and_open(path, schema())
    del w
    r = tn.open(path, option=tn.CollectionOption(read_only=True), reload=True)
    with pytest.raises(ValueError) as info:
        tn.open(path)
    assert str(info.value) == (
        f'Collection at "{path}" is already open as read-only in this process. '
        "Close all read-only handles before opening for writing."
    )
    del r


def test_relative_and_absolute_spellings_conflict(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    a = tn.create_and_open("rel", schema())
    with pytest.raises(ValueError, match="already open by another process"):
        tn.open(str(tmp_path / "rel"))
    del a


def test_destroy(tmp_path):
    path = str(tmp_path / "c")
    tn.create_and_open(path, schema())
    tn.destroy(path)
    assert not os.path.exists(path)
    tn.destroy(path)  # missing path: fine
    f = tmp_path / "file"
    f.write_text("x")
    with pytest.raises(RuntimeError, match="failed to destroy collection: "):
        tn.destroy(str(f))
    assert tn.destroy_status(str(f)).code == 8


def test_writer_sharing_a_read_only_created_state_applies_its_writes(tmp_path):
    path = str(tmp_path / "c")
    ro = tn.create_and_open(path, schema(), option=tn.CollectionOption(read_only=True))
    assert ro.option.read_only is True
    assert ro.insert([doc(1)]).code == 3
    w = tn.open(path)
    assert w.insert([doc(2)]).ok()
    assert w.count() == 1 and ro.count() == 1
    assert tn.open(path, reload=True).count() == 1
