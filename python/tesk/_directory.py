"""What the files of a collection directory say, read without opening it.

A collection directory holds its snapshot (schema.json, docs.json or
docs-{k}.json, inverted_indexes.json, fts_indexes.json), its write-ahead log
(manifest.json and wal-{20 digits}.jsonl segments), the process lock file
tesk.lock, DiskANN index files under index/, and, only while a snapshot is
being written, files with the extension .tmp. A snapshot's files are written
under their .tmp names first; the commit record snapshot-commit.json then
names the .tmp files that replace them (and the files to remove), and is
deleted once the renames are done. A record left by a crash means the .tmp
files it names are the snapshot: readers read them, and the next writable
open finishes the renames.
"""

from __future__ import annotations

import json
import os
import re
from dataclasses import dataclass, field

SCHEMA_FILE = "schema.json"
MANIFEST_FILE = "manifest.json"
LOCK_FILE = "tesk.lock"
COMMIT_FILE = "snapshot-commit.json"
INDEX_MAP_FILES = ("inverted_indexes.json", "fts_indexes.json")
_DOCS_RE = re.compile(r"^docs(-\d+)?\.json$")
_WAL_RE = re.compile(r"^wal-(\d{20})\.jsonl$")


def pending_commit(path: str) -> dict | None:
    """The commit record of an interrupted snapshot write ({"replace": [...],
    "remove": [...]}), or None."""
    try:
        with open(os.path.join(path, COMMIT_FILE), "rb") as f:
            record = json.load(f)
    except (OSError, ValueError):
        return None
    return record if isinstance(record, dict) else None


def snapshot_file(path: str, name: str) -> str:
    """Where the snapshot file `name` is read from: its .tmp file while a
    pending commit record names it, else the file itself."""
    full = os.path.join(path, name)
    record = pending_commit(path)
    if record and name in (record.get("replace") or []):
        tmp = os.path.splitext(full)[0] + ".tmp"
        if os.path.isfile(tmp):
            return tmp
    return full


def is_collection_dir(path: str) -> bool:
    """Whether `path` holds a collection (its schema file is there)."""
    return os.path.isfile(snapshot_file(path, SCHEMA_FILE))


@dataclass
class DirFile:
    name: str  # relative to the collection directory, '/'-separated
    size: int
    role: str
    # Bytes by kind of content when the file holds several (schema.json
    # holds the built graphs and IVF lists beside the column definitions).
    parts: dict[str, int] | None = None


@dataclass
class LogSegment:
    seq: int
    name: str
    size: int
    records: int  # complete lines
    torn_tail: bool  # bytes after the last newline


@dataclass
class DirectoryFacts:
    files: list[DirFile] = field(default_factory=list)
    segments: list[LogSegment] = field(default_factory=list)
    manifest: dict | None = None

    @property
    def total_bytes(self) -> int:
        return sum(f.size for f in self.files)

    def bytes_by_role(self) -> dict[str, int]:
        out: dict[str, int] = {}
        for f in self.files:
            for role, size in (f.parts or {f.role: f.size}).items():
                out[role] = out.get(role, 0) + size
        return out

    def pending_records(self) -> int:
        """Log records written after the last checkpoint."""
        checkpoint = (self.manifest or {}).get("wal_checkpoint_seq", 0)
        return sum(s.records for s in self.segments if s.seq > checkpoint)


def _role(name: str) -> str:
    base = os.path.basename(name)
    if "/" in name:
        return "index file" if name.startswith("index/") else "other"
    if base == SCHEMA_FILE:
        return "schema"
    if _DOCS_RE.match(base):
        return "documents"
    if base in INDEX_MAP_FILES:
        return "scalar/full-text indexes"
    if base == MANIFEST_FILE or _WAL_RE.match(base):
        return "log"
    if base == LOCK_FILE:
        return "lock"
    if base == COMMIT_FILE:
        return "commit record"
    if base.endswith(".tmp"):
        return "temporary"
    return "other"


# Members of a vector column's index metadata that hold built structures
# rather than settings, and the kind of content they are reported as.
_STRUCTURE_KEYS = ((b'"graph": ', "graph index"), (b'"coarse_centroids": ', "IVF lists"),
                   (b'"postings": ', "IVF lists"))


def _schema_parts(path: str, size: int) -> dict[str, int] | None:
    """Bytes of schema.json by content: the built graphs, the IVF lists and
    the rest (the schema). The file is written with one element per line and
    a container's closing bracket at its key's indentation, so a member is
    the lines from its key to that bracket. None when nothing is built."""
    parts: dict[str, int] = {}
    inside: tuple[str, int] | None = None
    with open(path, "rb") as f:
        for line in f:
            stripped = line.lstrip(b" ")
            indent = len(line) - len(stripped)
            if inside is not None:
                parts[inside[0]] += len(line)
                if indent == inside[1] and stripped[:1] in (b"}", b"]"):
                    inside = None
                continue
            for key, role in _STRUCTURE_KEYS:
                if stripped.startswith(key):
                    parts[role] = parts.get(role, 0) + len(line)
                    if stripped.rstrip().endswith((b"{", b"[")):
                        inside = (role, indent)
                    break
    if not parts:
        return None
    parts["schema"] = max(size - sum(parts.values()), 0)
    return parts


def _count_lines(path: str) -> tuple[int, bool]:
    lines = 0
    last = b"\n"
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            lines += chunk.count(b"\n")
            last = chunk[-1:]
    return lines, last != b"\n"


def scan(path: str) -> DirectoryFacts:
    """Lists the files of the directory with their sizes and roles, the log
    segments and the manifest (None when absent or unreadable)."""
    facts = DirectoryFacts()
    for root, dirs, files in os.walk(path):
        dirs.sort()
        for name in sorted(files):
            full = os.path.join(root, name)
            rel = os.path.relpath(full, path).replace(os.sep, "/")
            size = os.path.getsize(full)
            parts = _schema_parts(full, size) if rel == SCHEMA_FILE else None
            facts.files.append(DirFile(rel, size, _role(rel), parts))
            m = _WAL_RE.match(rel)
            if m:
                records, torn = _count_lines(full)
                facts.segments.append(
                    LogSegment(int(m.group(1)), rel, os.path.getsize(full), records, torn)
                )
    facts.segments.sort(key=lambda s: s.seq)
    try:
        with open(snapshot_file(path, MANIFEST_FILE), "rb") as f:
            manifest = json.load(f)
        facts.manifest = manifest if isinstance(manifest, dict) else None
    except (OSError, ValueError):
        facts.manifest = None
    return facts

