"""The `tesk` command: look inside, check, compact, export, import and
query a collection directory from the shell.

    tesk info PATH            schema, counts, indexes, log state, sizes on disk
    tesk verify PATH          load read-only and check every file and index (exit 0/1/3)
    tesk stats PATH           the collection's statistics
    tesk compact PATH         optimize (compact documents, rebuild indexes) + checkpoint
    tesk export PATH          documents as JSON lines
    tesk import PATH FILE     JSON lines into a collection (created when missing)
    tesk query PATH ...       a vector, sparse, by-id or full-text query, as a table

Everything goes through the public module `tesk_native`. Every command loads
the directory afresh (an open with reload); the reading commands open it
read-only and change nothing in it.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys

import tesk_native as tn

from tesk import _directory, _jsonl, _schema, _verify
from tesk._progress import ProgressBar, engine_progress

FETCH_BATCH = 512


class CliError(Exception):
    """A failure reported as one line on stderr and exit status 1."""


# --- opening ---------------------------------------------------------------


def _require_collection(path: str) -> None:
    # Checked before any open: opening a path that is not a collection would
    # create the directory and a lock file in it.
    if not _directory.is_collection_dir(path):
        raise CliError(f"not a collection directory (no {_directory.SCHEMA_FILE}): {path}")


def open_read_only(path: str):
    _require_collection(path)
    try:
        return tn.open(path, option=tn.CollectionOption(read_only=True), reload=True)
    except (OSError, ValueError, RuntimeError) as e:
        raise CliError(f"cannot open {path}: {e}") from None


def open_writable(path: str):
    _require_collection(path)
    try:
        return tn.open(path, reload=True)
    except (OSError, ValueError, RuntimeError) as e:
        raise CliError(f"cannot open {path} for writing: {e}") from None


# --- output ----------------------------------------------------------------


def human_bytes(n: int) -> str:
    size = float(n)
    for unit in ("B", "KiB", "MiB", "GiB"):
        if size < 1024 or unit == "GiB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1024
    return f"{n} B"


def _cell(value, width: int = 48) -> str:
    text = value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)
    text = text.replace("\n", " ")
    return text if len(text) <= width else text[: width - 1] + "…"


def table(headers: list[str], rows: list[list], out) -> None:
    cells = [[_cell(c) for c in row] for row in rows]
    widths = [max([len(h)] + [len(r[i]) for r in cells]) for i, h in enumerate(headers)]
    line = "  ".join(h.ljust(w) for h, w in zip(headers, widths))
    print(line.rstrip(), file=out)
    print("  ".join("-" * w for w in widths), file=out)
    for r in cells:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip(), file=out)


def _json_out(data, out) -> None:
    print(json.dumps(data, indent=2, ensure_ascii=False), file=out)


# --- info ------------------------------------------------------------------


def collection_info(path: str) -> dict:
    coll = open_read_only(path)
    facts = _directory.scan(path)
    stats = coll.stats
    ids = coll.ids()
    active = stats.wal_active_seq
    return {
        "path": path,
        "schema": _schema.describe(coll.schema),
        "documents": len(ids),
        "distinct_ids": len(set(ids)),
        "log": {
            "active_segment": active,
            "checkpoint_segment": stats.wal_checkpoint_seq,
            "records_since_checkpoint": facts.pending_records(),
            "segments": [
                {"seq": s.seq, "bytes": s.size, "records": s.records} for s in facts.segments
            ],
        },
        "disk": {
            "total_bytes": facts.total_bytes,
            "by_role": facts.bytes_by_role(),
            "files": [{"name": f.name, "bytes": f.size, "role": f.role}
                      | ({"parts": f.parts} if f.parts else {}) for f in facts.files],
        },
    }


def _file_role(f: dict) -> str:
    """"schema" or, for a schema file holding built indexes, what it holds:
    "schema 2.0 KiB + graph index 1.1 MiB"."""
    parts = f.get("parts")
    if not parts:
        return f["role"]
    return " + ".join(f"{role} {human_bytes(n)}" for role, n in sorted(
        parts.items(), key=lambda kv: (kv[0] != "schema", kv[0])))


def cmd_info(args, out) -> int:
    info = collection_info(args.path)
    if args.json:
        _json_out(info, out)
        return 0
    schema = info["schema"]
    print(f"collection  {schema['name']}  ({info['path']})", file=out)
    dup = info["documents"] - info["distinct_ids"]
    print(f"documents   {info['documents']}" + (f"  ({dup} repeated ids)" if dup else ""),
          file=out)
    log = info["log"]
    print(f"log         active segment {log['active_segment']}, checkpoint "
          f"{log['checkpoint_segment']}, {log['records_since_checkpoint']} record(s) since "
          f"the last checkpoint", file=out)
    disk = info["disk"]
    roles = ", ".join(f"{role} {human_bytes(n)}" for role, n in sorted(disk["by_role"].items()))
    print(f"disk        {human_bytes(disk['total_bytes'])} ({roles})", file=out)
    print("\nfields", file=out)
    table(["name", "type", "nullable", "index"],
          [[f["name"], f["type"], "yes" if f["nullable"] else "no", f["index"]]
           for f in schema["fields"]], out)
    print("\nvectors", file=out)
    table(["name", "type", "dimension", "index"],
          [[v["name"], v["type"], str(v["dimension"]), v["index"]] for v in schema["vectors"]],
          out)
    if args.files:
        print("\nfiles", file=out)
        table(["name", "size", "role"],
              [[f["name"], human_bytes(f["bytes"]), _file_role(f)] for f in disk["files"]], out)
    return 0


# --- verify ----------------------------------------------------------------


# Exit statuses of `tesk verify`.
VERIFY_OK, VERIFY_DAMAGED, VERIFY_IN_USE = 0, 1, 3
VERIFY_EXIT_HELP = (
    "exit status: 0 no failure found; 1 failures found (damage, lost writes, or the "
    "collection does not load); 2 wrong usage; 3 not checked: another process holds the "
    "collection open for writing (run it again when the writer is done)"
)


def cmd_verify(args, out) -> int:
    report = _verify.verify(args.path, open_read_only)
    for check in report.checks:
        print(f"{check.outcome:<4}  {check.what}" + (f": {check.detail}" if check.detail else ""),
              file=out)
    if report.in_use:
        print("\nnot checked: the collection is in use by another process", file=out)
        return VERIFY_IN_USE
    print(f"\n{report.failures} failure(s), {report.warnings} warning(s)", file=out)
    return VERIFY_DAMAGED if report.failures else VERIFY_OK


# --- stats -----------------------------------------------------------------


def stats_dict(stats) -> dict:
    names = [n for n in dir(stats) if not n.startswith("_")]
    return {n: getattr(stats, n) for n in names if not callable(getattr(stats, n))}


def cmd_stats(args, out) -> int:
    coll = open_read_only(args.path)
    data = stats_dict(coll.stats)
    if args.json:
        _json_out(data, out)
        return 0
    width = max(len(k) for k in data)
    for key, value in data.items():
        print(f"{key:<{width}}  {value}", file=out)
    return 0


# --- compact ---------------------------------------------------------------


def cmd_compact(args, out) -> int:
    before = _directory.scan(args.path)
    coll = open_writable(args.path)
    docs_before = coll.count()
    option = tn.OptimizeOption(compact_docs=True, rebuild_ann_metadata=True, checkpoint=True)
    with engine_progress(ProgressBar()):
        try:
            coll.optimize(option)
            coll.flush()
        except (OSError, ValueError, RuntimeError) as e:
            raise CliError(f"compact failed: {e}") from None
    docs_after = coll.count()
    after = _directory.scan(args.path)
    print(f"documents   {docs_before} -> {docs_after}", file=out)
    print(f"log         {len(before.segments)} segment(s), {before.pending_records()} record(s) "
          f"since checkpoint -> {len(after.segments)} segment(s), "
          f"{after.pending_records()} record(s)", file=out)
    print(f"disk        {human_bytes(before.total_bytes)} -> {human_bytes(after.total_bytes)}",
          file=out)
    return 0


# --- export / import -------------------------------------------------------


def cmd_export(args, out) -> int:
    coll = open_read_only(args.path)
    try:
        ids = coll.ids(args.filter)
    except ValueError as e:
        raise CliError(str(e)) from None
    repeated = len(ids) - len(set(ids))
    if repeated:
        print(f"tesk: warning: {repeated} document(s) repeat an id; only the first document "
              "of each id is exported", file=sys.stderr)
    target = out if args.output in (None, "-") else open(args.output, "w", encoding="utf-8")
    seen = set()
    written = 0
    try:
        unique = [i for i in ids if not (i in seen or seen.add(i))]
        for start in range(0, len(unique), FETCH_BATCH):
            batch = unique[start : start + FETCH_BATCH]
            found = coll.fetch(batch)
            for doc_id in batch:
                if doc_id in found:
                    target.write(_jsonl.doc_to_line(found[doc_id]) + "\n")
                    written += 1
    finally:
        if target is not out:
            target.close()
    print(f"exported {written} document(s)", file=sys.stderr)
    return 0


def _read_lines(source: str) -> list[str]:
    if source == "-":
        return sys.stdin.read().splitlines()
    try:
        with open(source, encoding="utf-8") as f:
            return f.read().splitlines()
    except OSError as e:
        raise CliError(f"cannot read {source}: {e}") from None


def cmd_import(args, out) -> int:
    lines = [(n, line) for n, line in enumerate(_read_lines(args.file), 1) if line.strip()]
    try:
        records = [_jsonl.parse_line(line, n) for n, line in lines]
        docs = [_jsonl.make_doc(i, f, v, n) for (n, _), (i, f, v) in zip(lines, records)]
    except _jsonl.LineError as e:
        raise CliError(f"{args.file}: {e}") from None
    if _directory.is_collection_dir(args.path):
        coll = open_writable(args.path)
        created = False
    else:
        if os.path.exists(args.path) and os.listdir(args.path):
            raise CliError(f"not a collection directory and not empty: {args.path}")
        inference = _schema.SchemaInference()
        for _, fields, vectors in records:
            inference.add(fields, vectors)
        name = os.path.basename(os.path.normpath(args.path)) or "collection"
        try:
            coll = tn.create_and_open(args.path, inference.schema(name))
        except (OSError, ValueError, RuntimeError) as e:
            raise CliError(f"cannot create {args.path}: {e}") from None
        created = True
    write = coll.insert if args.mode == "insert" else coll.upsert
    bar = ProgressBar()
    try:
        for start in range(0, len(docs), args.batch):
            status = write(docs[start : start + args.batch])
            if not status.ok():
                raise CliError(f"write failed after {start} document(s): {status.message}")
            bar.update("import", min(start + args.batch, len(docs)) / max(len(docs), 1))
        coll.flush()
    finally:
        bar.finish()
    verb = "created the collection and imported" if created else "imported"
    print(f"{verb} {len(docs)} document(s) ({args.mode}); {coll.count()} stored", file=out)
    return 0


# --- query -----------------------------------------------------------------


def parse_vector(text: str) -> list[float]:
    """A dense vector given as a JSON array or as numbers separated by
    commas or blanks."""
    text = text.strip()
    try:
        value = json.loads(text) if text.startswith("[") else [
            float(x) for x in text.replace(",", " ").split()
        ]
    except ValueError as e:
        raise CliError(f"--vector: not a list of numbers: {e}") from None
    if not isinstance(value, list) or not value or not all(
        isinstance(x, (int, float)) and not isinstance(x, bool) and math.isfinite(x)
        for x in value
    ):
        raise CliError("--vector: expected a non-empty list of finite numbers")
    return [float(x) for x in value]


def parse_sparse(text: str) -> dict[str, float]:
    try:
        value = json.loads(text)
    except ValueError as e:
        raise CliError(f"--sparse: not JSON: {e}") from None
    if not isinstance(value, dict) or not all(
        isinstance(w, (int, float)) and not isinstance(w, bool) for w in value.values()
    ):
        raise CliError('--sparse: expected an object of weights, e.g. {"term": 0.5}')
    return {k: float(w) for k, w in value.items()}


def _pick_column(schema, wanted: str | None, kind: str) -> str:
    if wanted:
        return wanted
    if kind == "text":
        names = [f.name for f in schema.fields if _schema.index_kind(f.index_param) == "FTS"]
    else:
        sparse = kind == "sparse"
        names = [v.name for v in schema.vectors
                 if (v.data_type in (tn.DataType.SPARSE_VECTOR_FP16,
                                     tn.DataType.SPARSE_VECTOR_FP32)) == sparse]
    if len(names) == 1:
        return names[0]
    what = {"text": "full-text indexed field", "sparse": "sparse vector column",
            "dense": "dense vector column"}[kind]
    raise CliError(f"--field is needed: the collection has {len(names)} {what}s "
                   f"({', '.join(names) or 'none'})")


def cmd_query(args, out) -> int:
    coll = open_read_only(args.path)
    sources = [s for s in ("vector", "sparse", "id", "text") if getattr(args, s) is not None]
    if len(sources) != 1:
        raise CliError("give exactly one of --vector, --sparse, --id, --text")
    source = sources[0]
    schema = coll.schema
    kind = {"vector": "dense", "id": "dense", "sparse": "sparse", "text": "text"}[source]
    column = _pick_column(schema, args.field, kind)
    try:
        if source == "vector":
            q = tn.Query(column, vector=parse_vector(args.vector))
        elif source == "sparse":
            q = tn.Query(column, sparse_vector=parse_sparse(args.sparse))
        elif source == "id":
            q = tn.Query(column, id=args.id)
        else:
            q = tn.Query(column, fts=tn.Fts(query_string=args.text))
        output_fields = args.output_fields.split(",") if args.output_fields else None
        hits = coll.query(q, topk=args.topk, filter=args.filter, output_fields=output_fields)
    except (TypeError, ValueError, RuntimeError) as e:
        raise CliError(str(e)) from None
    if args.json:
        _json_out([{"id": d.id, "score": d.score, "fields": d.fields} for d in hits], out)
        return 0
    names: list[str] = []
    for d in hits:
        names += [n for n in d.fields if n not in names]
    rows = [[str(rank), d.id, f"{d.score + 0.0:.6g}"] + [d.fields.get(n, "") for n in names]
            for rank, d in enumerate(hits, 1)]
    table(["#", "id", "score"] + names, rows, out)
    print(f"\n{len(hits)} result(s)", file=out)
    return 0


# --- entry -----------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tesk", description="Look inside, check and work with tesk collection directories."
    )
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser("info", help="schema, counts, indexes, log state, sizes on disk")
    p.add_argument("path")
    p.add_argument("--files", action="store_true", help="list every file with its size")
    p.add_argument("--json", action="store_true", help="print JSON")
    p.set_defaults(run=cmd_info)

    p = sub.add_parser("verify", help="load read-only and check every file and index "
                                      "(exit status 1 on a failure, 3 when in use)",
                       epilog=VERIFY_EXIT_HELP)
    p.add_argument("path")
    p.set_defaults(run=cmd_verify)

    p = sub.add_parser("stats", help="the collection's statistics")
    p.add_argument("path")
    p.add_argument("--json", action="store_true", help="print JSON")
    p.set_defaults(run=cmd_stats)

    p = sub.add_parser("compact", help="keep the latest document of each id, rebuild the "
                                       "indexes and checkpoint")
    p.add_argument("path")
    p.set_defaults(run=cmd_compact)

    p = sub.add_parser("export", help="documents as JSON lines")
    p.add_argument("path")
    p.add_argument("--format", choices=["jsonl"], default="jsonl")
    p.add_argument("-o", "--output", help="file to write (default: standard output)")
    p.add_argument("--filter", help="export only the documents this expression selects")
    p.set_defaults(run=cmd_export)

    p = sub.add_parser("import", help="JSON lines (as written by export) into a collection; "
                                      "a missing collection is created with a schema "
                                      "inferred from the documents")
    p.add_argument("path")
    p.add_argument("file", help="JSON-lines file, or - for standard input")
    p.add_argument("--format", choices=["jsonl"], default="jsonl")
    p.add_argument("--mode", choices=["upsert", "insert"], default="upsert")
    p.add_argument("--batch", type=int, default=1000, help="documents per write")
    p.set_defaults(run=cmd_import)

    p = sub.add_parser("query", help="run one query and print the results as a table")
    p.add_argument("path")
    p.add_argument("--vector", help="dense query vector: JSON array or comma-separated numbers")
    p.add_argument("--sparse", help='sparse query vector as JSON, e.g. {"term": 1.0}')
    p.add_argument("--id", help="query with the stored vector of this document")
    p.add_argument("--text", help="full-text query string (BM25)")
    p.add_argument("--field", help="column to search (default: the only one that fits)")
    p.add_argument("--filter", help="filter expression, e.g. \"year >= 2020\"")
    p.add_argument("--topk", type=int, default=10)
    p.add_argument("--output-fields", help="comma-separated fields to show (default: all)")
    p.add_argument("--json", action="store_true", help="print JSON")
    p.set_defaults(run=cmd_query)
    return parser


def main(argv: list[str] | None = None, out=None) -> int:
    args = build_parser().parse_args(argv)
    out = out if out is not None else sys.stdout
    if getattr(args, "batch", 1) < 1 or getattr(args, "topk", 0) < 0:
        print("tesk: error: --batch must be at least 1 and --topk not negative", file=sys.stderr)
        return 2
    try:
        return args.run(args, out)
    except CliError as e:
        print(f"tesk: error: {e}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        return 0
