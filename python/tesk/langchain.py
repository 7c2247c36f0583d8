"""A LangChain vector store over a tesk collection.

    from tesk.langchain import TeskVectorStore
    store = TeskVectorStore(embedding, "/data/notes")   # created on the first write
    store.add_documents(docs)
    store.similarity_search("query", k=4, filter={"year": {"$gte": 2020}})

Needs `langchain-core` (`pip install "tesk-native[langchain]"`).

How a LangChain document is stored: its id is the document id (a new UUID
when it has none); its text is the string field "text"; its embedding the
dense vector "embedding" (32-bit floats; the dimension is taken from the
embedding on the first write); each metadata key k is a field named
"metadata." + k holding the value as JSON. The metadata fields are not
declared in the schema: the collection keeps any JSON field, and the prefix
keeps metadata apart from the text and from the filter language's "id" (the
document id). Adding a document whose id is stored replaces that document.

Filters: a dict in the usual LangChain form is turned into a filter
expression of the collection, field names checked and values written as
quoted literals, never pasted in as text:

    {"year": 2020}                                  equality
    {"year": {"$gte": 2020, "$lt": 2024}}           $eq $ne $gt $gte $lt $lte
    {"tag": {"$in": ["a", "b"]}}                    $in $nin (lists of literals)
    {"title": {"$like": "intro%"}}                  % any run, _ one character
    {"draft": {"$exists": False}}                   absent or null / present and not null
    {"$and": [...]}, {"$or": [...]}, {"$not": {...}}
Several keys in one dict must all hold. A string filter is taken as a tesk
filter expression as it is (metadata fields are then named "metadata.k").

Scores of `similarity_search_with_score` are the collection's own, higher is
better: cosine similarity (the default metric), the inner product, or minus
the squared Euclidean distance (metric "l2").
"""

from __future__ import annotations

import math
import numbers
import os
import tempfile
import threading
import uuid
from collections.abc import Callable, Iterable, Sequence
from decimal import Decimal
from typing import Any

import tesk_native as tn

try:
    from langchain_core.documents import Document
    from langchain_core.embeddings import Embeddings
    from langchain_core.vectorstores import VectorStore
    from langchain_core.vectorstores.utils import maximal_marginal_relevance
except ImportError as e:  # pragma: no cover - depends on the installation
    raise ImportError(
        "tesk.langchain needs langchain-core: pip install 'tesk-native[langchain]'"
    ) from e

from tesk import _directory

TEXT_FIELD = "text"
VECTOR_FIELD = "embedding"
METADATA_PREFIX = "metadata."
_METRICS = {"cosine": tn.MetricType.COSINE, "l2": tn.MetricType.L2, "ip": tn.MetricType.IP}
_DELETE_ALL = "id like '%'"


# --- metadata ----------------------------------------------------------------


def _json_value(value, key: str):
    """`value` as a JSON-like value the collection stores (tuples become
    lists); ValueError for anything else."""
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, numbers.Integral):  # numpy integers too
        return int(value)
    if isinstance(value, numbers.Real):
        value = float(value)
        if not math.isfinite(value):
            raise ValueError(f"metadata {key!r}: {value} cannot be stored (not finite)")
        return value
    if isinstance(value, (list, tuple)):
        return [_json_value(v, key) for v in value]
    if isinstance(value, dict):
        if not all(isinstance(k, str) for k in value):
            raise ValueError(f"metadata {key!r}: object keys must be strings")
        return {k: _json_value(v, key) for k, v in value.items()}
    raise ValueError(
        f"metadata {key!r}: {type(value).__name__} values cannot be stored; "
        "use strings, numbers, booleans, None, lists and dicts"
    )


def metadata_to_fields(metadata: dict) -> dict:
    fields = {}
    for key, value in metadata.items():
        if not isinstance(key, str):
            raise ValueError(f"metadata keys must be strings, got {key!r}")
        fields[METADATA_PREFIX + key] = _json_value(value, key)
    return fields


def fields_to_metadata(fields: dict) -> dict:
    n = len(METADATA_PREFIX)
    return {k[n:]: v for k, v in sorted(fields.items()) if k.startswith(METADATA_PREFIX)}


# --- filters -----------------------------------------------------------------

_COMPARISONS = {"$eq": "==", "$ne": "!=", "$gt": ">", "$gte": ">=", "$lt": "<", "$lte": "<="}


def _field_name(key) -> str:
    # A field name in an expression is one word of letters, digits, '_' and
    # '.'; anything else could end the word and start other syntax.
    if not isinstance(key, str) or not key or not all(
        c.isalpha() or (c.isascii() and c.isdigit()) or c in "_." for c in key
    ):
        raise ValueError(
            f"cannot filter on metadata key {key!r}: use letters, digits, '_' and '.'"
        )
    return METADATA_PREFIX + key


def literal(value) -> str:
    """A value as a literal of the filter language."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, numbers.Integral):  # numpy integers too
        return str(int(value))
    if isinstance(value, numbers.Real):
        value = float(value)
        if not math.isfinite(value):
            raise ValueError(f"cannot filter on the value {value}")
        # The language has no exponent form: plain decimal digits.
        return format(Decimal(repr(value)), "f")
    if isinstance(value, str):
        return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"
    raise ValueError(f"cannot filter on a {type(value).__name__} value: {value!r}")


def _list_literal(values, op: str) -> str:
    if not isinstance(values, (list, tuple)):
        raise ValueError(f"{op} takes a list of values")
    return "[" + ", ".join(literal(v) for v in values) + "]"


def _condition(name: str, cond) -> str:
    if not isinstance(cond, dict):
        return f"{name} == {literal(cond)}"
    if not cond:
        raise ValueError("an empty condition dict selects nothing meaningful")
    parts = []
    for op, arg in cond.items():
        if op in _COMPARISONS:
            parts.append(f"{name} {_COMPARISONS[op]} {literal(arg)}")
        elif op == "$in":
            parts.append(f"{name} in {_list_literal(arg, op)}")
        elif op == "$nin":
            parts.append(f"{name} not in {_list_literal(arg, op)}")
        elif op == "$like":
            if not isinstance(arg, str):
                raise ValueError("$like takes a string pattern")
            parts.append(f"{name} like {literal(arg)}")
        elif op == "$exists":
            if not isinstance(arg, bool):
                raise ValueError("$exists takes True or False")
            parts.append(f"{name} not is_null" if arg else f"{name} is_null")
        else:
            raise ValueError(f"unsupported filter operator {op!r}")
    return " and ".join(f"({p})" for p in parts) if len(parts) > 1 else parts[0]


def filter_expression(flt: dict) -> str:
    """The filter expression of a LangChain-style filter dict."""
    if not isinstance(flt, dict) or not flt:
        raise ValueError("a filter must be a non-empty dict")
    parts = []
    for key, value in flt.items():
        if key in ("$and", "$or"):
            if not isinstance(value, (list, tuple)) or not value:
                raise ValueError(f"{key} takes a non-empty list of filters")
            joiner = " and " if key == "$and" else " or "
            parts.append(joiner.join(f"({filter_expression(f)})" for f in value))
        elif key == "$not":
            parts.append(f"not ({filter_expression(value)})")
        elif isinstance(key, str) and key.startswith("$"):
            raise ValueError(f"unsupported filter operator {key!r}")
        else:
            parts.append(_condition(_field_name(key), value))
    return " and ".join(f"({p})" for p in parts) if len(parts) > 1 else parts[0]


# --- the store ---------------------------------------------------------------


def _raise_status(status) -> None:
    if not status.ok():
        raise (ValueError if status.code == tn.StatusCode.INVALID_ARGUMENT else RuntimeError)(
            status.message
        )


class TeskVectorStore(VectorStore):
    """A LangChain `VectorStore` over the tesk collection in `path`.

    Options: `metric` ("cosine" (default), "l2" or "ip"; used when the
    collection is created), `collection_name`, and the durability settings
    of `tesk_native.open` (`durability_mode`, `checkpoint_interval`,
    `max_wal_ops`, `max_wal_bytes`). An existing collection at `path` is
    opened (it must have the "text" field and "embedding" vector); otherwise
    it is created on the first write.
    """

    def __init__(
        self,
        embedding: Embeddings,
        path: str | os.PathLike,
        *,
        metric: str = "cosine",
        collection_name: str | None = None,
        **open_options: Any,
    ) -> None:
        if metric not in _METRICS:
            raise ValueError(f"metric must be one of {', '.join(_METRICS)}, got {metric!r}")
        self._embedding = embedding
        self._path = os.fspath(path)
        self._metric = _METRICS[metric]
        self._name = collection_name or os.path.basename(os.path.normpath(self._path)) or "store"
        self._open_options = open_options
        self._lock = threading.Lock()
        self._coll = None
        if _directory.is_collection_dir(self._path):
            self._coll = tn.open(self._path, **open_options)
            vector = self._coll.schema.vector(VECTOR_FIELD)
            if vector is None:
                raise ValueError(
                    f"{self._path} holds a collection without the vector column {VECTOR_FIELD!r}"
                )
            param = vector.index_param or {}
            self._metric = param.get("metric_type", tn.MetricType.IP)

    # -- properties

    @property
    def embeddings(self) -> Embeddings:
        return self._embedding

    @property
    def collection(self):
        """The underlying `tesk_native.Collection` (None before the first write)."""
        return self._coll

    @property
    def path(self) -> str:
        return self._path

    # -- writes

    def _ensure_collection(self, dimension: int):
        with self._lock:
            if self._coll is None:
                if os.path.isdir(self._path) and os.listdir(self._path):
                    raise ValueError(f"not a collection directory and not empty: {self._path}")
                schema = tn.CollectionSchema(
                    self._name,
                    fields=[tn.FieldSchema(TEXT_FIELD, tn.DataType.STRING)],
                    vectors=[
                        tn.VectorSchema(VECTOR_FIELD, tn.DataType.VECTOR_FP32, dimension,
                                        index_param=tn.FlatIndexParam(metric_type=self._metric))
                    ],
                )
                self._coll = tn.create_and_open(self._path, schema, **self._open_options)
            return self._coll

    def add_texts(
        self,
        texts: Iterable[str],
        metadatas: list[dict] | None = None,
        *,
        ids: list[str | None] | None = None,
        **kwargs: Any,
    ) -> list[str]:
        texts = list(texts)
        if metadatas is not None and len(metadatas) != len(texts):
            raise ValueError(f"got {len(metadatas)} metadatas for {len(texts)} texts")
        if ids is not None and len(ids) != len(texts):
            raise ValueError(f"got {len(ids)} ids for {len(texts)} texts")
        if not texts:
            return []
        out_ids = [i if i else str(uuid.uuid4()) for i in (ids or [None] * len(texts))]
        vectors = self._embedding.embed_documents(texts)
        docs = []
        for doc_id, text, vector, metadata in zip(
            out_ids, texts, vectors, metadatas or [{}] * len(texts)
        ):
            fields = metadata_to_fields(metadata or {})
            fields[TEXT_FIELD] = text
            docs.append(tn.Doc(doc_id, vectors={VECTOR_FIELD: list(vector)}, fields=fields))
        coll = self._ensure_collection(len(vectors[0]))
        _raise_status(coll.upsert(docs))
        return out_ids

    def add_documents(self, documents: list[Document], **kwargs: Any) -> list[str]:
        ids = kwargs.pop("ids", None)
        if ids is None and any(d.id for d in documents):
            ids = [d.id for d in documents]
        return self.add_texts(
            [d.page_content for d in documents], [d.metadata for d in documents], ids=ids,
            **kwargs,
        )

    def delete(self, ids: list[str] | None = None, **kwargs: Any) -> bool | None:
        """Deletes the documents with these ids; all documents when `ids` is None."""
        if self._coll is None:
            return True
        if ids is None:
            self._coll.delete_by_filter(_DELETE_ALL)
        else:
            _raise_status(self._coll.delete(list(ids)))
        return True

    # -- reads

    def _to_document(self, doc) -> Document:
        fields = doc.fields
        return Document(id=doc.id, page_content=fields.get(TEXT_FIELD) or "",
                        metadata=fields_to_metadata(fields))

    def get_by_ids(self, ids: Sequence[str], /) -> list[Document]:
        if self._coll is None:
            return []
        wanted = list(dict.fromkeys(ids))
        found = self._coll.fetch(wanted, include_vector=False)
        return [self._to_document(found[i]) for i in wanted if i in found]

    def _query(self, embedding: list[float], k: int, flt, include_vector=False) -> list:
        if self._coll is None or k <= 0:
            return []
        if flt is None or isinstance(flt, str):
            expression = flt
        else:
            expression = filter_expression(flt)
        q = tn.Query(VECTOR_FIELD, vector=list(embedding))
        return self._coll.query(q, topk=k, filter=expression, include_vector=include_vector)

    def similarity_search_with_score_by_vector(
        self, embedding: list[float], k: int = 4, filter: dict | str | None = None,
        **kwargs: Any,
    ) -> list[tuple[Document, float]]:
        return [(self._to_document(d), d.score) for d in self._query(embedding, k, filter)]

    def similarity_search_by_vector(
        self, embedding: list[float], k: int = 4, filter: dict | str | None = None,
        **kwargs: Any,
    ) -> list[Document]:
        return [d for d, _ in self.similarity_search_with_score_by_vector(embedding, k, filter)]

    def similarity_search_with_score(
        self, query: str, k: int = 4, filter: dict | str | None = None, **kwargs: Any
    ) -> list[tuple[Document, float]]:
        if self._coll is None:
            return []
        return self.similarity_search_with_score_by_vector(
            self._embedding.embed_query(query), k, filter
        )

    def similarity_search(
        self, query: str, k: int = 4, filter: dict | str | None = None, **kwargs: Any
    ) -> list[Document]:
        return [d for d, _ in self.similarity_search_with_score(query, k, filter)]

    def max_marginal_relevance_search_by_vector(
        self, embedding: list[float], k: int = 4, fetch_k: int = 20, lambda_mult: float = 0.5,
        filter: dict | str | None = None, **kwargs: Any,
    ) -> list[Document]:
        hits = self._query(embedding, max(fetch_k, k), filter, include_vector=True)
        if not hits:
            return []
        import numpy as np

        chosen = maximal_marginal_relevance(
            np.array(embedding, dtype=np.float32),
            [h.vector(VECTOR_FIELD) for h in hits], lambda_mult=lambda_mult, k=k,
        )
        return [self._to_document(hits[i]) for i in chosen]

    def max_marginal_relevance_search(
        self, query: str, k: int = 4, fetch_k: int = 20, lambda_mult: float = 0.5,
        filter: dict | str | None = None, **kwargs: Any,
    ) -> list[Document]:
        if self._coll is None:
            return []
        return self.max_marginal_relevance_search_by_vector(
            self._embedding.embed_query(query), k, fetch_k, lambda_mult, filter
        )

    def _select_relevance_score_fn(self) -> Callable[[float], float]:
        if self._metric == tn.MetricType.L2:
            # The score is minus the squared distance.
            return lambda s: 1.0 - math.sqrt(max(-s, 0.0)) / math.sqrt(2)
        # Cosine similarity (and the inner product of unit-length embeddings)
        # lies in [-1, 1].
        return lambda s: (s + 1.0) / 2.0

    # -- construction

    @classmethod
    def from_texts(
        cls,
        texts: list[str],
        embedding: Embeddings,
        metadatas: list[dict] | None = None,
        *,
        ids: list[str] | None = None,
        path: str | os.PathLike | None = None,
        **kwargs: Any,
    ) -> TeskVectorStore:
        """A store holding `texts`, in `path` (a new temporary directory when
        no path is given)."""
        if path is None:
            path = os.path.join(tempfile.mkdtemp(prefix="tesk-langchain-"), "store")
        store = cls(embedding, path, **kwargs)
        store.add_texts(texts, metadatas, ids=ids)
        return store


__all__ = ["TeskVectorStore", "filter_expression", "literal"]
