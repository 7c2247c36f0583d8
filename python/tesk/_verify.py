"""`tesk verify`: load a collection read-only and check its files, its
documents and its indexes. Nothing in the directory is written.

Loading already parses the snapshot and replays the log; on top of that the
checks cover what a load tolerates silently (an unreadable index-map file, a
torn log tail, leftover temporary files), what no load looks at (vector
values, DiskANN files), and whether every index answers a probe query with
stored documents in score order.
"""

from __future__ import annotations

import json
import math
import os
import re
import warnings
from dataclasses import dataclass, field

import tesk_native as tn

from tesk import _directory, _schema

FETCH_BATCH = 512
_VECTOR_INDEX_KINDS = {"HNSW", "HNSW_RABITQ", "IVF", "VAMANA", "DISKANN", "FLAT"}
_WORD_RE = re.compile(r"\w{3,}")
# Files an index build writes in index/: a DiskANN file or its temporary.
_INDEX_FILE_RE = re.compile(r"^index/[^/]+\.diskann(\.tmp)?$")


@dataclass
class Check:
    outcome: str  # "ok", "warn" or "FAIL"
    what: str
    detail: str = ""


# What a read-only open says when a writer of another process holds the
# collection: nothing can be checked then, and nothing is known to be wrong.
_LOCKED_FOR_WRITING = "is locked for writing by another process"
# The load's advisory for log segments it should have found.
_LOST_SEGMENT = re.compile(r"^log segments? wal-")


@dataclass
class Report:
    checks: list[Check] = field(default_factory=list)
    # Another process writes the collection: it was not checked.
    in_use: bool = False

    def add(self, outcome: str, what: str, detail: str = "") -> None:
        self.checks.append(Check(outcome, what, detail))

    @property
    def failures(self) -> int:
        return sum(c.outcome == "FAIL" for c in self.checks)

    @property
    def warnings(self) -> int:
        return sum(c.outcome == "warn" for c in self.checks)


def verify(path: str, open_read_only) -> Report:
    report = Report()
    if not _directory.is_collection_dir(path):
        report.add("FAIL", "collection directory", f"no {_directory.SCHEMA_FILE} in {path}")
        return report
    try:
        with warnings.catch_warnings(record=True) as advisories:
            warnings.simplefilter("always")
            coll = open_read_only(path)
    except Exception as e:  # every other reason a load fails is a verification failure
        if _LOCKED_FOR_WRITING in str(e):
            report.in_use = True
            report.add("busy", "collection", "in use by another process (a writer holds its "
                                             "lock); not checked")
        else:
            report.add("FAIL", "load (snapshot and log replay)", str(e))
        return report
    report.add("ok", "load (snapshot and log replay)", f"{coll.count()} document(s)")
    for w in advisories:
        # A lost segment held acknowledged writes: damage, not a remark.
        text = str(w.message)
        report.add("FAIL" if _LOST_SEGMENT.match(text) else "warn", "load", text)
    schema = coll.schema
    _check_files(path, schema, report)
    probes = _check_documents(coll, schema, report)
    _check_indexes(coll, schema, probes, report)
    return report


def _check_files(path: str, schema, report: Report) -> None:
    facts = _directory.scan(path)
    pending = _directory.pending_commit(path)
    if pending is not None:
        report.add("warn", f"file {_directory.COMMIT_FILE}",
                   "a snapshot write was interrupted after its commit point: its temporary "
                   "files are the snapshot (the next writable open renames them)")
    named = {os.path.splitext(n)[0] + ".tmp" for n in (pending or {}).get("replace") or []}
    for f in facts.files:
        if f.role == "temporary" and f.name not in named:
            report.add("warn", f"file {f.name}",
                       "temporary file left by an interrupted snapshot write")
        elif f.role == "other":
            report.add("warn", f"file {f.name}", "not a file of a collection")
    active = (facts.manifest or {}).get("wal_active_seq")
    for s in facts.segments:
        if s.torn_tail:
            outcome = "warn" if s.seq == active else "FAIL"
            report.add(outcome, f"log segment {s.name}",
                       "ends in an incomplete record (skipped when loading)")
    report.add("ok", "log", f"{len(facts.segments)} segment(s), "
                            f"{facts.pending_records()} record(s) since the last checkpoint")

    # The index-map files: a load that cannot read one of them rebuilds or
    # drops indexes without a word, so they are read here.
    declared = {"inverted_indexes.json": "INVERT", "fts_indexes.json": "FTS"}
    for name, kind in declared.items():
        columns = [f.name for f in schema.fields if _schema.index_kind(f.index_param) == kind]
        full = _directory.snapshot_file(path, name)
        if not os.path.exists(full):
            continue
        try:
            with open(full, "rb") as fh:
                data = json.load(fh)
        except (OSError, ValueError) as e:
            report.add("FAIL", f"file {name}", f"unreadable: {e}")
            continue
        if not isinstance(data, dict):
            report.add("FAIL", f"file {name}", "not a JSON object")
            continue
        missing = [c for c in columns if c not in data]
        if missing:
            report.add("FAIL", f"file {name}",
                       f"no index for {', '.join(missing)} (create_index on the column rebuilds it)")
        else:
            report.add("ok", f"file {name}", f"{len(data)} index(es)")

    named = {c.index_param.get("file") for c in list(schema.vectors) + list(schema.fields)
             if isinstance(c.index_param, dict)}
    for f in facts.files:
        if f.role == "index file" and _INDEX_FILE_RE.match(f.name) and f.name not in named:
            report.add("warn", f"file {f.name}",
                       "no column's index names it (the next optimize removes it)")

    for v in schema.vectors:
        param = v.index_param
        if _schema.index_kind(param) == "DISKANN" and isinstance(param.get("file"), str):
            target = os.path.realpath(os.path.join(path, param["file"]))
            inside = target.startswith(os.path.realpath(path) + os.sep)
            if not inside or not os.path.isfile(target):
                report.add("FAIL", f"index file of {v.name}", f"missing: {param['file']}")
            else:
                report.add("ok", f"index file of {v.name}", param["file"])


def _check_documents(coll, schema, report: Report) -> dict:
    """Checks every document's vectors; returns, per vector column, the
    first stored document holding a vector there (the probe for its index)
    and, per full-text field, the first text."""
    ids = coll.ids()
    if len(ids) != coll.count():
        report.add("FAIL", "documents", f"{coll.count()} counted but {len(ids)} listed")
    repeated = len(ids) - len(set(ids))
    if repeated:
        report.add("warn", "documents", f"{repeated} document(s) repeat an id "
                                        "(lookups see the first; compact keeps the latest)")
    dims = {v.name: v.dimension for v in schema.vectors}
    text_fields = [f.name for f in schema.fields if _schema.index_kind(f.index_param) == "FTS"]
    probes: dict = {}
    bad: list[str] = []
    unique = list(dict.fromkeys(ids))
    for start in range(0, len(unique), FETCH_BATCH):
        found = coll.fetch(unique[start : start + FETCH_BATCH])
        for doc in found.values():
            for name, vec in doc.vectors.items():
                values = vec.values() if isinstance(vec, dict) else vec
                if not all(math.isfinite(x) for x in values):
                    bad.append(f"{doc.id}: non-finite value in {name}")
                elif isinstance(vec, list) and dims.get(name) and len(vec) != dims[name]:
                    bad.append(f"{doc.id}: {name} has {len(vec)} dimensions, not {dims[name]}")
                elif isinstance(vec, list) and vec and name not in probes:
                    probes[name] = (doc.id, vec)
            for name in text_fields:
                text = doc.field(name)
                if isinstance(text, str) and ("text:" + name) not in probes:
                    if m := _WORD_RE.search(text):
                        probes["text:" + name] = (doc.id, m.group(0))
    if bad:
        more = f" (and {len(bad) - 5} more)" if len(bad) > 5 else ""
        report.add("FAIL", "document vectors", "; ".join(bad[:5]) + more)
    else:
        report.add("ok", "document vectors", f"{len(unique)} document(s) read")
    return probes


def _results_sane(hits, stored: set) -> str:
    scores = [d.score for d in hits]
    if any(d.id not in stored for d in hits):
        return "returned an id that is not stored"
    if any(s is None or not math.isfinite(s) for s in scores):
        return "returned a missing or non-finite score"
    if any(a < b for a, b in zip(scores, scores[1:])):
        return "results are not in score order"
    return ""


def _check_indexes(coll, schema, probes: dict, report: Report) -> None:
    stored = set(coll.ids())
    for v in schema.vectors:
        kind = _schema.index_kind(v.index_param)
        if kind not in _VECTOR_INDEX_KINDS:
            continue
        what = f"index {kind} on {v.name}"
        if v.index_param.get("built") is not True and kind != "FLAT":
            report.add("warn", what, "declared but not built (queries scan)")
            continue
        if v.name not in probes:
            report.add("ok", what, "no document to probe with")
            continue
        doc_id, vec = probes[v.name]
        try:
            hits = coll.query(tn.Query(v.name, vector=vec), topk=10)
        except Exception as e:
            report.add("FAIL", what, f"probe query failed: {e}")
            continue
        problem = "returned nothing" if not hits else _results_sane(hits, stored)
        if problem:
            report.add("FAIL", what, f"probe query {problem}")
            continue
        metric = _schema.metric_of(v.index_param)
        self_found = any(d.id == doc_id for d in hits)
        if metric in (tn.MetricType.L2, tn.MetricType.COSINE) and not self_found:
            report.add("warn", what, f"probe with the vector of {doc_id} did not find it "
                                     "in the top 10")
        else:
            report.add("ok", what, f"probe query answered {len(hits)} result(s)")
    for f in schema.fields:
        if _schema.index_kind(f.index_param) != "FTS":
            continue
        what = f"full-text index on {f.name}"
        probe = probes.get("text:" + f.name)
        if probe is None:
            report.add("ok", what, "no text to probe with")
            continue
        doc_id, word = probe
        try:
            hits = coll.query(tn.Query(f.name, fts=tn.Fts(match_string=word)), topk=10)
        except Exception as e:
            report.add("FAIL", what, f"probe query failed: {e}")
            continue
        problem = "found nothing" if not hits else _results_sane(hits, stored)
        if problem:
            report.add("warn" if not hits else "FAIL", what, f"probe for '{word}' {problem}")
        else:
            report.add("ok", what, f"probe for '{word}' answered {len(hits)} result(s)")
