"""Readable names for schema codes, index summaries, and a schema inferred
from documents (for importing into a new collection)."""

from __future__ import annotations

import tesk_native as tn


def _names(namespace) -> dict[int, str]:
    out: dict[int, str] = {}
    for name, value in vars(namespace).items():
        if name.isupper() and isinstance(value, int):
            out.setdefault(value, name)  # the first name of a code wins
    return out


DATA_TYPES = _names(tn.DataType)
METRICS = _names(tn.MetricType)
INDEX_TYPES = _names(tn.IndexType)
QUANTIZE_TYPES = _names(tn.QuantizeType)
_STRING_INDEX_TYPES = {"hnsw": "HNSW", "hnsw_rabitq": "HNSW_RABITQ", "ivf": "IVF",
                       "flat": "FLAT", "vamana": "VAMANA", "diskann": "DISKANN"}


def data_type_name(code: int) -> str:
    return DATA_TYPES.get(code, f"type {code}")


def index_kind(param: dict | None) -> str | None:
    """The index kind of a column's index metadata ("HNSW", "FTS", ...)."""
    if not isinstance(param, dict):
        return None
    t = param.get("type")
    if isinstance(t, bool):
        return None
    if isinstance(t, int):
        return INDEX_TYPES.get(t, f"type {t}")
    if isinstance(t, str):
        return _STRING_INDEX_TYPES.get(t.lower(), t)
    return None


def index_summary(param: dict | None) -> str:
    """One line: kind, metric, quantization, the main settings, built or not."""
    kind = index_kind(param)
    if kind is None:
        return "-"
    parts = [kind]
    metric = param.get("metric_type")
    if isinstance(metric, int) and not isinstance(metric, bool):
        parts.append(METRICS.get(metric, f"metric {metric}"))
    quantize = param.get("quantize_type")
    if isinstance(quantize, int) and quantize:
        parts.append(QUANTIZE_TYPES.get(quantize, f"quantize {quantize}"))
    for key in ("m", "ef_construction", "n_list", "max_degree", "list_size", "tokenizer"):
        if key in param and not isinstance(param[key], (dict, list)):
            parts.append(f"{key}={param[key]}")
    parts.append("built" if param.get("built") is True else "not built")
    return " ".join(str(p) for p in parts)


def metric_of(param: dict | None) -> int:
    """The metric a query on the column is scored with (inner product when
    the index metadata names none)."""
    if isinstance(param, dict):
        m = param.get("metric_type")
        if isinstance(m, int) and not isinstance(m, bool):
            return m
    return tn.MetricType.IP


def describe(schema) -> dict:
    """The schema as plain data (index metadata summarised, not copied:
    a built graph would be large)."""
    return {
        "name": schema.name,
        "fields": [
            {
                "name": f.name,
                "type": data_type_name(f.data_type),
                "nullable": f.nullable,
                "index": index_summary(f.index_param),
            }
            for f in schema.fields
        ],
        "vectors": [
            {
                "name": v.name,
                "type": data_type_name(v.data_type),
                "dimension": v.dimension,
                "index": index_summary(v.index_param),
            }
            for v in schema.vectors
        ],
    }


# --- inference for import --------------------------------------------------

_SCALAR = {bool: "BOOL", int: "INT64", float: "DOUBLE", str: "STRING"}


def _value_kind(value) -> str | None:
    if value is None:
        return None
    if type(value) in _SCALAR:
        return _SCALAR[type(value)]
    if isinstance(value, list):
        kinds = {_value_kind(x) for x in value} - {None}
        if kinds == {"INT64", "DOUBLE"}:
            kinds = {"DOUBLE"}
        if len(kinds) == 1 and (k := kinds.pop()) in ("BOOL", "INT64", "DOUBLE", "STRING"):
            return "ARRAY_" + k
        return "ARRAY" if not value else "JSON"
    return "JSON"


class SchemaInference:
    """Collects the kinds of field values and vectors seen in documents and
    turns them into a CollectionSchema. Fields whose values are objects or of
    mixed kinds are kept in the documents but not declared."""

    def __init__(self) -> None:
        self._fields: dict[str, set[str]] = {}
        self._vectors: dict[str, set] = {}

    def add(self, fields: dict, vectors: dict) -> None:
        for name, value in fields.items():
            kind = _value_kind(value)
            self._fields.setdefault(name, set())
            if kind is not None:
                self._fields[name].add(kind)
        for name, value in vectors.items():
            shape = len(value) if isinstance(value, list) else "sparse"
            self._vectors.setdefault(name, set()).add(shape)

    def schema(self, name: str):
        fields = []
        for fname, kinds in self._fields.items():
            if fname == "id":
                continue  # "id" in a filter names the document id
            if kinds == {"INT64", "DOUBLE"}:
                kinds = {"DOUBLE"}
            if kinds == {"ARRAY_INT64", "ARRAY_DOUBLE"}:
                kinds = {"ARRAY_DOUBLE"}
            kinds.discard("ARRAY")
            if len(kinds) == 1 and (kind := next(iter(kinds))) != "JSON":
                fields.append(tn.FieldSchema(fname, getattr(tn.DataType, kind), nullable=True))
        vectors = []
        for vname, shapes in self._vectors.items():
            if shapes == {"sparse"}:
                vectors.append(tn.VectorSchema(vname, tn.DataType.SPARSE_VECTOR_FP32))
            elif "sparse" not in shapes:
                dim = next(iter(shapes)) if len(shapes) == 1 else 0
                vectors.append(tn.VectorSchema(vname, tn.DataType.VECTOR_FP32, dim))
        return tn.CollectionSchema(name, fields=fields, vectors=vectors)
