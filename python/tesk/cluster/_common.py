"""Routing and errors shared by the cluster handle and its shard actors."""

from __future__ import annotations

_FNV_OFFSET = 0xCBF29CE484222325
_FNV_PRIME = 0x100000001B3
_MASK64 = (1 << 64) - 1


# --- routing -------------------------------------------------------------------


def fnv1a64(data: bytes) -> int:
    """64-bit FNV-1a of the bytes."""
    h = _FNV_OFFSET
    for b in data:
        h = ((h ^ b) * _FNV_PRIME) & _MASK64
    return h


def shard_of(doc_id: str, shards: int) -> int:
    """The shard that owns a document id."""
    if not isinstance(doc_id, str):
        raise TypeError(f"document id must be str, not {type(doc_id).__name__}")
    return fnv1a64(doc_id.encode("utf-8")) % shards


# --- errors --------------------------------------------------------------------


class ShardError(RuntimeError):
    """A call that one or more shards did not carry out.

    `failures` maps each failing shard's number to the text of its error;
    `unwritten` maps it to the ids it was asked to write and did not
    acknowledge (writes only). Shards not named acknowledged their part.
    """

    def __init__(self, what: str, failures: dict[int, str], unwritten=None, shards: int = 0):
        self.failures = dict(sorted(failures.items()))
        self.unwritten = {k: list(v) for k, v in sorted((unwritten or {}).items())}
        parts = []
        for i, text in self.failures.items():
            part = f"shard {i}" + (f" of {shards}" if shards else "") + f": {text}"
            ids = self.unwritten.get(i)
            if ids is not None:
                part += "; ids not written: " + _list_ids(ids)
            parts.append(part)
        super().__init__(f"{what} failed on {len(parts)} shard(s): " + " | ".join(parts))


def _list_ids(ids, limit: int = 20) -> str:
    shown = ", ".join(repr(i) for i in ids[:limit])
    if len(ids) > limit:
        shown += f" and {len(ids) - limit} more"
    return shown


class _Down:
    """A shard that did not answer (its actor died or is unreachable)."""

    def __init__(self, text: str):
        self.text = text


def _exception_text(e: BaseException) -> str:
    try:
        return f"{type(e).__name__}: {e}"
    except Exception:  # pragma: no cover - a broken __str__
        return f"{type(e).__name__}: <exception str() failed>"


def _status_code(e: BaseException) -> int:
    """The code a `_status` form gives for an exception."""
    for cls, code in (
        (FileNotFoundError, 1),
        (FileExistsError, 2),
        (ValueError, 3),
        (PermissionError, 4),
        (NotImplementedError, 9),
    ):
        if isinstance(e, cls):
            return code
    return 8
