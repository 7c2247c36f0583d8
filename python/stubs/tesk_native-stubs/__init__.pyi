"""Type information for tesk_native, the embedded vector database."""

import os
from collections.abc import Callable, Mapping, Sequence
from typing import Any, Final, Protocol, SupportsFloat, SupportsIndex, TypeAlias

import numpy as np
import numpy.typing as npt

# A value read back from a document or a configuration: None, bool, int,
# float, str, list or dict (str keys) of these.
_JsonValue: TypeAlias = Any
# What a field value may be given as: JSON-like values, numpy bool, integer
# and floating scalars included (tuples, sets and bytes are refused).
_FieldValue: TypeAlias = (
    None | bool | int | float | str | SupportsIndex | SupportsFloat | list[Any] | dict[str, Any]
)
# A dense vector (any sequence of numbers or a 1-D numpy array, never a str)
# or a sparse one (str -> weight).
_DenseVectorLike: TypeAlias = Sequence[SupportsFloat] | np.ndarray[Any, Any]
_VectorValue: TypeAlias = _DenseVectorLike | Mapping[str, SupportsFloat]
class _SupportsRerank(Protocol):
    # What a custom reranker needs: called as rerank(query_results, topk).
    def rerank(self, query_results: list[list[Doc]], topn: int, /) -> Sequence[Doc]: ...

_StrPath: TypeAlias = str | os.PathLike[str]
_IndexParam: TypeAlias = (
    InvertIndexParam
    | FlatIndexParam
    | HnswIndexParam
    | IVFIndexParam
    | FtsIndexParam
    | DiskAnnIndexParam
    | VamanaIndexParam
    | HnswRabitqIndexParam
)
_QueryParam: TypeAlias = (
    HnswQueryParam
    | IVFQueryParam
    | FtsQueryParam
    | DiskAnnQueryParam
    | VamanaQueryParam
    | HnswRabitqQueryParam
)
# The callable of a CallbackReRanker: (query_results, fields, topn) -> docs.
_RerankCallback: TypeAlias = Callable[[list[list[Doc]], list[str] | None, int], list[Doc]]

DISKANN_PLUGIN_OK: Final = 0
DISKANN_PLUGIN_UNSUPPORTED_PLATFORM: Final = -1
DISKANN_PLUGIN_LIBAIO_MISSING: Final = -2
DISKANN_PLUGIN_DLOPEN_FAILED: Final = -3

DocList = list[Doc]

# ---------------------------------------------------------------- functions

def hello() -> str: ...
def init(**kwargs: Any) -> None: ...
def get_config() -> dict[str, _JsonValue]: ...
def require_module(module_name: str, install_hint: str = "") -> None: ...
def set_default_jieba_dict_dir(path: _StrPath) -> None: ...
def get_default_jieba_dict_dir() -> str | None: ...
def load_diskann_plugin(path: _StrPath = "") -> int: ...
def is_diskann_plugin_loaded() -> bool: ...
def is_libaio_available() -> bool: ...
def create_and_open(
    path: _StrPath,
    schema: CollectionSchema,
    option: CollectionOption | None = None,
    durability_mode: str = "always",
    checkpoint_interval: int = 100,
    max_wal_ops: int | None = None,
    max_wal_bytes: int | None = None,
) -> Collection: ...
def create_and_open_status(
    path: _StrPath,
    schema: CollectionSchema,
    option: CollectionOption | None = None,
    durability_mode: str = "always",
    checkpoint_interval: int = 100,
    max_wal_ops: int | None = None,
    max_wal_bytes: int | None = None,
) -> StatusWithCollection: ...
def open(
    path: _StrPath,
    option: CollectionOption | None = ...,
    reload: bool = False,
    durability_mode: str = "always",
    checkpoint_interval: int = 100,
    max_wal_ops: int | None = None,
    max_wal_bytes: int | None = None,
) -> Collection: ...
def open_status(
    path: _StrPath,
    option: CollectionOption | None = ...,
    reload: bool = False,
    durability_mode: str = "always",
    checkpoint_interval: int = 100,
    max_wal_ops: int | None = None,
    max_wal_bytes: int | None = None,
) -> StatusWithCollection: ...
def destroy(path: _StrPath) -> None: ...
def destroy_status(path: _StrPath) -> Status: ...

# ---------------------------------------------------------------- constants

class DataType:
    UNDEFINED: Final = 0
    BINARY: Final = 1
    STRING: Final = 2
    BOOL: Final = 3
    INT32: Final = 4
    INT64: Final = 5
    UINT32: Final = 6
    UINT64: Final = 7
    FLOAT: Final = 8
    DOUBLE: Final = 9
    VECTOR_FP16: Final = 22
    VECTOR_FP32: Final = 23
    VECTOR_FP64: Final = 24
    VECTOR_INT8: Final = 26
    SPARSE_VECTOR_FP16: Final = 30
    SPARSE_VECTOR_FP32: Final = 31
    ARRAY_INT32: Final = 43
    ARRAY_INT64: Final = 44
    ARRAY_UINT32: Final = 45
    ARRAY_UINT64: Final = 46
    ARRAY_FLOAT: Final = 47
    ARRAY_DOUBLE: Final = 48
    ARRAY_STRING: Final = 41
    ARRAY_BOOL: Final = 42

class MetricType:
    UNDEFINED: Final = 0
    L2: Final = 1
    IP: Final = 2
    COSINE: Final = 3
    MIPSL2: Final = 4

class IndexType:
    UNDEFINED: Final = 0
    HNSW: Final = 1
    IVF: Final = 2
    FLAT: Final = 3
    INVERT: Final = 10
    HNSW_RABITQ: Final = 4
    DISKANN: Final = 5
    VAMANA: Final = 6
    FTS: Final = 11

class QuantizeType:
    UNDEFINED: Final = 0
    FP16: Final = 1
    INT8: Final = 2
    INT4: Final = 3
    RABITQ: Final = 4

class LogLevel:
    DEBUG: Final = 0
    INFO: Final = 1
    WARN: Final = 2
    WARNING: Final = 2
    ERROR: Final = 3
    FATAL: Final = 4

class LogType:
    CONSOLE: Final = 0
    FILE: Final = 1

class StatusCode:
    OK: Final = 0
    NOT_FOUND: Final = 1
    ALREADY_EXISTS: Final = 2
    INVALID_ARGUMENT: Final = 3
    PERMISSION_DENIED: Final = 4
    FAILED_PRECONDITION: Final = 5
    RESOURCE_EXHAUSTED: Final = 6
    UNAVAILABLE: Final = 7
    INTERNAL_ERROR: Final = 8
    INTERNAL: Final = 8
    NOT_SUPPORTED: Final = 9
    UNKNOWN: Final = 10

# ---------------------------------------------------------------- index and query parameters

class InvertIndexParam:
    def __init__(
        self, enable_range_optimization: bool = False, enable_extended_wildcard: bool = False
    ) -> None: ...
    @property
    def type(self) -> int: ...
    @property
    def enable_range_optimization(self) -> bool: ...
    @property
    def enable_extended_wildcard(self) -> bool: ...

class FlatIndexParam:
    def __init__(self, metric_type: int = 2, quantize_type: int = 0) -> None: ...
    @property
    def type(self) -> int: ...
    @property
    def metric_type(self) -> int: ...
    @property
    def quantize_type(self) -> int: ...

class HnswIndexParam:
    def __init__(
        self,
        metric_type: int = 2,
        m: int = 50,
        ef_construction: int = 500,
        quantize_type: int = 0,
        use_contiguous_memory: bool = False,
    ) -> None: ...
    @property
    def type(self) -> int: ...
    @property
    def metric_type(self) -> int: ...
    @property
    def m(self) -> int: ...
    @property
    def ef_construction(self) -> int: ...
    @property
    def quantize_type(self) -> int: ...
    @property
    def use_contiguous_memory(self) -> bool: ...

class HnswQueryParam:
    def __init__(
        self,
        ef: int = 300,
        radius: float = 0.0,
        is_linear: bool = False,
        is_using_refiner: bool = False,
        extra_params: Mapping[str, int] | None = None,
    ) -> None: ...
    @property
    def ef(self) -> int: ...
    @property
    def prefetch_offset(self) -> int: ...
    @property
    def prefetch_lines(self) -> int: ...

class HnswRabitqIndexParam:
    def __init__(
        self,
        metric_type: int = 2,
        total_bits: int = 7,
        num_clusters: int = 16,
        m: int = 50,
        ef_construction: int = 500,
        sample_count: int = 0,
    ) -> None: ...
    @property
    def type(self) -> int: ...
    @property
    def metric_type(self) -> int: ...
    @property
    def total_bits(self) -> int: ...
    @property
    def num_clusters(self) -> int: ...
    @property
    def m(self) -> int: ...
    @property
    def ef_construction(self) -> int: ...
    @property
    def sample_count(self) -> int: ...
    @property
    def quantize_type(self) -> int: ...

class HnswRabitqQueryParam:
    def __init__(
        self,
        ef: int = 300,
        radius: float = 0.0,
        is_linear: bool = False,
        is_using_refiner: bool = False,
    ) -> None: ...
    @property
    def ef(self) -> int: ...

class IVFIndexParam:
    def __init__(
        self,
        metric_type: int = 2,
        n_list: int = 10,
        n_iters: int = 10,
        use_soar: bool = False,
        quantize_type: int = 0,
    ) -> None: ...
    @property
    def type(self) -> int: ...
    @property
    def metric_type(self) -> int: ...
    @property
    def n_list(self) -> int: ...
    @property
    def n_iters(self) -> int: ...
    @property
    def use_soar(self) -> bool: ...
    @property
    def quantize_type(self) -> int: ...

class IVFQueryParam:
    # The advertised signature names nprobe only; the other three are taken
    # positionally or by keyword as well.
    def __init__(
        self,
        nprobe: int = 10,
        is_using_refiner: bool = False,
        radius: float = 0.0,
        is_linear: bool = False,
    ) -> None: ...
    @property
    def nprobe(self) -> int: ...

class FtsIndexParam:
    def __init__(
        self,
        tokenizer_name: str = "standard",
        filters: Sequence[str] | None = ...,
        extra_params: str = "",
    ) -> None: ...
    @property
    def type(self) -> int: ...
    @property
    def tokenizer_name(self) -> str: ...
    @property
    def filters(self) -> list[str]: ...
    @property
    def extra_params(self) -> str: ...

class FtsQueryParam:
    def __init__(self, default_operator: str = "") -> None: ...
    @property
    def default_operator(self) -> str: ...

class DiskAnnIndexParam:
    def __init__(
        self,
        metric_type: int = 2,
        max_degree: int = 100,
        list_size: int = 50,
        pq_chunk_num: int = 0,
        quantize_type: int = 0,
    ) -> None: ...
    @property
    def type(self) -> int: ...
    @property
    def metric_type(self) -> int: ...
    @property
    def max_degree(self) -> int: ...
    @property
    def list_size(self) -> int: ...
    @property
    def pq_chunk_num(self) -> int: ...
    @property
    def quantize_type(self) -> int: ...

class DiskAnnQueryParam:
    def __init__(self, list_size: int = 300) -> None: ...
    @property
    def list_size(self) -> int: ...

class VamanaIndexParam:
    def __init__(
        self,
        metric_type: int = 2,
        max_degree: int = 64,
        search_list_size: int = 100,
        alpha: float = 1.2,
        saturate_graph: bool = False,
        use_contiguous_memory: bool = False,
        use_id_map: bool = False,
        quantize_type: int = 0,
    ) -> None: ...
    @property
    def type(self) -> int: ...
    @property
    def metric_type(self) -> int: ...
    @property
    def max_degree(self) -> int: ...
    @property
    def search_list_size(self) -> int: ...
    @property
    def alpha(self) -> float: ...
    @property
    def saturate_graph(self) -> bool: ...
    @property
    def use_contiguous_memory(self) -> bool: ...
    @property
    def use_id_map(self) -> bool: ...
    @property
    def quantize_type(self) -> int: ...

class VamanaQueryParam:
    def __init__(
        self,
        ef_search: int = 200,
        radius: float = 0.0,
        is_linear: bool = False,
        is_using_refiner: bool = False,
        extra_params: Mapping[str, int] | None = None,
    ) -> None: ...
    @property
    def ef_search(self) -> int: ...

# ---------------------------------------------------------------- documents, queries, schemas

class Doc:
    def __init__(
        self,
        id: str,
        score: float | None = None,
        vectors: Mapping[str, _VectorValue] | None = None,
        fields: Mapping[str, _FieldValue] | None = None,
    ) -> None: ...
    @property
    def id(self) -> str: ...
    @property
    def score(self) -> float | None: ...
    @property
    def fields(self) -> dict[str, _JsonValue]: ...
    @property
    def vectors(self) -> dict[str, list[float] | dict[str, float]]: ...
    def field(self, name: str) -> _JsonValue: ...
    def vector(self, name: str) -> list[float] | dict[str, float] | None: ...
    def has_field(self, name: str) -> bool: ...
    def has_vector(self, name: str) -> bool: ...
    def field_names(self) -> list[str]: ...
    def vector_names(self) -> list[str]: ...
    def to_dict(self) -> dict[str, Any]: ...
    def vector_array(self, name: str) -> npt.NDArray[np.float32] | None: ...
    def __copy__(self) -> Doc: ...
    def __deepcopy__(self, memo: Any) -> Doc: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __getstate__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Any, ...], /) -> None: ...

class Fts:
    def __init__(self, query_string: str | None = None, match_string: str | None = None) -> None: ...
    @property
    def query_string(self) -> str | None: ...
    @property
    def match_string(self) -> str | None: ...

class Query:
    def __init__(
        self,
        field_name: str,
        id: str | None = None,
        vector: _DenseVectorLike | None = None,
        sparse_vector: Mapping[str, SupportsFloat] | None = None,
        param: _QueryParam | None = None,
        fts: Fts | None = None,
        filter: Mapping[str, _FieldValue] | None = None,
        filter_expr: str | None = None,
    ) -> None: ...
    @property
    def field_name(self) -> str: ...
    @property
    def id(self) -> str | None: ...
    @property
    def vector(self) -> list[float] | None: ...
    @property
    def sparse_vector(self) -> dict[str, float] | None: ...
    @property
    def filter_expr(self) -> str | None: ...
    def has_id(self) -> bool: ...
    def has_vector(self) -> bool: ...
    def has_fts(self) -> bool: ...
    def _validate(self) -> None: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __getstate__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Any, ...], /) -> None: ...

class VectorQuery(Query):
    def __init__(
        self, field_name: str, id: str | None = None, vector: _DenseVectorLike | None = None
    ) -> None: ...

class FieldSchema:
    def __init__(
        self,
        name: str,
        data_type: int,
        nullable: bool = False,
        index_param: _IndexParam | None = None,
    ) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def data_type(self) -> int: ...
    @property
    def nullable(self) -> bool: ...
    @property
    def index_param(self) -> dict[str, _JsonValue] | None: ...

class VectorSchema:
    def __init__(
        self,
        name: str,
        data_type: int,
        dimension: int = 0,
        index_param: _IndexParam | None = None,
    ) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def data_type(self) -> int: ...
    @property
    def dimension(self) -> int: ...
    @property
    def index_param(self) -> dict[str, _JsonValue] | None: ...

class CollectionSchema:
    def __init__(
        self,
        name: str,
        fields: list[FieldSchema] | FieldSchema | None = None,
        vectors: list[VectorSchema] | VectorSchema | None = None,
    ) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def fields(self) -> list[FieldSchema]: ...
    @property
    def vectors(self) -> list[VectorSchema]: ...
    def field(self, name: str) -> FieldSchema | None: ...
    def vector(self, name: str) -> VectorSchema | None: ...

# ---------------------------------------------------------------- options and statistics

class CollectionOption:
    def __init__(
        self,
        read_only: bool = False,
        enable_mmap: bool = True,
        index_cache_size: int = 0,
        max_doc_id: int = 0,
        segment_num: int = 0,
        latency_mode: bool = False,
    ) -> None: ...
    @property
    def read_only(self) -> bool: ...
    @property
    def enable_mmap(self) -> bool: ...
    @property
    def segment_num(self) -> int: ...

class IndexOption:
    def __init__(self, concurrency: int = 0) -> None: ...
    @property
    def concurrency(self) -> int: ...

class AddColumnOption:
    def __init__(self, concurrency: int = 0) -> None: ...
    @property
    def concurrency(self) -> int: ...

class AlterColumnOption:
    def __init__(self, concurrency: int = 0) -> None: ...
    @property
    def concurrency(self) -> int: ...

class OptimizeOption:
    def __init__(
        self,
        concurrency: int = 0,
        compact_docs: bool = False,
        sort_by_id: bool = False,
        prune_orphan_columns: bool = False,
        rebuild_ann_metadata: bool = True,
        checkpoint: bool = True,
    ) -> None: ...
    @property
    def concurrency(self) -> int: ...
    @property
    def compact_docs(self) -> bool: ...
    @property
    def sort_by_id(self) -> bool: ...
    @property
    def prune_orphan_columns(self) -> bool: ...
    @property
    def rebuild_ann_metadata(self) -> bool: ...
    @property
    def checkpoint(self) -> bool: ...

class CollectionStats:
    def __init__(self) -> None: ...
    @property
    def collection_name(self) -> str: ...
    @property
    def doc_count(self) -> int: ...
    @property
    def read_only(self) -> bool: ...
    @property
    def wal_active_seq(self) -> int: ...
    @property
    def wal_checkpoint_seq(self) -> int: ...
    @property
    def wal_ops_since_checkpoint(self) -> int: ...
    @property
    def wal_bytes_since_checkpoint(self) -> int: ...
    @property
    def indexed_field_count(self) -> int: ...
    @property
    def ivf_index_count(self) -> int: ...
    @property
    def hnsw_index_count(self) -> int: ...
    @property
    def ivf_centroid_count(self) -> int: ...
    @property
    def ivf_posting_count(self) -> int: ...
    @property
    def hnsw_graph_node_count(self) -> int: ...
    @property
    def hnsw_graph_edge_count(self) -> int: ...
    @property
    def query_count(self) -> int: ...
    @property
    def fts_query_count(self) -> int: ...
    @property
    def ann_hnsw_query_count(self) -> int: ...
    @property
    def ann_ivf_query_count(self) -> int: ...
    @property
    def ann_linear_query_count(self) -> int: ...
    @property
    def ann_queries_with_filter_count(self) -> int: ...
    @property
    def ann_queries_with_radius_count(self) -> int: ...
    @property
    def ann_queries_with_refiner_count(self) -> int: ...
    @property
    def ann_prefetch_query_count(self) -> int: ...
    @property
    def ann_candidates_scanned_total(self) -> int: ...
    @property
    def ann_candidates_scanned_max(self) -> int: ...
    @property
    def ann_recent_window_size(self) -> int: ...
    @property
    def ann_recent_candidates_avg(self) -> int: ...
    @property
    def ann_recent_candidates_max(self) -> int: ...
    @property
    def ann_hnsw_recent_candidates_avg(self) -> int: ...
    @property
    def ann_hnsw_recent_candidates_max(self) -> int: ...
    @property
    def ann_ivf_recent_candidates_avg(self) -> int: ...
    @property
    def ann_ivf_recent_candidates_max(self) -> int: ...
    @property
    def ann_linear_recent_candidates_avg(self) -> int: ...
    @property
    def ann_linear_recent_candidates_max(self) -> int: ...
    @property
    def diskann_index_count(self) -> int: ...
    @property
    def ann_diskann_query_count(self) -> int: ...
    @property
    def ann_diskann_recent_candidates_avg(self) -> int: ...
    @property
    def ann_diskann_recent_candidates_max(self) -> int: ...

# ---------------------------------------------------------------- status objects

class Status:
    def __init__(self, code: int = 0, message: str = "") -> None: ...
    @property
    def code(self) -> int: ...
    @property
    def message(self) -> str: ...
    def ok(self) -> bool: ...

class StatusWithCollection:
    @property
    def status(self) -> Status: ...
    @property
    def collection(self) -> Collection | None: ...

class StatusWithDocs:
    @property
    def status(self) -> Status: ...
    @property
    def docs(self) -> list[Doc]: ...

class StatusWithDoc:
    @property
    def status(self) -> Status: ...
    @property
    def doc(self) -> Doc | None: ...

class StatusWithCount:
    @property
    def status(self) -> Status: ...
    @property
    def count(self) -> int: ...

class StatusWithStats:
    @property
    def status(self) -> Status: ...
    @property
    def stats(self) -> CollectionStats | None: ...

# ---------------------------------------------------------------- rerankers

class ReRanker:
    """Base class: a subclass written in Python defines
    rerank(query_results, topn) -> list[Doc] and is called for multi-query
    searches."""

    def __init__(self) -> None: ...

class RrfReRanker(ReRanker):
    def __init__(self, rank_constant: int = 60) -> None: ...
    @property
    def rank_constant(self) -> int: ...
    def rerank(
        self,
        query_results: Sequence[Sequence[Doc]],
        topn: int = 10,
        *,
        fields: list[str] | None = None,
    ) -> list[Doc]: ...

class WeightedReRanker(ReRanker):
    def __init__(self, weights: Sequence[float]) -> None: ...
    @property
    def weights(self) -> list[float]: ...
    def rerank(
        self,
        query_results: Sequence[Sequence[Doc]],
        topn: int = 10,
        *,
        fields: list[str] | None = None,
    ) -> list[Doc]: ...

class CallbackReRanker(ReRanker):
    def __init__(self, callback: _RerankCallback) -> None: ...
    def rerank(
        self,
        query_results: Sequence[Sequence[Doc]],
        topn: int = 10,
        *,
        fields: list[str] | None = None,
    ) -> list[Doc]: ...

# ---------------------------------------------------------------- the collection handle

class Collection:
    """An open collection; obtained from create_and_open() or open()."""

    def insert(self, docs: Sequence[Doc]) -> Status: ...
    def insert_status(self, docs: Sequence[Doc]) -> Status: ...
    def insert_columns(
        self,
        ids: Sequence[str],
        vectors: Mapping[str, Any] | None = None,
        fields: Mapping[str, Any] | None = None,
        scores: Sequence[float | None] | None = None,
    ) -> Status: ...
    def insert_columns_status(
        self,
        ids: Sequence[str],
        vectors: Mapping[str, Any] | None = None,
        fields: Mapping[str, Any] | None = None,
        scores: Sequence[float | None] | None = None,
    ) -> Status: ...
    def upsert(self, docs: Sequence[Doc]) -> Status: ...
    def upsert_status(self, docs: Sequence[Doc]) -> Status: ...
    def update(self, docs: Sequence[Doc]) -> Status: ...
    def update_status(self, docs: Sequence[Doc]) -> Status: ...
    def delete(self, ids: Sequence[str]) -> Status: ...
    def delete_status(self, ids: Sequence[str]) -> Status: ...
    def delete_by_filter(self, filter: str) -> None: ...
    def delete_by_filter_status(self, filter: str) -> StatusWithCount: ...
    def get(self, id: str) -> Doc | None: ...
    def get_status(self, id: str) -> StatusWithDoc: ...
    def fetch(
        self,
        ids: Sequence[str],
        *,
        output_fields: Sequence[str] | None = None,
        include_vector: bool = True,
    ) -> dict[str, Doc]: ...
    def count(self) -> int: ...
    def count_status(self) -> StatusWithCount: ...
    def ids(self, filter: str | None = None) -> list[str]: ...
    def flush(self) -> None: ...
    def flush_status(self) -> Status: ...
    def create_index(
        self,
        field_name: str,
        index_param: _IndexParam | None,
        option: IndexOption | None = ...,
    ) -> None: ...
    def create_index_status(
        self,
        field_name: str,
        index_param: _IndexParam | None,
        option: IndexOption | None = ...,
    ) -> Status: ...
    def drop_index(self, field_name: str) -> None: ...
    def drop_index_status(self, field_name: str) -> Status: ...
    def optimize(self, option: OptimizeOption) -> None: ...
    def optimize_status(self, option: OptimizeOption) -> Status: ...
    def add_column(
        self,
        field_schema: FieldSchema | VectorSchema,
        expression: str = "",
        option: AddColumnOption | None = ...,
    ) -> None: ...
    def add_column_status(
        self,
        field_schema: FieldSchema | VectorSchema,
        expression: str = "",
        option: AddColumnOption | None = ...,
    ) -> Status: ...
    def alter_column(
        self,
        old_name: str,
        new_name: str | None = None,
        field_schema: FieldSchema | VectorSchema | None = None,
        option: AlterColumnOption | None = ...,
    ) -> None: ...
    def alter_column_status(
        self,
        old_name: str,
        new_name: str | None = None,
        field_schema: FieldSchema | VectorSchema | None = None,
        option: AlterColumnOption | None = ...,
    ) -> Status: ...
    def drop_column(self, field_name: str) -> None: ...
    def drop_column_status(self, field_name: str) -> Status: ...
    def set_index_option(self, option: IndexOption) -> None: ...
    def set_index_option_status(self, option: IndexOption) -> Status: ...
    def destroy(self) -> None: ...
    def destroy_status(self) -> Status: ...
    def collect_stats(self) -> CollectionStats: ...
    @property
    def stats(self) -> CollectionStats: ...
    def stats_status(self) -> StatusWithStats: ...
    @property
    def path(self) -> str: ...
    @property
    def schema(self) -> CollectionSchema: ...
    @property
    def option(self) -> CollectionOption: ...
    def query(
        self,
        queries: Query | Sequence[Query] | None = None,
        *,
        vectors: Query | Sequence[Query] | None = None,
        topk: int = 10,
        filter: str | None = None,
        include_vector: bool = False,
        output_fields: Sequence[str] | None = None,
        reranker: ReRanker | _SupportsRerank | None = None,
    ) -> list[Doc]: ...
    def query_status(
        self,
        queries: Query | Sequence[Query] | None = None,
        *,
        vectors: Query | Sequence[Query] | None = None,
        topk: int = 10,
        filter: str | None = None,
        include_vector: bool = False,
        output_fields: Sequence[str] | None = None,
        reranker: ReRanker | _SupportsRerank | None = None,
    ) -> StatusWithDocs: ...
    def GroupByQuery(
        self,
        queries: Query | Sequence[Query] | None = None,
        *,
        vectors: Query | Sequence[Query] | None = None,
        group_field: str,
        group_topk: int = 3,
        max_groups: int = 0,
        filter: str | None = None,
        include_vector: bool = False,
        output_fields: Sequence[str] | None = None,
    ) -> dict[str, list[Doc]]: ...
