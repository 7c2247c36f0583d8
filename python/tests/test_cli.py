"""The `tesk` command-line tool, run in-process through tesk.cli.main (and
once as `python -m tesk`)."""

import io
import json
import logging
import os
import subprocess
import sys

import pytest

import tesk_native as tn
from tesk import cli
from tesk._progress import ENGINE_LOGGER, ProgressBar, engine_progress


def run(*argv):
    out = io.StringIO()
    code = cli.main([str(a) for a in argv], out=out)
    return code, out.getvalue()


def tree_bytes(path):
    out = {}
    for root, _dirs, files in os.walk(path):
        for name in files:
            full = os.path.join(root, name)
            with open(full, "rb") as f:
                out[os.path.relpath(full, path)] = (f.read(), os.stat(full).st_mtime_ns)
    return out


@pytest.fixture
def coll_path(tmp_path):
    """A collection with a dense, a sparse and three indexed columns, and
    writes after its last checkpoint (still only in the log)."""
    path = str(tmp_path / "articles")
    schema = tn.CollectionSchema(
        "articles",
        fields=[
            tn.FieldSchema("title", tn.DataType.STRING),
            tn.FieldSchema("topic", tn.DataType.STRING),
            tn.FieldSchema("year", tn.DataType.INT64),
        ],
        vectors=[
            tn.VectorSchema("emb", tn.DataType.VECTOR_FP32, 3),
            tn.VectorSchema("terms", tn.DataType.SPARSE_VECTOR_FP32),
        ],
    )
    c = tn.create_and_open(path, schema, checkpoint_interval=1000)
    topics = ["db", "graphs", "search"]
    docs = [
        tn.Doc(f"a{i}",
               vectors={"emb": [1.0, i / 10, 0.1 * (i % 3)], "terms": {topics[i % 3]: 1.0}},
               fields={"title": f"article {i} about {topics[i % 3]}", "topic": topics[i % 3],
                       "year": 2015 + i, "tags": ["x", str(i)]})
        for i in range(12)
    ]
    assert c.insert(docs[:10]).ok()
    c.create_index("emb", tn.HnswIndexParam(metric_type=tn.MetricType.L2, m=4))
    c.create_index("title", tn.FtsIndexParam())
    c.create_index("topic", tn.InvertIndexParam())
    assert c.insert(docs[10:]).ok()  # logged, not checkpointed
    del c
    return path


def test_info_and_stats_report_the_collection(coll_path):
    code, text = run("info", coll_path, "--json")
    assert code == 0
    info = json.loads(text)
    assert info["documents"] == info["distinct_ids"] == 12
    assert info["schema"]["name"] == "articles"
    fields = {f["name"]: f for f in info["schema"]["fields"]}
    assert fields["year"]["type"] == "INT64"
    assert fields["title"]["index"].startswith("FTS")
    assert fields["topic"]["index"].startswith("INVERT")
    vectors = {v["name"]: v for v in info["schema"]["vectors"]}
    assert vectors["emb"]["dimension"] == 3
    assert vectors["emb"]["index"].startswith("HNSW L2 m=4")
    assert vectors["terms"]["type"] == "SPARSE_VECTOR_FP32" and vectors["terms"]["index"] == "-"
    assert info["log"]["records_since_checkpoint"] == 1
    sizes = {f["name"]: f["bytes"] for f in info["disk"]["files"]}
    assert sizes["schema.json"] == os.path.getsize(os.path.join(coll_path, "schema.json"))
    assert info["disk"]["total_bytes"] == sum(sizes.values())
    # The built graph lives in schema.json; it is reported as what it is,
    # not as schema, and the kinds still add up to the file.
    schema_file = next(f for f in info["disk"]["files"] if f["name"] == "schema.json")
    parts = schema_file["parts"]
    assert set(parts) == {"schema", "graph index"} and sum(parts.values()) == sizes["schema.json"]
    assert parts["graph index"] > parts["schema"] / 4
    assert info["disk"]["by_role"]["graph index"] == parts["graph index"]
    with open(os.path.join(coll_path, "schema.json"), "rb") as f:
        graph_start = f.read().index(b'"graph": {')
    assert graph_start < parts["schema"]

    code, text = run("stats", coll_path, "--json")
    stats = json.loads(text)
    assert code == 0 and stats["doc_count"] == 12 and stats["read_only"] is True
    assert stats["collection_name"] == "articles" and stats["hnsw_graph_node_count"] == 10

    code, text = run("info", coll_path, "--files")
    assert code == 0
    assert "documents   12" in text and "HNSW L2" in text and "docs.json" in text
    assert "graph index" in text.split("\n")[3]  # the disk line


def test_reading_commands_change_nothing_in_the_directory(coll_path, tmp_path):
    before = tree_bytes(coll_path)
    for argv in (
        ["info", coll_path],
        ["verify", coll_path],
        ["stats", coll_path, "--json"],
        ["query", coll_path, "--vector", "1,0.5,0", "--field", "emb"],
        ["export", coll_path, "-o", tmp_path / "out.jsonl"],
    ):
        code, _ = run(*argv)
        assert code == 0, argv
    assert tree_bytes(coll_path) == before


def test_verify_passes_a_sound_collection(coll_path):
    code, text = run("verify", coll_path)
    assert code == 0, text
    assert "0 failure(s)" in text
    assert "ok    index HNSW on emb" in text
    assert "ok    full-text index on title" in text


def _corrupt_fts_map(path):
    with open(os.path.join(path, "fts_indexes.json"), "w") as f:
        f.write("{not json")


def _truncate_docs(path):
    p = os.path.join(path, "docs.json")
    with open(p, "r+b") as f:
        f.truncate(os.path.getsize(p) // 2)


def _leave_tmp_file(path):
    with open(os.path.join(path, "docs.tmp"), "w") as f:
        f.write("[]")


def _drop_fts_entry(path):
    with open(os.path.join(path, "fts_indexes.json"), "w") as f:
        f.write("{}")


def _lose_active_segment(path):
    with open(os.path.join(path, "manifest.json")) as f:
        active = json.load(f)["wal_active_seq"]
    os.remove(os.path.join(path, "wal-%020d.jsonl" % active))


def _leave_stray_index_file(path):
    os.makedirs(os.path.join(path, "index"), exist_ok=True)
    with open(os.path.join(path, "index", "old.diskann"), "wb") as f:
        f.write(b"\0" * 4096)


@pytest.mark.parametrize(
    "damage, code, expected",
    [
        (_lose_active_segment, 1, "FAIL  load: log segment wal-"),
        (_leave_stray_index_file, 0, "warn  file index/old.diskann: no column's index names it"),
        (_corrupt_fts_map, 1, "FAIL  file fts_indexes.json: unreadable"),
        (_drop_fts_entry, 1, "FAIL  file fts_indexes.json: no index for title"),
        (_truncate_docs, 1, "FAIL  load (snapshot and log replay)"),
        (_leave_tmp_file, 0, "warn  file docs.tmp: temporary file"),
    ],
)
def test_verify_reports_damage(coll_path, damage, code, expected):
    damage(coll_path)
    got, text = run("verify", coll_path)
    assert got == code, text
    assert expected in text


def test_commands_refuse_a_path_that_is_no_collection(tmp_path):
    missing = tmp_path / "nothing-here"
    for command in ("info", "verify", "stats", "compact", "export"):
        code, text = run(command, missing)
        assert code == 1
    assert "FAIL  collection directory" in text or text == ""
    assert not missing.exists()  # opening would have created it and a lock file


def test_export_then_import_round_trips_documents(coll_path, tmp_path):
    dump = tmp_path / "dump.jsonl"
    assert run("export", coll_path, "-o", dump)[0] == 0
    lines = dump.read_text().splitlines()
    assert len(lines) == 12 and json.loads(lines[0])["id"] == "a0"

    copy = str(tmp_path / "copy")
    code, text = run("import", copy, dump)
    assert code == 0 and "created the collection and imported 12" in text
    src = tn.open(coll_path, option=tn.CollectionOption(read_only=True), reload=True)
    dst = tn.open(copy, option=tn.CollectionOption(read_only=True), reload=True)
    ids = src.ids()
    a, b = src.fetch(ids), dst.fetch(ids)
    for i in ids:
        assert b[i].fields == a[i].fields
        assert b[i].vectors == a[i].vectors  # 32-bit floats come back exactly
    schema = dst.schema
    assert {f.name: f.data_type for f in schema.fields} == {
        "title": tn.DataType.STRING, "topic": tn.DataType.STRING,
        "year": tn.DataType.INT64, "tags": tn.DataType.ARRAY_STRING}
    assert {v.name: (v.data_type, v.dimension) for v in schema.vectors} == {
        "emb": (tn.DataType.VECTOR_FP32, 3), "terms": (tn.DataType.SPARSE_VECTOR_FP32, 0)}
    del src, dst

    # Importing again upserts: nothing is duplicated.
    assert run("import", copy, dump)[0] == 0
    assert json.loads(run("info", copy, "--json")[1])["documents"] == 12


def test_import_reports_the_bad_line_and_writes_nothing(coll_path, tmp_path, capsys):
    bad = tmp_path / "bad.jsonl"
    bad.write_text('{"id": "n1", "fields": {"year": 1}}\n{"id": "n2", "vectors": {"emb": "x"}}\n')
    code, _ = run("import", coll_path, bad)
    assert code == 1
    assert "line 2" in capsys.readouterr().err
    assert json.loads(run("info", coll_path, "--json")[1])["documents"] == 12


def test_query_prints_the_engine_results_as_a_table(coll_path):
    direct = tn.open(coll_path, option=tn.CollectionOption(read_only=True), reload=True)
    expected = direct.query(tn.Query("emb", vector=[1.0, 0.5, 0.0]), topk=3,
                            filter="year >= 2018")
    del direct
    code, text = run("query", coll_path, "--vector", "[1, 0.5, 0]", "--filter", "year >= 2018",
                     "--topk", 3, "--output-fields", "title,year")
    assert code == 0
    rows = [line.split()[1] for line in text.splitlines()[2:5]]
    assert rows == [d.id for d in expected]
    assert text.splitlines()[0].split() == ["#", "id", "score", "title", "year"]

    for argv, first in (
        (["--sparse", '{"graphs": 1}'], "a1"),
        (["--id", "a4", "--field", "emb"], "a4"),
        (["--text", "graphs"], "a1"),
    ):
        code, text = run("query", coll_path, "--json", *argv)
        hits = json.loads(text)
        assert code == 0 and hits[0]["id"] == first, argv


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--vector", "1,2,3", "--id", "a1"], "exactly one of"),
        (["--vector", "1,x"], "--vector"),
        (["--vector", "1,1,1", "--filter", "year >>"], "invalid filter"),
        (["--vector", "1,0"],
         "tesk: error: query vector dimension mismatch for field 'emb': expected 3, got 2"),
        (["--vector", "1,1,1", "--field", "nope", "--topk", "2"], None),
    ],
)
def test_query_errors_are_one_line_messages(coll_path, capsys, argv, message):
    code, text = run("query", coll_path, *argv)
    if message is None:  # an unknown column simply finds nothing
        assert code == 0 and "0 result(s)" in text
    else:
        assert code == 1 and message in capsys.readouterr().err


def test_compact_keeps_the_latest_document_and_folds_the_log(coll_path):
    c = tn.open(coll_path, reload=True)
    assert c.insert([tn.Doc("a1", vectors={"emb": [0.0, 0.0, 1.0]}, fields={"year": 1})]).ok()
    c.flush()  # the snapshot keeps both documents of a1 (a log replay would upsert)
    assert c.insert([tn.Doc("a2", fields={"year": 2})]).ok()  # left in the log
    del c
    assert json.loads(run("info", coll_path, "--json")[1])["documents"] == 13
    code, text = run("compact", coll_path)
    assert code == 0 and "documents   13 -> 12" in text
    info = json.loads(run("info", coll_path, "--json")[1])
    assert info["documents"] == 12 and info["log"]["records_since_checkpoint"] == 0
    c = tn.open(coll_path, option=tn.CollectionOption(read_only=True), reload=True)
    assert c.get("a1").field("year") == 1
    assert run("verify", coll_path)[0] == 0


class _Tty(io.StringIO):
    def isatty(self):
        return True


def test_progress_bar_draws_engine_records_only_on_a_terminal():
    logger = logging.getLogger(ENGINE_LOGGER)
    record = {"tesk_operation": "create_index emb", "tesk_fraction": 0.42}
    tty, pipe = _Tty(), io.StringIO()
    for stream in (tty, pipe):
        with engine_progress(ProgressBar(stream)):
            logger.info("create_index emb: 42%% (42/100)", extra=record)
            logger.info("a record without progress")
    assert "create_index emb" in tty.getvalue() and "42.0%" in tty.getvalue()
    assert tty.getvalue().endswith("\n")
    assert pipe.getvalue() == ""
    assert not any(isinstance(h, ProgressBar) for h in logger.handlers)


def test_verify_of_a_collection_another_process_writes_says_so(coll_path):
    code = ("import sys, tesk_native as tn; c = tn.open(sys.argv[1]); "
            "print('ready', flush=True); sys.stdin.readline()")
    child = subprocess.Popen([sys.executable, "-c", code, coll_path], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        got, text = run("verify", coll_path)
    finally:
        child.communicate("\n", timeout=60)
    assert got == cli.VERIFY_IN_USE == 3, text
    assert "busy  collection: in use by another process" in text
    assert "FAIL" not in text and "failure(s)" not in text
    assert run("verify", coll_path)[0] == 0
    help_text = io.StringIO()
    with pytest.raises(SystemExit):
        sys.stdout, saved = help_text, sys.stdout
        try:
            cli.main(["verify", "--help"])
        finally:
            sys.stdout = saved
    assert "3 not checked: another process holds the collection" in " ".join(
        help_text.getvalue().split())


def test_python_dash_m_tesk_runs_the_tool(coll_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run([sys.executable, "-m", "tesk", "verify", coll_path],
                          capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "0 failure(s)" in proc.stdout


def test_a_pending_snapshot_commit_is_read_through_then_finished(coll_path):
    # What a writer killed between a checkpoint's commit point and its renames
    # leaves: the new documents and manifest under their temporary names and
    # the record naming them. Here the new snapshot lacks a0 and has folded
    # the log.
    with open(os.path.join(coll_path, "docs.json"), "rb") as f:
        docs = json.load(f)
    with open(os.path.join(coll_path, "docs.tmp"), "w") as f:
        json.dump([d for d in docs if d["id"] != "a0"], f, indent=2)
    with open(os.path.join(coll_path, "manifest.json"), "rb") as f:
        manifest = json.load(f)
    active = manifest["wal_active_seq"]
    with open(os.path.join(coll_path, "manifest.tmp"), "w") as f:
        json.dump({"wal_active_seq": active + 1, "wal_checkpoint_seq": active,
                   "wal_ops_since_checkpoint": 0, "wal_bytes_since_checkpoint": 0}, f)
    # The checkpoint creates the segment its manifest names before the commit.
    open(os.path.join(coll_path, "wal-%020d.jsonl" % (active + 1)), "w").close()
    with open(os.path.join(coll_path, "snapshot-commit.json"), "w") as f:
        json.dump({"replace": ["docs.json", "manifest.json"], "remove": []}, f)
    before = tree_bytes(coll_path)

    code, text = run("verify", coll_path)
    assert code == 0, text
    assert "ok    load (snapshot and log replay): 9 document(s)" in text
    assert "warn  file snapshot-commit.json" in text
    assert "docs.tmp" not in text and "manifest.tmp" not in text
    info = json.loads(run("info", coll_path, "--json")[1])
    assert info["documents"] == 9
    assert tree_bytes(coll_path) == before  # readers wrote nothing

    writer = tn.open(coll_path, reload=True)
    assert writer.count() == 9 and writer.get("a0") is None
    del writer
    left = os.listdir(coll_path)
    assert "snapshot-commit.json" not in left and not [n for n in left if n.endswith(".tmp")]
    with open(os.path.join(coll_path, "manifest.json"), "rb") as f:
        assert json.load(f)["wal_checkpoint_seq"] == active


def test_info_reports_ivf_lists_apart_from_the_schema(tmp_path):
    path = str(tmp_path / "ivf")
    s = tn.CollectionSchema("c", vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 4)])
    with tn.create_and_open(path, s) as c:
        assert c.insert([tn.Doc(f"d{i}", vectors={"v": [i % 7, i % 5, i % 3, 1.0]})
                         for i in range(300)]).ok()
        c.create_index("v", tn.IVFIndexParam(n_list=8))
    code, text = run("info", path, "--json")
    files = {f["name"]: f for f in json.loads(text)["disk"]["files"]}
    parts = files["schema.json"]["parts"]
    assert set(parts) == {"schema", "IVF lists"} and sum(parts.values()) == files["schema.json"]["bytes"]
    assert parts["IVF lists"] > parts["schema"]
