"""One collection spread over several machines: shards owned by Ray actors.

    import ray, tesk.cluster
    ray.init()                                   # or ray.init(address="auto")
    c = tesk.cluster.create_and_open("/data/c", schema, shards=4)
    c.insert(docs)
    c.query(tn.Query("v", vector=q), topk=10)

A cluster of N shards is N ordinary collections, `{root}/shard-{i}`, each
opened by one Ray actor on the node it was placed on (no shared file system
is assumed; on one machine all of them live under `root`). `{root}/cluster.json`
records the shard count, the schema and the routing rule. A document lives
on shard `fnv1a64(utf-8 bytes of its id) % N`, the hash the engine uses to
spread documents over its own snapshot files, so `get`, `fetch`, `update`
and `delete` touch only the shards that own the ids.

The handle has the `Collection` methods a program uses, with the same
signatures and results:
- writes are split per shard and sent in parallel; a call reports success
  only when every shard it touched acknowledged its part. A failure names
  the shards and the ids they did not write; the parts other shards
  acknowledged stay written (there is no cross-shard transaction).
- a query runs on every shard with the caller's `topk`; the lists are merged
  by score (a NaN score after every number, equal scores in shard order).
  Several queries: each sub-query's per-shard lists are merged into one
  ranked list first and then fused (weighted sum, min-max weighting or RRF,
  ties by id), so RRF ranks are global. `GroupByQuery` merges the ranked
  hits of every shard before bucketing them, as one collection does.
- index, column and optimisation operations and `flush` run on every shard
  in parallel; `count` and the statistics are summed.

Shard actors are restarted after a crash (`max_restarts`) and reopen their
directory; the log of each shard makes every acknowledged write survive.
A call sent while a shard is down fails with a `ShardError` naming it.

Needs Ray (`pip install "tesk-native[ray]"`); this module imports it only
when a cluster is created or opened, so `import tesk` never loads it.
Progress of `insert_dataset` goes to the logger "tesk.cluster".
"""

from __future__ import annotations

import builtins
import inspect
import json
import logging
import math
import os
import time
import warnings
from collections.abc import Mapping, Sequence
from typing import Any

import tesk_native as tn

log = logging.getLogger("tesk.cluster")

CLUSTER_FILE = "cluster.json"
FORMAT_VERSION = 1
ROUTING = "fnv1a64(id utf-8) % shards"

_FNV_OFFSET = 0xCBF29CE484222325
_FNV_PRIME = 0x100000001B3
_MASK64 = (1 << 64) - 1

# Twice max(topk, 10) results per sub-query of a multi-query, as one
# collection asks for.
_SUBQUERY_FACTOR = 2

# Index families whose metadata holds a graph: a fused sub-query without a
# parameter of its own searches them with ef = its result count.
_GRAPH_TYPES = {1, 4, 6, "hnsw", "hnsw_rabitq", "vamana"}

_RAY_HINT = "tesk.cluster needs Ray: pip install 'tesk-native[ray]'"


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


# Query state: (version, field_name, id, vector bytes, sparse, param JSON
# text, fts, filter JSON text, filter_expr).
def _query_state(q: tn.Query) -> list:
    return list(q.__reduce__()[2])


def _query_from_state(state) -> tn.Query:
    q = tn.Query.__new__(tn.Query)
    q.__setstate__(tuple(state))
    return q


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


# --- ranking -------------------------------------------------------------------


def _rank_key(score):
    # Best first; a NaN (or missing) score after every number.
    if score is None or math.isnan(score):
        return (1, 0.0)
    return (0, -score)


def merge_ranked(lists: Sequence[Sequence[tn.Doc]], topk: int) -> list[tn.Doc]:
    """The first `topk` of several best-first lists, by score; equal scores
    keep each list's order and come from the lower-numbered list first."""
    entries = []
    for s, docs in enumerate(lists):
        for pos, d in enumerate(docs):
            entries.append((_rank_key(d.score), s, pos, d))
    entries.sort(key=lambda e: (e[0], e[1], e[2]))
    return [e[3] for e in entries[:topk]]


def _fuse(lists, weights, rrf: bool, rank_constant: float, normalization: str, topk: int):
    """Fusion of ranked lists, each the whole cluster's list for one sub-query."""
    fused: dict[str, list] = {}
    for w, docs in zip(weights, lists):
        scores = [0.0 if d.score is None else d.score for d in docs]
        if normalization == "minmax" and scores:
            lo = min(scores)
            hi = max(scores)
            rng = max(hi - lo, 1e-12)
            scores = [(s - lo) / rng for s in scores]
        for r, (d, s) in enumerate(zip(docs, scores)):
            c = w * (1.0 / (rank_constant + r + 1)) if rrf else w * s
            entry = fused.get(d.id)
            if entry is None:
                fused[d.id] = [c, d]
            else:
                entry[0] += c
    ranked = sorted(fused.items(), key=lambda kv: (_rank_key(kv[1][0]), kv[0]))
    return [_with_score(doc, total) for _, (total, doc) in ranked[:topk]]


def _group_key(value) -> str:
    if isinstance(value, str):
        return value
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


# --- the shard actor -------------------------------------------------------------


class _Shard:
    """Owns one shard directory; every method returns (True, value) or
    (False, the exception it raised), so the caller sees the collection's own
    exception types and messages."""

    def __init__(self, index: int, path: str, create: bool, schema_state, options: dict):
        import ray

        self.index = index
        self.path = path
        with warnings.catch_warnings():
            # Ray's own property goes through a deprecated accessor.
            warnings.simplefilter("ignore", DeprecationWarning)
            restarted = bool(ray.get_runtime_context().was_current_actor_reconstructed)
        opts = dict(options)
        opts["option"] = _decode(opts.get("option"))
        if create and not restarted:
            self.c = tn.create_and_open(path, _schema_from_state(schema_state), **opts)
        else:
            # A restarted shard reopens what is on disk and never starts
            # an empty collection in a directory that is not there.
            if opts["option"] is None:
                opts.pop("option")
            self.c = tn.open(path, **opts)
        self._graph_columns = None

    def call(self, name: str, *args, **kwargs):
        try:
            return True, getattr(self, "_" + name)(*args, **kwargs)
        except Exception as e:
            return False, e

    def node(self):
        import ray

        ctx = ray.get_runtime_context()
        return ctx.get_node_id(), os.getpid()

    # documents
    def _write(self, kind: str, payload):
        st = getattr(self.c, kind)(payload)
        return st.code, st.message

    def _insert_columns(self, ids, vectors, fields, scores):
        st = self.c.insert_columns(ids, vectors, fields, scores)
        return st.code, st.message

    def _delete_by_filter(self, filter):
        st = self.c.delete_by_filter_status(filter)
        if not st.status.ok():
            # the same call raises the same error, before deleting anything
            self.c.delete_by_filter(filter)
            raise RuntimeError(st.status.message)
        return st.count

    def _get(self, doc_id):
        return self.c.get(doc_id)

    def _fetch(self, ids, output_fields, include_vector):
        return self.c.fetch(ids, output_fields=output_fields, include_vector=include_vector)

    def _count(self):
        return self.c.count()

    def _ids(self, filter):
        return self.c.ids(filter)

    # queries
    def _query(self, q, topk, filter, include_vector, output_fields):
        return self.c.query(
            q, topk=topk, filter=filter, include_vector=include_vector, output_fields=output_fields
        )

    def _sub_queries(self, items, include_vector, output_fields, graph_default):
        """Each (query, count, filter) as a single query; with graph_default a
        query without a parameter searches a graph column with ef = count."""
        out = []
        for q, count, filter in items:
            if graph_default and _query_param(q) is None and self._has_graph(q.field_name):
                q = _with_param(q, {"type": "hnsw", "ef": max(count, 1)})
            out.append(self._query(q, count, filter, include_vector, output_fields))
        return out

    def _has_graph(self, column):
        if self._graph_columns is None:
            cols = set()
            for v in self.c.schema.vectors:
                p = v.index_param
                if p is not None and p.get("type") in _GRAPH_TYPES:
                    cols.add(v.name)
            self._graph_columns = cols
        return column in self._graph_columns

    # schema, indexes, upkeep
    def _op(self, name, args):
        self._graph_columns = None
        return getattr(self.c, name)(*[_decode(a) if isinstance(a, tuple) else a for a in args])

    def _stats(self):
        s = self.c.collect_stats()
        return {k: getattr(s, k) for k in _STAT_FIELDS}

    def _schema(self):
        return _schema_state(self.c.schema)

    def _destroy(self):
        self.c.destroy()

    def _close(self):
        # The last handle of this process releases the directory's lock.
        self.c = None


_STAT_FIELDS = [n for n in dir(tn.CollectionStats) if not n.startswith("_")]
# How each statistic of the shards adds up for the cluster.
_STAT_SAME = {"collection_name", "indexed_field_count", "ivf_index_count", "hnsw_index_count"}
_STAT_SAME |= {"diskann_index_count", "ann_recent_window_size"}
_STAT_ANY = {"read_only"}
_STAT_MAX = {"wal_active_seq", "wal_checkpoint_seq"}


class ClusterStats:
    """The shards' statistics: counts summed, maxima the largest, recent
    averages the mean over the shards, per-column counts (indexes) as one
    shard has them; `shards` holds each shard's own figures."""

    def __init__(self, shards: list[dict]):
        self.shards = shards
        for name in _STAT_FIELDS:
            values = [s[name] for s in shards]
            if name in _STAT_SAME:
                v = values[0]
            elif name in _STAT_ANY:
                v = any(values)
            elif name in _STAT_MAX or name.endswith("_max"):
                v = max(values)
            elif name.endswith("_avg"):
                v = sum(values) // len(values)
            else:
                v = sum(values)
            setattr(self, name, v)

    def __repr__(self):
        return f"ClusterStats(doc_count={self.doc_count}, shards={len(self.shards)})"


# --- the cluster handle ------------------------------------------------------------


def _require_ray():
    try:
        import ray
    except ImportError as e:  # pragma: no cover - depends on the installation
        raise ImportError(_RAY_HINT) from e
    return ray


def _read_cluster_file(root: str) -> dict:
    path = os.path.join(root, CLUSTER_FILE)
    with builtins.open(path, encoding="utf-8") as f:
        meta = json.load(f)
    if meta.get("format") != FORMAT_VERSION or meta.get("routing") != ROUTING:
        raise ValueError(f"unsupported cluster file: {path}")
    shards = meta.get("shards")
    if not isinstance(shards, int) or shards < 1:
        raise ValueError(f"invalid shard count in {path}")
    return meta


def _write_cluster_file(root: str, meta: dict) -> None:
    path = os.path.join(root, CLUSTER_FILE)
    tmp = path + ".tmp"
    with builtins.open(tmp, "w", encoding="utf-8") as f:
        json.dump(meta, f, indent=2, sort_keys=True)
        f.write("\n")
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    fd = os.open(root, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _open_options(option, durability_mode, checkpoint_interval, max_wal_ops, max_wal_bytes):
    return {
        "option": _encode(option),
        "durability_mode": durability_mode,
        "checkpoint_interval": checkpoint_interval,
        "max_wal_ops": max_wal_ops,
        "max_wal_bytes": max_wal_bytes,
    }


def create_and_open(
    root,
    schema: tn.CollectionSchema,
    shards: int = 2,
    option: tn.CollectionOption | None = None,
    durability_mode: str = "always",
    checkpoint_interval: int = 100,
    max_wal_ops: int | None = None,
    max_wal_bytes: int | None = None,
    *,
    actor_options: Mapping[str, Any] | None = None,
    timeout: float | None = None,
) -> Cluster:
    """Creates a cluster of `shards` collections under `root` (or opens the
    one there: its recorded shard count and schema win, as `create_and_open`
    of one collection keeps a stored collection).

    `actor_options` are passed to Ray for every shard actor (resources,
    scheduling); `timeout` bounds, in seconds, how long a call waits for a
    shard before it fails naming it (None: as long as it takes)."""
    root = os.fspath(root)
    if not isinstance(schema, tn.CollectionSchema):
        raise TypeError(f"schema must be a CollectionSchema, not {type(schema).__name__}")
    if isinstance(shards, bool) or not isinstance(shards, int) or shards < 1:
        raise ValueError("shards must be a positive integer")
    if durability_mode not in ("always", "interval", "manual"):
        raise ValueError("durability_mode must be one of: always, interval, manual")
    options = _open_options(option, durability_mode, checkpoint_interval, max_wal_ops, max_wal_bytes)
    if os.path.exists(os.path.join(root, CLUSTER_FILE)):
        meta = _read_cluster_file(root)
        if meta["shards"] != shards:
            raise ValueError(
                f"{root} holds a cluster of {meta['shards']} shards, not {shards}: "
                "changing the shard count is not supported"
            )
        return Cluster._start(root, meta, False, options, actor_options, timeout)
    os.makedirs(root, exist_ok=True)
    meta = {
        "format": FORMAT_VERSION,
        "routing": ROUTING,
        "shards": shards,
        "schema": _schema_state(schema),
    }
    cluster = Cluster._start(root, meta, True, options, actor_options, timeout)
    _write_cluster_file(root, meta)
    return cluster


def open(
    root,
    option: tn.CollectionOption | None = None,
    durability_mode: str = "always",
    checkpoint_interval: int = 100,
    max_wal_ops: int | None = None,
    max_wal_bytes: int | None = None,
    *,
    actor_options: Mapping[str, Any] | None = None,
    timeout: float | None = None,
) -> Cluster:
    """Opens the cluster recorded in `{root}/cluster.json`."""
    root = os.fspath(root)
    if durability_mode not in ("always", "interval", "manual"):
        raise ValueError("durability_mode must be one of: always, interval, manual")
    meta = _read_cluster_file(root)
    options = _open_options(option, durability_mode, checkpoint_interval, max_wal_ops, max_wal_bytes)
    return Cluster._start(root, meta, False, options, actor_options, timeout)


class Cluster:
    """A sharded collection; obtained from `create_and_open()` or `open()`."""

    def __init__(self):
        raise TypeError("use tesk.cluster.create_and_open() or tesk.cluster.open()")

    @classmethod
    def _start(cls, root, meta, create, options, actor_options, timeout):
        ray = _require_ray()
        from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

        self = object.__new__(cls)
        self._ray = ray
        self._root = root
        self._n = meta["shards"]
        self._meta = meta
        self._timeout = timeout
        if not ray.is_initialized():
            ray.init()
        nodes = [n for n in ray.nodes() if n.get("Alive")]
        nodes.sort(key=lambda n: n["NodeID"])
        by_ip = {n["NodeManagerAddress"]: n["NodeID"] for n in nodes}
        placed = meta.get("placement") or []
        actor_cls = ray.remote(_Shard)
        self._actors = []
        new_placement = []
        for i in range(self._n):
            opts = {"max_restarts": -1, "max_task_retries": 0, "num_cpus": 0}
            # Each shard stays on the node that holds its directory; a
            # restarted actor comes back there too.
            ip = placed[i] if i < len(placed) else None
            node = by_ip.get(ip) if ip else None
            if node is None and create and nodes:
                node = nodes[i % len(nodes)]["NodeID"]
                ip = nodes[i % len(nodes)]["NodeManagerAddress"]
            if node is not None:
                opts["scheduling_strategy"] = NodeAffinitySchedulingStrategy(node, soft=False)
            opts.update(actor_options or {})
            path = os.path.join(root, f"shard-{i}")
            self._actors.append(
                actor_cls.options(**opts).remote(i, path, create, meta["schema"], options)
            )
            new_placement.append(ip)
        # Wait until every shard has opened its directory.
        self._all("open", [(i, a.node.remote()) for i, a in enumerate(self._actors)])
        if create or not placed:
            meta["placement"] = new_placement
        return self

    # -- plumbing

    def _get(self, ref):
        return self._ray.get(ref, timeout=self._timeout)

    def _collect(self, calls):
        """{shard: value or exception or _Down} for [(shard, ref)], waiting
        for every shard."""
        out = {}
        try:
            values = self._get([ref for _, ref in calls])
        except self._ray.exceptions.RayError:
            values = None  # find out shard by shard which ones failed
        for k, (i, ref) in enumerate(calls):
            try:
                value = values[k] if values is not None else self._get(ref)
            except self._ray.exceptions.GetTimeoutError:
                out[i] = _Down(f"did not answer within {self._timeout} s")
                continue
            except self._ray.exceptions.RayError as e:
                out[i] = _Down(f"unavailable ({type(e).__name__}: {_first_line(e)})")
                continue
            if isinstance(value, tuple) and len(value) == 2 and isinstance(value[0], bool):
                ok, v = value
                out[i] = v if ok else _Raised(v)
            else:
                out[i] = value
        return out

    def _all(self, what, calls):
        """Values in shard order; raises the shards' common exception when
        every failing shard raised the same one, else a ShardError."""
        results = self._collect(calls)
        failed = {i: r for i, r in results.items() if isinstance(r, (_Down, _Raised))}
        if failed:
            raised = [r.exc for r in failed.values() if isinstance(r, _Raised)]
            if len(raised) == len(failed):
                first = raised[0]
                if all(type(e) is type(first) and str(e) == str(first) for e in raised):
                    raise first
            raise ShardError(what, {i: _failure_text(r) for i, r in failed.items()}, shards=self._n)
        return [results[i] for i, _ in calls]

    def _call(self, shard, name, *args, **kwargs):
        return self._actors[shard].call.remote(name, *args, **kwargs)

    def _everywhere(self, what, name, *args):
        return self._all(what, [(i, self._call(i, name, *args)) for i in range(self._n)])

    def _split(self, ids):
        parts: dict[int, list[int]] = {}
        for pos, doc_id in enumerate(ids):
            parts.setdefault(shard_of(doc_id, self._n), []).append(pos)
        return parts

    def _write_status(self, what, calls, ids_of):
        results = self._collect(calls)
        failures = {}
        unwritten = {}
        codes = set()
        for i, r in results.items():
            if isinstance(r, _Down):
                failures[i] = r.text
                codes.add(7)
            elif isinstance(r, _Raised):
                failures[i] = _exception_text(r.exc)
                codes.add(_status_code(r.exc))
            elif r[0] != 0:
                failures[i] = r[1]
                codes.add(r[0])
            else:
                continue
            unwritten[i] = ids_of(i)
        if not failures:
            return tn.Status()
        err = ShardError(what, failures, unwritten, shards=self._n)
        code = codes.pop() if len(codes) == 1 else 8
        return tn.Status(code, f"ShardError: {err}")

    def _docs_write(self, kind, docs):
        if isinstance(docs, str):
            raise TypeError(f"{kind}() argument 'docs' must be a sequence of Doc, not str")
        docs = list(docs)
        for d in docs:
            if not isinstance(d, tn.Doc):
                raise TypeError(f"{kind}() argument 'docs' must hold Doc, not {type(d).__name__}")
        if not docs:
            return tn.Status()
        parts = self._split([d.id for d in docs])
        calls = [(i, self._call(i, "write", kind, [docs[p] for p in pos])) for i, pos in parts.items()]
        return self._write_status(kind, calls, lambda i: [docs[p].id for p in parts[i]])

    # -- properties

    @property
    def path(self) -> str:
        return self._root

    @property
    def shard_count(self) -> int:
        return self._n

    @property
    def schema(self) -> tn.CollectionSchema:
        return _schema_from_state(self._all("schema", [(0, self._call(0, "schema"))])[0])

    def shard_actors(self) -> list:
        """The shards' Ray actor handles, in shard order."""
        return list(self._actors)

    def shard_of(self, doc_id: str) -> int:
        return shard_of(doc_id, self._n)

    # -- documents

    def insert(self, docs) -> tn.Status:
        return self._docs_write("insert", docs)

    def upsert(self, docs) -> tn.Status:
        return self._docs_write("upsert", docs)

    def update(self, docs) -> tn.Status:
        return self._docs_write("update", docs)

    def delete(self, ids) -> tn.Status:
        if isinstance(ids, str):
            raise TypeError("delete() argument 'ids' must be a sequence of str, not str")
        ids = list(ids)
        for i in ids:
            if not isinstance(i, str):
                raise TypeError(f"delete() argument 'ids' must hold str, not {type(i).__name__}")
        if not ids:
            return tn.Status()
        parts = self._split(ids)
        calls = [(i, self._call(i, "write", "delete", [ids[p] for p in pos])) for i, pos in parts.items()]
        return self._write_status("delete", calls, lambda i: [ids[p] for p in parts[i]])

    insert_status = insert
    upsert_status = upsert
    update_status = update
    delete_status = delete

    def insert_columns(self, ids, vectors=None, fields=None, scores=None) -> tn.Status:
        if isinstance(ids, str):
            raise TypeError("insert_columns() argument 'ids' must be a sequence of str, not str")
        ids = list(ids)
        if not ids:
            return tn.Status()
        parts = self._split(ids)
        calls = []
        for i, pos in parts.items():
            calls.append(
                (
                    i,
                    self._call(
                        i,
                        "insert_columns",
                        [ids[p] for p in pos],
                        _take_columns(vectors, pos),
                        _take_columns(fields, pos),
                        None if scores is None else [scores[p] for p in pos],
                    ),
                )
            )
        return self._write_status("insert_columns", calls, lambda i: [ids[p] for p in parts[i]])

    insert_columns_status = insert_columns

    def delete_by_filter(self, filter: str) -> None:
        self._delete_by_filter(filter)

    def delete_by_filter_status(self, filter: str):
        try:
            return _StatusWithCount(tn.Status(), self._delete_by_filter(filter))
        except Exception as e:
            return _StatusWithCount(_status_of(e), 0)

    def _delete_by_filter(self, filter):
        if not isinstance(filter, str):
            raise TypeError(f"delete_by_filter() argument 'filter' must be str, not {type(filter).__name__}")
        return sum(self._everywhere("delete_by_filter", "delete_by_filter", filter))

    def get(self, id: str):
        s = shard_of(id, self._n)
        return self._all("get", [(s, self._call(s, "get", id))])[0]

    def fetch(self, ids, *, output_fields=None, include_vector=True) -> dict:
        if isinstance(ids, str):
            raise TypeError("fetch() argument 'ids' must be a sequence of str, not str")
        ids = list(ids)
        parts = self._split(ids)
        calls = [
            (i, self._call(i, "fetch", [ids[p] for p in pos], output_fields, include_vector))
            for i, pos in parts.items()
        ]
        out = {}
        for part in self._all("fetch", calls):
            out.update(part)
        return out

    def count(self) -> int:
        return sum(self._everywhere("count", "count"))

    def ids(self, filter: str | None = None) -> list[str]:
        out = []
        for part in self._everywhere("ids", "ids", filter):
            out.extend(part)
        return out

    # -- queries

    def _resolve_ids(self, queries):
        """Queries by document id become queries by that document's vector
        (the first stored document with the id, on the shard owning it);
        None where the id or its vector is missing (no results)."""
        out = []
        need = [(k, q) for k, q in enumerate(queries) if q.id is not None and not q.has_vector()]
        found = {}
        if need:
            calls = []
            for k, q in need:
                s = shard_of(q.id, self._n)
                calls.append((k, self._call(s, "get", q.id)))
            for (k, q), doc in zip(need, self._all("query", calls)):
                vec = None if doc is None else doc.vector(q.field_name)
                found[k] = None if vec is None else _with_vector(q, vec)
        for k, q in enumerate(queries):
            out.append(found[k] if k in found else q)
        return out

    def query(
        self,
        queries=None,
        *,
        vectors=None,
        topk: int = 10,
        filter: str | None = None,
        include_vector: bool = False,
        output_fields=None,
        reranker=None,
    ) -> list[tn.Doc]:
        """Vector similarity search over every shard, merged by score."""
        queries = _normalize_queries(queries, vectors)
        if not queries:
            raise ValueError("No query to execute")
        if isinstance(output_fields, str):
            raise TypeError("query() argument 'output_fields' must be a sequence of str, not str")
        _check_topk(topk)
        resolved = self._resolve_ids(queries)
        if len(queries) == 1:
            q = resolved[0]
            if q is None:
                return []
            calls = [
                (i, self._call(i, "query", q, topk, filter, include_vector, output_fields))
                for i in range(self._n)
            ]
            return merge_ranked(self._all("query", calls), topk)
        recipe = _fusion_recipe(reranker, len(queries))
        count = _SUBQUERY_FACTOR * max(topk, 10)
        if recipe is None:
            return self._custom_rerank(resolved, reranker, count, topk, filter, include_vector, output_fields)
        weights, rrf, rank_constant, normalization = recipe
        items = []
        for q in resolved:
            own = q is not None and q.filter_expr is not None
            items.append(None if q is None else (q, count, None if own else filter))
        lists = self._sub_query_lists(items, include_vector, output_fields, True)
        return _fuse(lists, weights, rrf, rank_constant, normalization, topk)

    def _sub_query_lists(self, items, include_vector, output_fields, graph_default):
        """For each (query, count, filter) (or None: no results) the merged
        list of the first `count` documents over all shards."""
        live = [it for it in items if it is not None]
        per_shard = []
        if live:
            calls = [
                (i, self._call(i, "sub_queries", live, include_vector, output_fields, graph_default))
                for i in range(self._n)
            ]
            per_shard = self._all("query", calls)
        lists = []
        k = 0
        for it in items:
            if it is None:
                lists.append([])
                continue
            lists.append(merge_ranked([shard[k] for shard in per_shard], it[1]))
            k += 1
        return lists

    def _custom_rerank(self, queries, reranker, count, topk, filter, include_vector, output_fields):
        if reranker is None:
            raise ValueError(
                "A reranker is required for multiple queries with custom fusion. For built-in "
                "weighted or RRF fusion pass reranker=WeightedReRanker(...) or "
                "reranker=RrfReRanker(...), or omit reranker for equal-weight fusion."
            )
        items = [None if q is None else (q, count, filter) for q in queries]
        lists = self._sub_query_lists(items, True, None, False)
        docs = reranker.rerank(lists, topk)
        if isinstance(docs, str):
            raise TypeError("the reranker must return a sequence of Doc, not str")
        return [_project(d, output_fields, include_vector) for d in docs]

    def GroupByQuery(
        self,
        queries=None,
        *,
        vectors=None,
        group_field: str,
        group_topk: int = 3,
        max_groups: int = 0,
        filter: str | None = None,
        include_vector: bool = False,
        output_fields=None,
    ) -> dict[str, list[tn.Doc]]:
        """Hits of every shard merged in rank order, then bucketed by the
        value of `group_field` as one collection does."""
        queries = _normalize_queries(queries, vectors)
        if not queries:
            raise ValueError("No query to execute for GroupByQuery")
        if group_field == "":
            raise ValueError("group_field must not be empty")
        _check_topk(group_topk)
        _check_topk(max_groups)
        gtk = max(group_topk, 1)
        fetch = 4 * gtk * (max_groups if max_groups > 0 else 128)
        if fetch < 257:
            fetch = 256
        q = self._resolve_ids(queries[:1])[0]
        if q is None:
            return {}
        param = _query_param(q)
        if param is None:
            param = {"type": "hnsw"}
        if isinstance(param, dict) and "topk" not in param:
            param["topk"] = fetch
        q = _with_param(q, param)
        hits = self._sub_query_lists([(q, fetch, filter)], include_vector, None, False)[0]
        buckets: dict[str, list[tn.Doc]] = {}
        for d in hits:
            key = _group_key(d.field(group_field)) if d.has_field(group_field) else "__null__"
            buckets.setdefault(key, []).append(d)
        for key in buckets:
            buckets[key] = buckets[key][:gtk]
        if max_groups > 0 and len(buckets) > max_groups:
            order = sorted(
                buckets.items(),
                key=lambda kv: -(kv[1][0].score if kv[1][0].score is not None else 0.0),
            )
            buckets = dict(order[:max_groups])
        return {
            k: [_project(d, output_fields, include_vector) for d in docs] for k, docs in buckets.items()
        }

    # -- indexes, columns, upkeep: every shard in parallel

    def _on_all(self, what, name, *args):
        encoded = [_encode(a) if _is_native_object(a) else a for a in args]
        self._everywhere(what, "op", name, encoded)

    def create_index(self, field_name, index_param, option=None) -> None:
        args = [field_name, index_param] + ([option] if option is not None else [])
        self._on_all("create_index", "create_index", *args)

    def drop_index(self, field_name) -> None:
        self._on_all("drop_index", "drop_index", field_name)

    def optimize(self, option) -> None:
        self._on_all("optimize", "optimize", option)

    def add_column(self, field_schema, expression: str = "", option=None) -> None:
        args = [field_schema, expression] + ([option] if option is not None else [])
        self._on_all("add_column", "add_column", *args)

    def alter_column(self, old_name, new_name=None, field_schema=None, option=None) -> None:
        args = [old_name, new_name, field_schema] + ([option] if option is not None else [])
        self._on_all("alter_column", "alter_column", *args)

    def drop_column(self, field_name) -> None:
        self._on_all("drop_column", "drop_column", field_name)

    def flush(self) -> None:
        self._on_all("flush", "flush")

    def set_index_option(self, option) -> None:
        self._on_all("set_index_option", "set_index_option", option)

    # -- statistics

    def collect_stats(self) -> ClusterStats:
        return ClusterStats(self._everywhere("collect_stats", "stats"))

    @property
    def stats(self) -> ClusterStats:
        return self.collect_stats()

    # -- lifecycle

    def destroy(self) -> None:
        """Destroys every shard's collection, then the cluster file."""
        self._everywhere("destroy", "destroy")
        self.close()
        try:
            os.remove(os.path.join(self._root, CLUSTER_FILE))
        except FileNotFoundError:
            pass
        try:
            os.rmdir(self._root)
        except OSError:
            pass

    def close(self) -> None:
        """Stops the shard actors; each first lets go of its collection, so
        its directory can be opened again at once. The handle is unusable
        afterwards."""
        refs = [a.call.remote("close") for a in self._actors]
        for ref in refs:
            try:
                self._ray.get(ref, timeout=60)
            except Exception:  # a shard that is down holds nothing
                pass
        for a in self._actors:
            self._ray.kill(a, no_restart=True)

    def insert_dataset(
        self,
        dataset,
        *,
        id_column: str = "id",
        vector_columns: Sequence[str] | None = None,
        field_columns: Sequence[str] | None = None,
        batch_size: int = 1000,
        progress_every: float = 5.0,
    ) -> int:
        """Writes the rows of a Ray Dataset (`ray.data`): Ray Data tasks route
        each batch by id and the shard actors write their parts through
        `insert_columns`. Returns the number of rows written. Columns: the
        id column, the vector columns (by default the schema's vector
        columns present in the data) and the field columns (by default
        every other column). Rows of one batch reach a shard in their order;
        batches are written in parallel, in no set order. A batch a shard
        refuses raises a ShardError naming the shard and ids; batches
        written before it stay written."""
        cols = list(dataset.columns())
        if id_column not in cols:
            raise ValueError(f"the dataset has no id column {id_column!r}")
        schema_vectors = {v["name"] for v in self._meta["schema"]["vectors"]}
        if vector_columns is None:
            vector_columns = [c for c in cols if c in schema_vectors]
        if field_columns is None:
            field_columns = [c for c in cols if c != id_column and c not in vector_columns]
        written = 0
        started = time.monotonic()
        last = started
        batches = dataset.map_batches(
            _route_and_write,
            fn_kwargs={
                "actors": self._actors,
                "id_column": id_column,
                "vector_columns": list(vector_columns),
                "field_columns": list(field_columns),
            },
            batch_size=batch_size,
            batch_format="numpy",
            max_retries=0,
        )
        for out in batches.iter_batches(batch_size=None, batch_format="numpy"):
            written += int(out["written"].sum())
            now = time.monotonic()
            if now - last >= progress_every:
                last = now
                log.info("insert_dataset: %d rows written (%.0f rows/s)", written, written / (now - started))
        elapsed = time.monotonic() - started
        log.info("insert_dataset: done, %d rows in %.1f s", written, elapsed)
        return written


def _first_line(e) -> str:
    text = str(e).strip().splitlines()
    return text[0] if text else type(e).__name__


class _Raised:
    def __init__(self, exc):
        self.exc = exc


def _failure_text(r) -> str:
    return r.text if isinstance(r, _Down) else _exception_text(r.exc)


class _StatusWithCount:
    """What `delete_by_filter_status` returns: `status` and `count`."""

    def __init__(self, status, count):
        self.status = status
        self.count = count


def _status_of(e: BaseException) -> tn.Status:
    return tn.Status(_status_code(e), _exception_text(e))


def _status_form(name):
    def method(self, *args, **kwargs):
        try:
            getattr(self, name)(*args, **kwargs)
        except Exception as e:
            return _status_of(e)
        return tn.Status()

    method.__name__ = name + "_status"
    method.__doc__ = f"`{name}` returning a Status instead of raising."
    return method


for _name in (
    "create_index",
    "drop_index",
    "optimize",
    "add_column",
    "alter_column",
    "drop_column",
    "flush",
    "set_index_option",
):
    setattr(Cluster, _name + "_status", _status_form(_name))


def _is_native_object(a) -> bool:
    return isinstance(a, (tn.FieldSchema, tn.VectorSchema)) or type(a).__name__ in _OBJECT_CLASSES


def _check_topk(topk):
    if isinstance(topk, bool) or not isinstance(topk, int):
        raise TypeError(f"topk must be int, not {type(topk).__name__}")
    if topk < 0:
        raise OverflowError("topk must not be negative")


def _normalize_queries(queries, vectors):
    if queries is not None and vectors is not None:
        raise ValueError("Cannot specify both 'queries' and 'vectors'.")
    if vectors is not None:
        warnings.warn(
            "The 'vectors' parameter is deprecated; use 'queries' instead.",
            DeprecationWarning,
            stacklevel=3,
        )
        queries = vectors
    if queries is None:
        return []
    if isinstance(queries, tn.Query):
        return [queries]
    if isinstance(queries, str):
        raise TypeError("queries must be a Query or a list of Query objects, not str")
    try:
        items = list(queries)
    except TypeError:
        raise ValueError("queries must be a Query or a list of Query objects") from None
    if not all(isinstance(q, tn.Query) for q in items):
        raise ValueError("queries must be a Query or a list of Query objects")
    return items


def _fusion_recipe(reranker, n):
    """(weights, rrf, rank_constant, normalization) of the built-in fusions,
    None for a reranker of any other kind."""
    if reranker is None:
        return [1.0] * n, False, 60.0, "none"
    if type(reranker) is tn.RrfReRanker:
        return [1.0] * n, True, float(reranker.rank_constant), "none"
    if type(reranker) is tn.WeightedReRanker:
        w = list(reranker.weights)
        return [w[i] if i < len(w) else 1.0 for i in range(n)], False, 60.0, "minmax"
    return None


def _take_columns(columns, positions):
    """The rows at `positions` of every column of a name → column mapping."""
    if columns is None:
        return None
    out = {}
    for name, col in columns.items():
        if hasattr(col, "__array__") and hasattr(col, "shape"):
            import numpy as np

            out[name] = np.asarray(col)[np.asarray(positions, dtype=np.int64)]
        else:
            col = list(col)
            out[name] = [col[p] for p in positions]
    return out


def _route_and_write(batch, *, actors, id_column, vector_columns, field_columns):
    """One Ray Data batch: split by owning shard and written by the shard
    actors in parallel."""
    import numpy as np
    import ray

    n = len(actors)
    ids = [str(x) for x in batch[id_column]]
    parts: dict[int, list[int]] = {}
    for pos, doc_id in enumerate(ids):
        parts.setdefault(shard_of(doc_id, n), []).append(pos)
    vectors = {}
    for name in vector_columns:
        col = batch[name]
        if col.dtype == object:
            col = np.stack([np.asarray(v, dtype=np.float32) for v in col])
        vectors[name] = col
    fields = {name: batch[name].tolist() for name in field_columns}
    refs = {}
    for i, pos in parts.items():
        idx = np.asarray(pos, dtype=np.int64)
        refs[i] = actors[i].call.remote(
            "insert_columns",
            [ids[p] for p in pos],
            {k: v[idx] for k, v in vectors.items()},
            {k: [v[p] for p in pos] for k, v in fields.items()},
            None,
        )
    failures = {}
    for i, ref in refs.items():
        try:
            ok, value = ray.get(ref)
        except ray.exceptions.RayError as e:
            failures[i] = f"unavailable ({type(e).__name__})"
            continue
        if not ok:
            failures[i] = _exception_text(value)
        elif value[0] != 0:
            failures[i] = value[1]
    if failures:
        raise ShardError(
            "insert_dataset", failures, {i: [ids[p] for p in parts[i]] for i in failures}, shards=n
        )
    return {"written": np.array([len(ids)], dtype=np.int64)}


__all__ = [
    "Cluster",
    "ClusterStats",
    "ShardError",
    "create_and_open",
    "open",
    "fnv1a64",
    "shard_of",
    "merge_ranked",
]

