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
import json
import logging
import os
import time
import warnings
from collections.abc import Mapping, Sequence
from typing import Any

import tesk_native as tn

from ._carry import (
    _OBJECT_CLASSES,
    _encode,
    _project,
    _query_param,
    _schema_from_state,
    _schema_state,
    _with_param,
    _with_vector,
)
from ._common import (
    ShardError,
    _Down,
    _exception_text,
    _status_code,
    fnv1a64,
    shard_of,
)
from ._ranking import (
    _check_topk,
    _fuse,
    _fusion_recipe,
    _group_key,
    _normalize_queries,
    merge_ranked,
)
from ._shard import ClusterStats, _Shard

log = logging.getLogger("tesk.cluster")

CLUSTER_FILE = "cluster.json"
FORMAT_VERSION = 1
ROUTING = "fnv1a64(id utf-8) % shards"

# Twice max(topk, 10) results per sub-query of a multi-query, as one
# collection asks for.
_SUBQUERY_FACTOR = 2

_RAY_HINT = "tesk.cluster needs Ray: pip install 'tesk-native[ray]'"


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

    def _call(self, shard, name, *args):
        # One argument per call: Ray serialises each argument on its own.
        return self._actors[shard].call.remote((name, args))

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
        refs = [a.call.remote(("close", ())) for a in self._actors]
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
        with warnings.catch_warnings():
            # Ray Data names no other way to stop it rerunning a task.
            warnings.simplefilter("ignore", DeprecationWarning)
            batches = self._route_batches(dataset, id_column, vector_columns, field_columns, batch_size)
        for out in batches.iter_batches(batch_size=None, batch_format="numpy"):
            written += int(out["written"].sum())
            now = time.monotonic()
            if now - last >= progress_every:
                last = now
                log.info("insert_dataset: %d rows written (%.0f rows/s)", written, written / (now - started))
        elapsed = time.monotonic() - started
        log.info("insert_dataset: done, %d rows in %.1f s", written, elapsed)
        return written

    def _route_batches(self, dataset, id_column, vector_columns, field_columns, batch_size):
        return dataset.map_batches(
            _route_and_write,
            fn_kwargs={
                "actors": self._actors,
                "id_column": id_column,
                "vector_columns": list(vector_columns),
                "field_columns": list(field_columns),
            },
            batch_size=batch_size,
            batch_format="numpy",
            # A batch retried after a worker crash would insert its rows twice.
            ray_remote_args_fn=_no_retries,
        )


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


def _no_retries():
    return {"max_retries": 0}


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
        args = (
            [ids[p] for p in pos],
            {k: v[idx] for k, v in vectors.items()},
            {k: [v[p] for p in pos] for k, v in fields.items()},
            None,
        )
        refs[i] = actors[i].call.remote(("insert_columns", args))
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

