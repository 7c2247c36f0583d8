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
from dataclasses import dataclass, field

import tesk_native as tn

# The layout comes from the module: the names it writes and how it tells
# its files apart.
_FILES = tn._DIRECTORY_FILES
SCHEMA_FILE: str = _FILES["schema"]
MANIFEST_FILE: str = _FILES["manifest"]
LOCK_FILE: str = _FILES["lock"]
COMMIT_FILE: str = _FILES["commit"]
INDEX_MAP_FILES: tuple[str, ...] = tuple(_FILES["index_maps"])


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
    return tn._snapshot_path(path, name)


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


# How each kind of file the module tells apart is reported.
_ROLES = {
    "schema": "schema",
    "documents": "documents",
    "index maps": "scalar/full-text indexes",
    "manifest": "log",
    "log segment": "log",
    "lock": "lock",
    "commit record": "commit record",
    "temporary": "temporary",
    "index file": "index file",
}


def _role(name: str) -> str:
    return _ROLES.get(tn._file_kind(name), "other")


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
            seq = tn._log_segment_seq(rel) if "/" not in rel else None
            if seq is not None:
                records, torn = _count_lines(full)
                facts.segments.append(LogSegment(seq, rel, size, records, torn))
    facts.segments.sort(key=lambda s: s.seq)
    try:
        with open(snapshot_file(path, MANIFEST_FILE), "rb") as f:
            manifest = json.load(f)
        facts.manifest = manifest if isinstance(manifest, dict) else None
    except (OSError, ValueError):
        facts.manifest = None
    return facts

