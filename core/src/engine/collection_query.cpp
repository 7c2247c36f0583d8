// The collection's reads that go through the query layer.
#include "tesk/engine/collection.h"
#include "tesk/engine/query/diskann_query.h"
#include "tesk/engine/query/query.h"
#include "tesk/filter/filter.h"

namespace tesk::engine {

// No check on the query vector here. answer runs it first. with_vectors decides only whether hits
// carry their vectors.
std::vector<Doc> Collection::query(const Query& q, uint64_t topk, uint32_t metric,
                                   bool with_vectors) const {
  return copy_hits(*this, query_hits(*this, q, topk, metric), with_vectors);
}

// Order matters: the query vector is checked first. A DiskANN answer, when one comes back, is
// returned as is, so with_vectors is not applied to it. Otherwise a column without a metric yields
// an error.
Result<std::vector<Doc>> Collection::answer(const Query& q, uint64_t topk,
                                            const std::string& collection_dir,
                                            bool with_vectors) const {
  TESK_RETURN_IF_ERROR(check_query_vector(*this, q));
  if (auto found = diskann_query(*this, q, topk, collection_dir)) return std::move(*found);
  Result<uint32_t> metric = column_metric(schema, q.field_name);
  if (!metric.ok()) return std::move(metric).error();
  return query(q, topk, *metric, with_vectors);
}

// The filter is parsed once, and a parse error is returned. Ids come in for_each order, and the
// result is empty when nothing matches.
Result<std::vector<std::string>> Collection::ids_matching_filter(
    std::string_view expression) const {
  auto parsed = filter::parse_filter(expression);
  if (!parsed.ok()) return std::move(parsed).error();
  const filter::FilterExpr& expr = parsed.value();
  std::vector<std::string> ids;
  docs.for_each([&](const Doc& d) {
    if (expr.matches(d)) ids.push_back(d.id);
  });
  return ids;
}

}  // namespace tesk::engine
