"""Native objects sent to the shards and edited on the way.

Doc and Query pickle natively. Parameter, option and schema objects are
rebuilt from what their properties read back.
"""

from __future__ import annotations

import inspect
import json

import tesk_native as tn


# --- carrying native objects to the shards ----------------------------------------
#
# Doc and Query pickle natively. Parameter, option and schema objects are
# rebuilt from what their properties read back.

_PARAM_CLASSES = {
    10: "InvertIndexParam",
    3: "FlatIndexParam",
    1: "HnswIndexParam",
    2: "IVFIndexParam",
    11: "FtsIndexParam",
    5: "DiskAnnIndexParam",
    6: "VamanaIndexParam",
    4: "HnswRabitqIndexParam",
}
_OBJECT_CLASSES = set(_PARAM_CLASSES.values()) | {
    "IndexOption",
    "AddColumnOption",
    "AlterColumnOption",
    "OptimizeOption",
    "CollectionOption",
}


def _ctor_names(cls) -> list[str]:
    return [p for p in inspect.signature(cls).parameters if p != "self"]


def _encode(obj):
    """A picklable description of a parameter, option or schema object."""
    if obj is None:
        return None
    name = type(obj).__name__
    if name in _OBJECT_CLASSES and getattr(tn, name, None) is type(obj):
        kwargs = {k: getattr(obj, k) for k in _ctor_names(type(obj)) if hasattr(obj, k)}
        return ("obj", name, kwargs)
    if isinstance(obj, tn.FieldSchema):
        return ("field", obj.name, obj.data_type, obj.nullable, obj.index_param)
    if isinstance(obj, tn.VectorSchema):
        return ("vector", obj.name, obj.data_type, obj.dimension, obj.index_param)
    raise TypeError(f"cannot send {name} to a shard")


def _param_from_json(param: dict | None):
    if param is None:
        return None
    name = _PARAM_CLASSES.get(param.get("type"))
    if name is None:
        raise ValueError(f"unsupported index_param: {param.get('type')!r}")
    cls = getattr(tn, name)
    return cls(**{k: param[k] for k in _ctor_names(cls) if k in param})


def _decode(state):
    if state is None:
        return None
    kind = state[0]
    if kind == "obj":
        return getattr(tn, state[1])(**state[2])
    if kind == "field":
        _, name, data_type, nullable, param = state
        return tn.FieldSchema(name, data_type, nullable, _param_from_json(param))
    if kind == "vector":
        _, name, data_type, dimension, param = state
        return tn.VectorSchema(name, data_type, dimension, _param_from_json(param))
    raise ValueError(f"unknown object state {kind!r}")


def _schema_state(schema: tn.CollectionSchema) -> dict:
    def field(f):
        return {
            "name": f.name,
            "data_type": f.data_type,
            "nullable": f.nullable,
            "index_param": _plain_param(f.index_param),
        }

    def vector(v):
        return {
            "name": v.name,
            "data_type": v.data_type,
            "dimension": v.dimension,
            "index_param": _plain_param(v.index_param),
        }

    return {
        "name": schema.name,
        "fields": [field(f) for f in schema.fields],
        "vectors": [vector(v) for v in schema.vectors],
    }


def _plain_param(param):
    # Only the settings: built structures stay with each shard.
    if param is None:
        return None
    name = _PARAM_CLASSES.get(param.get("type"))
    if name is None:
        return param
    keys = set(_ctor_names(getattr(tn, name))) | {"type"}
    return {k: v for k, v in param.items() if k in keys}


def _schema_from_state(state: dict) -> tn.CollectionSchema:
    fields = [
        tn.FieldSchema(f["name"], f["data_type"], f["nullable"], _param_from_json(f["index_param"]))
        for f in state["fields"]
    ]
    vectors = [
        tn.VectorSchema(
            v["name"], v["data_type"], v["dimension"], _param_from_json(v["index_param"])
        )
        for v in state["vectors"]
    ]
    return tn.CollectionSchema(state["name"], fields=fields, vectors=vectors)


# Query state, as the module pickles it: (version, field_name, id, vector,
# sparse, param JSON text, fts, filter JSON text, filter_expr).
def _query_state(q: tn.Query) -> list:
    return list(q.__reduce__()[1][1])


def _query_from_state(state) -> tn.Query:
    return tn._restore(tn.Query, tuple(state))


def _query_param(q: tn.Query):
    text = _query_state(q)[5]
    return None if text is None else json.loads(text)


def _with_param(q: tn.Query, param) -> tn.Query:
    state = _query_state(q)
    state[5] = None if param is None else json.dumps(param)
    return _query_from_state(state)


def _with_vector(q: tn.Query, vector) -> tn.Query:
    """The query with `vector` (a stored document's vector) in place of its id."""
    probe = tn.Query(q.field_name, vector=vector) if isinstance(vector, list) else None
    if probe is None:
        probe = tn.Query(q.field_name, sparse_vector=vector)
    fresh = _query_state(probe)
    state = _query_state(q)
    state[2] = None
    state[3] = fresh[3]
    state[4] = fresh[4]
    return _query_from_state(state)


def _with_score(doc: tn.Doc, score: float) -> tn.Doc:
    state = list(doc.__reduce__()[2])
    state[2] = float(score)
    out = tn.Doc.__new__(tn.Doc)
    out.__setstate__(tuple(state))
    return out


def _project(doc: tn.Doc, output_fields, include_vector: bool) -> tn.Doc:
    if output_fields is None and include_vector:
        return doc
    state = list(doc.__reduce__()[2])
    if output_fields is not None:
        keep = set(output_fields)
        state[3] = json.dumps({k: v for k, v in json.loads(state[3]).items() if k in keep})
    if not include_vector:
        state[4] = {}
    out = tn.Doc.__new__(tn.Doc)
    out.__setstate__(tuple(state))
    return out
