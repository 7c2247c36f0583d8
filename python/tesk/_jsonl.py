"""Documents as JSON lines: one object per line with the keys "id",
"fields" and "vectors" (a dense vector as an array of numbers, a sparse one
as an object of weights), the format of `tesk export` and `tesk import`."""

from __future__ import annotations

import json

import tesk_native as tn


def _f32_text(x: float) -> float:
    # Stored vectors are 32-bit floats: nine significant digits give them
    # back exactly, without the seventeen a 64-bit float prints with.
    return float(f"{x:.9g}")


def _vector_json(v):
    if isinstance(v, dict):
        return {k: _f32_text(w) for k, w in v.items()}
    return [_f32_text(x) for x in v]


def doc_to_line(doc) -> str:
    record = {
        "id": doc.id,
        "fields": doc.fields,
        "vectors": {name: _vector_json(v) for name, v in doc.vectors.items()},
    }
    return json.dumps(record, ensure_ascii=False, allow_nan=False, separators=(",", ":"))


class LineError(ValueError):
    def __init__(self, lineno: int, message: str) -> None:
        super().__init__(f"line {lineno}: {message}")


def parse_line(line: str, lineno: int) -> tuple[str, dict, dict]:
    """(id, fields, vectors) of one line; LineError when it is not a
    document record."""
    try:
        record = json.loads(line)
    except ValueError as e:
        raise LineError(lineno, f"not JSON: {e}") from None
    if not isinstance(record, dict) or not isinstance(record.get("id"), str):
        raise LineError(lineno, 'expected an object with a string "id"')
    fields = record.get("fields") or {}
    vectors = record.get("vectors") or {}
    if not isinstance(fields, dict) or not isinstance(vectors, dict):
        raise LineError(lineno, '"fields" and "vectors" must be objects')
    return record["id"], fields, vectors


def make_doc(doc_id: str, fields: dict, vectors: dict, lineno: int):
    try:
        return tn.Doc(doc_id, vectors=vectors, fields=fields)
    except (TypeError, ValueError, OverflowError) as e:
        raise LineError(lineno, str(e)) from None
