"""The shard actor: one ordinary collection in one directory."""

from __future__ import annotations

import os
import warnings

import tesk_native as tn

from ._carry import _decode, _query_param, _schema_from_state, _schema_state, _with_param

# Index families whose metadata holds a graph: a fused sub-query without a
# parameter of its own searches them with ef = its result count.
_GRAPH_TYPES = {1, 4, 6, "hnsw", "hnsw_rabitq", "vamana"}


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

    def call(self, request):
        """request: (method name, arguments)."""
        name, args = request
        try:
            return True, getattr(self, "_" + name)(*args)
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
