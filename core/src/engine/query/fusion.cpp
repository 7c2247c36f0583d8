// Operations built on the single-query executor: fusion of several queries
// into one ranking, and grouping of one query's hits by a field value. Both
// work on hits (score, slot) and copy only the documents they return.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "tesk/engine/query/collection_data.h"
#include "tesk/engine/query/query.h"
#include "tesk/engine/query/scoring.h"
#include "tesk/index_meta.h"

namespace tesk::engine {

namespace {

// Whether the column's metadata holds a proximity graph the graph search
// could walk. A graph query parameter is injected only then: on any other
// column it would override the column's own index type and cut the linear
// scan to the beam width.
bool column_holds_graph(const CollectionSchema& schema, const std::string& column) {
  for (const VectorSchema& v : schema.vectors) {
    if (v.name == column && v.index_param) {
      if (v.graph) return true;
      break;
    }
  }
  const Json* param = column_index_param(schema, column);
  if (!param) return false;
  const Json* graph = index_meta::find(*param, "graph");
  return graph && graph->is_object() && index_meta::find(*graph, "adj") &&
         index_meta::find(*graph, "adj")->is_object();
}

// Score descending, NaN after every number; equal scores fall to `tie`.
template <typename Tie>
bool score_before(double a, double b, Tie tie) {
  bool an = std::isnan(a), bn = std::isnan(b);
  if (an != bn) return bn;
  if (!an && a != b) return a > b;
  return tie();
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}

}  // namespace

std::vector<Doc> multi_query(const CollectionData& c, const MultiQuery& request, uint32_t metric) {
  const double rank_constant = request.rank_constant.value_or(60.0);
  const bool rrf = request.fusion && *request.fusion == "rrf";
  const std::string_view normalization =
      request.normalization ? std::string_view(*request.normalization) : "none";

  struct Fused {
    double total;
    uint32_t slot;  // the document of the first hit with this id
  };
  std::vector<Fused> fused;
  std::unordered_map<std::string_view, size_t> by_id;

  for (const SubQuery& sub : request.queries) {
    const uint64_t t = std::max<uint64_t>(sub.topk, 1);
    Query q = sub.query;
    if (!q.filter_expr && request.filter_expr) q.filter_expr = request.filter_expr;
    if (!q.filter && request.filter) q.filter = request.filter;
    if (!q.param && column_holds_graph(c.schema, q.field_name)) {
      q.param = Json::object({{"type", "hnsw"}, {"ef", t}});
    }
    std::vector<Hit> hits = query_hits(c, q, t, metric);

    std::vector<std::optional<double>> scores;
    scores.reserve(hits.size());
    for (const Hit& h : hits) scores.push_back(h.score);
    normalize_scores(scores, normalization);

    for (size_t r = 0; r < hits.size(); ++r) {
      double contribution =
          rrf ? sub.weight * (1.0 / (rank_constant + static_cast<double>(r) + 1.0))
              : sub.weight * scores[r].value_or(0.0);
      std::string_view id = c.docs.at(hits[r].slot).id;
      auto [it, inserted] = by_id.try_emplace(id, fused.size());
      if (inserted) {
        fused.push_back({contribution, hits[r].slot});
      } else {
        fused[it->second].total += contribution;
      }
    }
  }

  // Equal totals by id ascending (byte-wise), so the order never depends on
  // hashing.
  auto before = [&](const Fused& a, const Fused& b) {
    return score_before(a.total, b.total,
                        [&] { return c.docs.at(a.slot).id < c.docs.at(b.slot).id; });
  };
  size_t keep = static_cast<size_t>(std::min<uint64_t>(request.topk, fused.size()));
  std::partial_sort(fused.begin(), fused.begin() + static_cast<std::ptrdiff_t>(keep), fused.end(),
                    before);
  std::vector<Doc> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    out.push_back(c.docs.materialize(fused[i].slot));
    out.back().score = fused[i].total;
  }
  return out;
}

std::string group_key(const Doc& doc, const std::string& group_field) {
  const Json* v = doc.field(group_field);
  if (!v) return "__null__";
  if (v->is_string()) return v->get<std::string>();
  return json_dump(*v);
}

uint64_t group_by_fetch(uint64_t group_topk, uint64_t max_groups) {
  uint64_t groups = max_groups != 0 ? max_groups : 128;
  uint64_t fetch = saturating_mul(saturating_mul(4, group_topk), groups);
  return fetch < 257 ? 256 : fetch;
}

GroupedDocs group_by_query(const CollectionData& c, const GroupByQuery& request, uint32_t metric) {
  const uint64_t fetch = group_by_fetch(request.group_topk, request.max_groups);

  Query q = request.query;
  if (!q.param && column_holds_graph(c.schema, q.field_name)) {
    q.param = Json::object({{"type", "hnsw"}});
  }
  if (q.param && q.param->is_object() && !q.param->contains("topk")) (*q.param)["topk"] = fetch;
  std::vector<Hit> hits = query_hits(c, q, fetch, metric);

  // Buckets in the order their first (best) hit was seen.
  std::vector<std::pair<std::string, std::vector<Hit>>> buckets;
  std::unordered_map<std::string, size_t> by_key;
  for (const Hit& h : hits) {
    std::string key = group_key(c.docs.at(h.slot), request.group_field);
    auto [it, inserted] = by_key.try_emplace(key, buckets.size());
    if (inserted) buckets.emplace_back(std::move(key), std::vector<Hit>{});
    std::vector<Hit>& bucket = buckets[it->second].second;
    if (bucket.size() < request.group_topk) bucket.push_back(h);
  }

  std::vector<bool> kept(buckets.size(), true);
  if (request.max_groups > 0 && buckets.size() > request.max_groups) {
    std::vector<size_t> order(buckets.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto lead = [&](size_t b) {
      return buckets[b].second.empty() ? 0.0 : buckets[b].second.front().score;
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return score_before(lead(a), lead(b), [] { return false; });
    });
    std::fill(kept.begin(), kept.end(), false);
    for (uint64_t i = 0; i < request.max_groups; ++i) kept[order[i]] = true;
  }

  GroupedDocs out;
  for (size_t b = 0; b < buckets.size(); ++b) {
    if (!kept[b]) continue;
    out.emplace_back(std::move(buckets[b].first), copy_hits(c, buckets[b].second));
  }
  return out;
}

}  // namespace tesk::engine
