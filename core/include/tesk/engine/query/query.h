// The query executor: planning, candidate gathering, scoring and ranking of
// one query against one column, and the two operations built on it —
// fusion of several queries and grouping of hits by a field value.
//
// Everything here is read-only over the collection and runs under the
// caller's reader lock. Results refer to stored documents by slot; only the
// documents finally returned are copied.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tesk/error.h"
#include "tesk/json.h"
#include "tesk/model.h"

namespace tesk::engine {

struct CollectionData;

// The column's index parameter with the query's parameter laid over it.
// A view, not a copy: a query reads a handful of settings, so nothing is
// merged into a new object per query. When both are
// objects, keys of the query parameter win; otherwise the query parameter
// alone, if any; otherwise the index parameter alone, if any.
class MergedParam {
 public:
  MergedParam() = default;

  bool present() const { return top_ != nullptr; }
  bool is_object() const { return top_ != nullptr && top_->is_object(); }
  // The merged value of a key; nullptr when absent or not an object.
  const Json* find(std::string_view key) const;
  // The first of the keys that is present in the merged object.
  const Json* find_first(std::initializer_list<std::string_view> keys) const;
  // The merged value as one JSON value (a copy; for tests and diagnostics).
  std::optional<Json> materialize() const;

 private:
  friend MergedParam merge_query_param(const Json* query_param, const Json* index_param);
  const Json* top_ = nullptr;   // the query parameter, or the sole value
  const Json* base_ = nullptr;  // the index parameter beneath it (both objects)
};

MergedParam merge_query_param(const Json* query_param, const Json* index_param);

// The index parameter of a column: a vector column of that name with an
// index parameter first, else the scalar column of that name (if any).
const Json* column_index_param(const CollectionSchema& schema, const std::string& column);

// The metric a query on the column scores under: the "metric_type" of its
// index parameter, IP when it has none; InvalidArgument "unsupported
// MetricType value: {}" for a code above 4.
Result<uint32_t> column_metric(const CollectionSchema& schema, const std::string& column);

struct ScanPlan {
  std::optional<double> radius;
  uint64_t limit = 1;   // candidate budget, at least 1
  uint64_t offset = 0;  // documents the linear scan skips
  bool is_linear = false;
  bool has_filter = false;
  bool is_using_refiner = false;
  bool prefetch = false;
};

// n = number of stored documents.
ScanPlan compute_scan_plan(const Query& query, uint64_t n, const MergedParam& merged);

// One ranked result: its score and the slot of the stored document.
struct Hit {
  double score;
  uint32_t slot;
};

// Runs one query and returns at most topk hits, best first. Ties keep
// candidate order (storage order on the linear path); a NaN score ranks after
// every number. Never fails: whatever cannot be answered yields fewer hits.
std::vector<Hit> query_hits(const CollectionData& collection, const Query& query, uint64_t topk,
                            uint32_t metric);

// A dense query vector must be as long as its column's fixed dimension
// (a column of dimension 0 fixes none: it scores over the common prefix).
// Every query path checks each of its queries with this before any work;
// the query functions themselves never fail.
Status check_query_vector(const CollectionData& collection, const Query& query);

// Copies of the hit documents with their scores set; without their vectors
// when `with_vectors` is false.
std::vector<Doc> copy_hits(const CollectionData& collection, const std::vector<Hit>& hits,
                           bool with_vectors = true);

struct SubQuery {
  Query query;
  double weight = 1.0;
  uint64_t topk = 0;
};

struct MultiQuery {
  std::optional<double> rank_constant;  // 60 when absent
  std::vector<SubQuery> queries;
  std::optional<std::string> filter_expr;  // for sub-queries without their own
  std::optional<std::string> normalization;  // "none", "minmax", "zscore"
  std::optional<std::string> fusion;         // "rrf", else weighted sum
  uint64_t topk = 0;
  std::optional<std::map<std::string, Json>> filter;  // for sub-queries without their own
};

struct GroupByQuery {
  Query query;
  std::string group_field;
  uint64_t group_topk = 0;
  uint64_t max_groups = 0;  // 0: no limit
};

// Fused ranking of the sub-queries' results; equal totals by id ascending.
std::vector<Doc> multi_query(const CollectionData& collection, const MultiQuery& request,
                             uint32_t metric);

// Results a group-by fetches: 4 × group_topk × (max_groups, or 128 when 0),
// at least 256.
uint64_t group_by_fetch(uint64_t group_topk, uint64_t max_groups);

// Buckets of hits by group key, in the order their first hit was seen.
using GroupedDocs = std::vector<std::pair<std::string, std::vector<Doc>>>;
GroupedDocs group_by_query(const CollectionData& collection, const GroupByQuery& request,
                           uint32_t metric);

// The bucket key of a document: the field verbatim when a string, its
// compact JSON text otherwise, "__null__" when the field is missing.
std::string group_key(const Doc& doc, const std::string& group_field);

}  // namespace tesk::engine
