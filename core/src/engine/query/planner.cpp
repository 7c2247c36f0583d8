// Planning of one query: the merged parameter view and the scan plan.
#include <limits>

#include "tesk/engine/index/families.h"
#include "tesk/engine/query/query.h"
#include "tesk/index_meta.h"

namespace tesk::engine {

namespace im = index_meta;

// When both parameters are objects, both are kept as layers, with the query's keys shadowing the
// index's. Otherwise the single non-null one becomes top, preferring the query even if it is not
// an object, and base stays null.
MergedParam merge_query_param(const Json* query_param, const Json* index_param) {
  MergedParam m;
  if (query_param && index_param && query_param->is_object() && index_param->is_object()) {
    m.top_ = query_param;
    m.base_ = index_param;
  } else {
    m.top_ = query_param ? query_param : index_param;
  }
  return m;
}

const Json* MergedParam::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  // The query layer is searched first, and the index layer only if the key is absent there.
  if (const Json* v = im::find(*top_, key)) return v;
  return base_ ? im::find(*base_, key) : nullptr;
}

// Keys are tried in order, each across both layers. So "ef" in the index parameters wins over
// "ef_construction" in the query.
const Json* MergedParam::find_first(std::initializer_list<std::string_view> keys) const {
  for (std::string_view k : keys) {
    if (const Json* v = find(k)) return v;
  }
  return nullptr;
}

// Each top-level query key overwrites the copied base, and nested objects are replaced whole
// rather than merged.
std::optional<Json> MergedParam::materialize() const {
  if (!top_) return std::nullopt;
  if (!base_) return *top_;
  Json out = *base_;
  for (const auto& [k, v] : top_->items()) out[k] = v;
  return out;
}

// Vector columns are searched first, and a vector without parameters falls through to the fields.
// A matching field ends the search even when it has no parameters.
const Json* column_index_param(const CollectionSchema& schema, const std::string& column) {
  for (const VectorSchema& v : schema.vectors) {
    if (v.name == column && v.index_param) return &*v.index_param;
  }
  for (const FieldSchema& f : schema.fields) {
    if (f.name == column) return f.index_param ? &*f.index_param : nullptr;
  }
  return nullptr;
}

Result<uint32_t> column_metric(const CollectionSchema& schema, const std::string& column) {
  const Json* param = column_index_param(schema, column);
  // A column without index parameters is scored by inner product.
  if (!param) return static_cast<uint32_t>(MetricType::IP);
  Result<MetricType> m = index_meta::read_metric_type(*param);
  if (!m.ok()) return std::move(m).error();
  return static_cast<uint32_t>(*m);
}

// For example, with n=100, an HNSW ef of 50 and prefetch_lines=2: base is 50, t=50+16=66, so limit
// is 66. With the refiner enabled, limit is 100. With n=0, limit is 1.
ScanPlan compute_scan_plan(const Query& query, uint64_t n, const MergedParam& merged) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t m = std::max<uint64_t>(n, 1);
  ScanPlan plan;

  // The graph beam width doubles as the candidate budget of an HNSW column;
  // a present `ef` of the wrong type does not fall through to
  // `ef_construction`.
  uint64_t base = n;
  if (merged.is_object()) {
    const IndexTypeInfo* t = index_type_info_of(merged.find("type"));
    if (t && t->graph_budget) base = im::as_u64(merged.find_first({"ef", "ef_construction"})).value_or(n);
  }
  base = base == 0 ? 1 : std::min(base, m);

  plan.radius = im::as_f64(merged.find("radius"));
  plan.is_linear = im::as_bool(merged.find("is_linear")).value_or(false);
  plan.is_using_refiner = im::as_bool(merged.find("is_using_refiner")).value_or(false);
  uint64_t prefetch_offset = im::as_u64(merged.find("prefetch_offset")).value_or(0);
  uint64_t prefetch_lines = im::as_u64(merged.find("prefetch_lines")).value_or(0);

  uint64_t t = plan.is_linear ? n : base;
  // This is a saturating multiply and add, so a huge prefetch_lines value caps at kMax instead of
  // wrapping around.
  uint64_t extra = prefetch_lines > kMax / 8 ? kMax : prefetch_lines * 8;
  t = t > kMax - extra ? kMax : t + extra;
  if (plan.is_using_refiner) t = n;
  // The limit is clamped to the range from 1 to max(n,1), and offset never exceeds n.
  plan.limit = t == 0 ? 1 : std::min(t, m);

  plan.offset = std::min(n, prefetch_offset);
  plan.prefetch = prefetch_offset != 0 || prefetch_lines != 0;
  plan.has_filter = (query.filter && !query.filter->empty()) ||
                    (query.filter_expr && !query.filter_expr->empty());
  return plan;
}

}  // namespace tesk::engine
