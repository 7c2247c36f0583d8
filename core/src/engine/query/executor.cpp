// The single-query executor: plan, gather candidates, score and filter them
// on the stored vectors, rank, cut to topk.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "tesk/engine/query/collection_data.h"
#include "tesk/engine/index/ivf_structure.h"
#include "tesk/engine/query/fts_index_query.h"
#include "tesk/engine/query/graph_search.h"
#include "tesk/engine/query/ivf_search.h"
#include "tesk/engine/query/query.h"
#include "tesk/engine/query/scoring.h"
#include "tesk/engine/simd/simd.h"
#include "tesk/engine/stats/stats.h"
#include "tesk/filter/filter.h"

namespace tesk::engine {

namespace {

constexpr uint32_t kMetricL2 = 1;

// Ranking order of scored candidates: score descending, a NaN score after
// every number, ties by candidate position.
struct Ranked {
  double score;
  uint64_t pos;
  uint32_t slot;
};

bool ranks_before(const Ranked& a, const Ranked& b) {
  bool an = std::isnan(a.score), bn = std::isnan(b.score);
  if (an != bn) return bn;
  if (!an && a.score != b.score) return a.score > b.score;
  return a.pos < b.pos;
}

// The best k of a stream of candidates. Equivalent to a stable sort by score
// of everything pushed followed by a cut to k, without sorting everything:
// the order key includes the candidate position, so it is total.
class TopK {
 public:
  explicit TopK(uint64_t k) : k_(k) {}

  // Whether push would keep this candidate now (the same test push makes).
  bool would_take(double score, uint64_t pos) const {
    if (k_ == 0) return false;
    return heap_.size() < k_ || ranks_before(Ranked{score, pos, 0}, heap_.front());
  }

  void push(double score, uint64_t pos, uint32_t slot) {
    if (k_ == 0) return;
    Ranked r{score, pos, slot};
    if (heap_.size() < k_) {
      heap_.push_back(r);
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    } else if (ranks_before(r, heap_.front())) {
      // The heap's front is its worst member under ranks_before.
      std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
      heap_.back() = r;
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    }
  }

  std::vector<Hit> finish() {
    std::sort_heap(heap_.begin(), heap_.end(), ranks_before);
    std::vector<Hit> out;
    out.reserve(heap_.size());
    for (const Ranked& r : heap_) out.push_back({r.score, r.slot});
    return out;
  }

 private:
  uint64_t k_;
  std::vector<Ranked> heap_;
};

// Ascending live slots whose document holds `value` in `field` (by value
// key), read from the index's slot lists, or from the documents when those
// lists do not describe the current slots.
std::vector<uint32_t> slots_with_value(const CollectionData& c, const InvertedIndex& idx,
                                       const std::string& field, const Json& value) {
  std::string key = value_key(value);
  if (idx.slots_current(c.docs)) {
    const std::vector<uint32_t>* s = idx.slots_with_key(key);
    return s ? *s : std::vector<uint32_t>();
  }
  std::vector<uint32_t> out;
  c.docs.for_each_slot([&](uint32_t slot, const Doc& d) {
    const Json* v = d.field(field);
    if (v && value_key(*v) == key) out.push_back(slot);
  });
  return out;
}

// Widens ascending slots to every live slot of each id they hold: the
// pre-filter admits ids, so a document shares its admission with the other
// documents of its id.
std::vector<uint32_t> all_slots_of_ids(const DocStore& docs, const std::vector<uint32_t>& slots) {
  std::vector<uint32_t> out;
  out.reserve(slots.size());
  for (uint32_t s : slots) {
    uint32_t first = docs.first_slot(docs.at(s).id);
    if (first == s && docs.next_slot_same_id(s) == DocStore::kNone) {
      out.push_back(s);
      continue;
    }
    for (uint32_t t = first; t != DocStore::kNone; t = docs.next_slot_same_id(t)) out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Slots of the live documents whose ids the inverted-index pre-filter
// allows, ascending: the documents whose id is held, for every condition of
// the filter, by some live document with that condition's value. Absent
// when there is no pre-filter.
std::optional<std::vector<uint32_t>> prefilter(const CollectionData& c, const Query& q) {
  if (!q.filter || q.filter->empty() || c.inverted_indexes.empty()) return std::nullopt;
  std::vector<std::pair<const InvertedIndex*, const std::pair<const std::string, Json>*>> conds;
  for (const auto& cond : *q.filter) {
    auto it = c.inverted_indexes.find(cond.first);
    // One condition without an index abandons the pre-filter; the
    // condition is still checked per candidate.
    if (it == c.inverted_indexes.end()) return std::nullopt;
    conds.emplace_back(&it->second, &cond);
  }
  // With unique ids a slot stands for its id, and the id sets intersect as
  // slot lists; otherwise each list is first widened to whole ids.
  bool unique_ids = c.docs.distinct_ids() == c.docs.size();
  std::vector<std::vector<uint32_t>> lists;
  lists.reserve(conds.size());
  for (const auto& [idx, cond] : conds) {
    lists.push_back(slots_with_value(c, *idx, cond->first, cond->second));
    if (!unique_ids) lists.back() = all_slots_of_ids(c.docs, lists.back());
  }
  std::sort(lists.begin(), lists.end(),
            [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::vector<uint32_t> slots = std::move(lists[0]);
  for (size_t i = 1; i < lists.size() && !slots.empty(); ++i) slots = intersect(slots, lists[i]);
  return slots;
}

// Storage order: skip the first `offset` documents, examine the next `limit`
// (each examined one uses up the budget whether kept or not), keep those the
// pre-filter allows.
std::vector<uint32_t> linear_candidates(const DocStore& docs, uint64_t offset, uint64_t limit,
                                        const std::vector<uint32_t>* allowed) {
  std::vector<uint32_t> out;
  uint64_t end = offset + std::min<uint64_t>(limit, docs.size());
  if (docs.slot_count() == docs.size()) {
    // No tombstones: a document's rank is its slot.
    end = std::min<uint64_t>(end, docs.size());
    if (offset >= end) return out;
    if (allowed) {
      auto lo = std::lower_bound(allowed->begin(), allowed->end(), offset);
      auto hi = std::lower_bound(allowed->begin(), allowed->end(), end);
      out.assign(lo, hi);
    } else {
      out.reserve(end - offset);
      for (uint64_t s = offset; s < end; ++s) out.push_back(static_cast<uint32_t>(s));
    }
    return out;
  }
  auto next_allowed = allowed ? allowed->begin() : std::vector<uint32_t>::const_iterator();
  uint64_t rank = 0;
  for (uint32_t s = 0; s < docs.slot_count() && rank < end; ++s) {
    if (!docs.is_live(s)) continue;
    if (rank++ < offset) continue;
    if (allowed) {
      while (next_allowed != allowed->end() && *next_allowed < s) ++next_allowed;
      if (next_allowed == allowed->end()) break;
      if (*next_allowed != s) continue;
    }
    out.push_back(s);
  }
  return out;
}

struct QueryVector {
  bool sparse = false;
  std::vector<float> dense;
  SparseVec sparse_map;
};

// The query vector, first match wins: `vector`, `sparse_vector`, then the
// stored vector of the first document with `id`.
std::optional<QueryVector> resolve_query_vector(const CollectionData& c, const Query& q) {
  QueryVector qv;
  if (q.vector) {
    qv.dense.reserve(q.vector->size());
    for (double x : *q.vector) qv.dense.push_back(static_cast<float>(x));
    return qv;
  }
  if (q.sparse_vector) {
    qv.sparse = true;
    qv.sparse_map = *q.sparse_vector;
    return qv;
  }
  if (q.id) {
    uint32_t slot = c.docs.first_slot(*q.id);
    if (slot == DocStore::kNone) return std::nullopt;
    VectorView v = c.docs.vector_view(slot, q.field_name);
    if (!v) return std::nullopt;
    if (v.is_sparse()) {
      qv.sparse = true;
      qv.sparse_map = std::get<SparseVec>(*v.stored);
      return qv;
    }
    std::vector<float> scratch;
    std::optional<std::span<const float>> dense = c.docs.dense_f32(slot, q.field_name, scratch);
    qv.dense.assign(dense->begin(), dense->end());
    return qv;
  }
  return std::nullopt;
}

// Counters every query updates up front, whatever it turns out to be.
void count_query(QueryTelemetry& t, const ScanPlan& plan) {
  t.query_count.fetch_add(1);
  if (plan.has_filter) t.ann_queries_with_filter_count.fetch_add(1);
  if (plan.radius) t.ann_queries_with_radius_count.fetch_add(1);
  if (plan.is_using_refiner) t.ann_queries_with_refiner_count.fetch_add(1);
  if (plan.prefetch) t.ann_prefetch_query_count.fetch_add(1);
}

// A radius keeps dense scores at or above it, except under L2 where it keeps
// scores at or below it. L2 scores are minus squared distances, so an L2
// radius selects the documents at least sqrt(-r) away; that is the
// documented meaning of the parameter and is kept as such.
bool within_radius(const ScanPlan& plan, uint32_t metric, double s) {
  if (!plan.radius) return true;
  return metric == kMetricL2 ? s <= *plan.radius : s >= *plan.radius;
}

bool text_query_hit(const Doc& d, const Query& q, const filter::CompiledFilter& f, double& score) {
  if (!filter::matches_filter(d, q.filter, f)) return false;
  const Json* v = d.field(q.field_name);
  if (!v || !v->is_string()) return false;
  std::optional<double> s = fts_score(v->get_ref<const std::string&>(), q);
  if (!s || !(*s > 0)) return false;
  score = *s;
  return true;
}

// Slots of `extra` (ascending) that the allowed set (ascending) admits.
void append_allowed(std::vector<uint32_t>& out, const std::vector<uint32_t>& extra,
                    const std::optional<std::vector<uint32_t>>& allowed) {
  if (!allowed) {
    out.insert(out.end(), extra.begin(), extra.end());
    return;
  }
  std::set_intersection(extra.begin(), extra.end(), allowed->begin(), allowed->end(),
                        std::back_inserter(out));
}

struct IndexCandidates {
  std::vector<uint32_t> slots;
  QueryPath path;
  // Per leading candidate, the score the graph walk computed for it (the
  // float the executor would compute from the same vector), or NaN
  // with `walk_scored` false: score it here.
  std::vector<float> walk_scores;
  std::vector<uint8_t> walk_scored;
  // Every candidate is known to pass the query's filters.
  bool filtered = false;
  // Empty, or per slot a copy of its column row (null: read the row from
  // the store); valid while `hold` is.
  std::vector<const float*> rows;
  std::shared_ptr<const void> hold;
};

// Vectors by slot: the column's contiguous rows first (one array access),
// the document's own vector (quantized, or of another length) otherwise.
class StoreVectors final : public VectorSource {
 public:
  StoreVectors(const DocStore& docs, const std::string& column)
      : docs_(docs), column_(column), rows_(docs.rows(column)), dim_(rows_.dim()) {}
  std::span<const float> vector(uint32_t slot, std::vector<float>& scratch) const override {
    if (const float* row = rows_.row(slot)) return {row, dim_};
    auto v = docs_.dense_f32(slot, column_, scratch);
    return v ? *v : std::span<const float>();
  }
  const float* row(uint32_t slot) const override { return rows_.row(slot); }
  size_t row_dim() const override { return dim_; }
  void prefetch(uint32_t slot) const override {
    if (const float* row = rows_.row(slot)) {
      const char* p = reinterpret_cast<const char*>(row);
      for (size_t off = 0; off < dim_ * sizeof(float); off += 64) __builtin_prefetch(p + off);
    }
  }

 private:
  const DocStore& docs_;
  const std::string& column_;
  const DenseRowsView rows_;
  const size_t dim_;
};

// The query's filters (the pre-filter's allowed set, the equality map, the
// compiled expression) as one test of a document slot, with the choice
// between scoring the matching documents exactly and walking an index
// through the non-matching ones.
class FilterMatch final : public AllowedIds {
 public:
  FilterMatch(const CollectionData& c, const Query& q, const filter::CompiledFilter& compiled,
              const std::optional<std::vector<uint32_t>>& allowed)
      : c_(c), q_(q), compiled_(compiled) {
    // The allowed set answers the equality map on its own when every id is
    // held by one document; otherwise a document of an admitted id may lack
    // the value, and the map is checked per document.
    const bool map_answered = allowed && c.docs.distinct_ids() == c.docs.size();
    // An expression made only of string equalities on indexed fields is
    // answered by the slots those indexes list.
    bool expression_answered = false;
    std::optional<std::vector<uint32_t>> narrow = expression_slots(expression_answered);
    evaluate_ = (compiled.state() != filter::CompiledFilter::State::None && !expression_answered) ||
                (q.filter && !q.filter->empty() && !map_answered);
    if (allowed && narrow) {
      pool_ = intersect(*allowed, *narrow);
    } else if (allowed) {
      pool_ = *allowed;
    } else {
      pool_ = std::move(narrow);
    }
    if (pool_) {
      // Membership by one bit per slot: the walk asks for every node it
      // reaches.
      pool_bits_.assign((c.docs.slot_count() + 63) / 64, 0);
      for (uint32_t s : *pool_) pool_bits_[s >> 6] |= uint64_t{1} << (s & 63);
    }
  }

  bool active() const { return pool_.has_value() || evaluate_; }

  bool allows(uint32_t slot) const override {
    if (pool_ && !in_pool(slot)) return false;
    return !evaluate_ || filter::matches_filter(c_.docs.at(slot), q_.filter, compiled_);
  }

  // The matching documents in storage order when scoring them all costs
  // less than a walk: scoring m estimated matches reads m rows in storage
  // order, while a walk that scores `width` nodes to find its results
  // unfiltered scores about width * n / m nodes at selectivity m / n, each
  // a read at a random place (kRandomRowCost times a row read in order).
  // nullopt when the walk is cheaper.
  static constexpr double kRandomRowCost = 4.0;
  std::optional<std::vector<uint32_t>> exact_when_few(uint64_t width) const {
    const uint64_t n = c_.docs.size();
    const uint64_t pool = pool_ ? pool_->size() : n;
    double est = static_cast<double>(pool);
    // An equality map served by the pre-filter is counted by the allowed
    // set; an expression, or a map without one, is estimated.
    const bool estimate =
        compiled_.state() != filter::CompiledFilter::State::None || !pool_;
    if (estimate && evaluate_ && pool > 0) {
      // Selectivity within the pool from an evenly spread sample of it.
      constexpr uint64_t kSample = 256;
      uint64_t taken = 0, hits = 0;
      auto sample = [&](uint32_t slot) {
        ++taken;
        hits += allows(slot);
      };
      if (pool_) {
        uint64_t step = std::max<uint64_t>(1, pool / kSample);
        for (uint64_t i = 0; i < pool; i += step) sample((*pool_)[i]);
      } else {
        uint64_t slots = c_.docs.slot_count();
        uint64_t step = std::max<uint64_t>(1, slots / kSample);
        for (uint64_t s = 0; s < slots; s += step) {
          if (c_.docs.is_live(static_cast<uint32_t>(s))) sample(static_cast<uint32_t>(s));
        }
      }
      // No hit in the sample: fewer than one in `taken`, say half that.
      est = taken == 0 ? 0.0
                       : static_cast<double>(pool) *
                             (hits == 0 ? 0.5 / static_cast<double>(taken)
                                        : static_cast<double>(hits) / static_cast<double>(taken));
    }
    if (est * est >
        kRandomRowCost * static_cast<double>(std::max<uint64_t>(width, 1)) * static_cast<double>(n)) {
      return std::nullopt;
    }
    // Every slot of the pool matches when nothing is left to evaluate.
    if (pool_ && !evaluate_) return *pool_;
    std::vector<uint32_t> out;
    if (pool_) {
      for (uint32_t s : *pool_) {
        if (allows(s)) out.push_back(s);
      }
      return out;
    }
    c_.docs.for_each_slot([&](uint32_t slot, const Doc& d) {
      if (filter::matches_filter(d, q_.filter, compiled_)) out.push_back(slot);
    });
    return out;
  }

 private:
  // Documents that can satisfy the expression, read from inverted indexes:
  // an expression that is (or is a conjunction holding) `field == 'text'`
  // on a field with an inverted index is true only for documents whose
  // field holds that string. The expression is still evaluated on each.
  //
  // `answered` tells whether those conditions are the whole expression: a
  // string equality is true exactly for the documents whose field holds
  // that string, which is what the index lists.
  std::optional<std::vector<uint32_t>> expression_slots(bool& answered) const {
    answered = false;
    const filter::FilterExpr* e = compiled_.expr();
    if (!e || c_.inverted_indexes.empty()) return std::nullopt;
    std::optional<std::vector<uint32_t>> out;
    bool all_taken = true;
    auto take = [&](const filter::FilterExpr::Node& n) {
      if (n.kind != filter::NodeKind::Compare || n.op != filter::CmpOp::Eq || n.field == "id" ||
          n.literals.size() != 1 || n.literals[0].kind != filter::Literal::Kind::Str) {
        all_taken = false;
        return;
      }
      auto it = c_.inverted_indexes.find(n.field);
      if (it == c_.inverted_indexes.end()) {
        all_taken = false;
        return;
      }
      std::vector<uint32_t> slots = slots_with_value(c_, it->second, n.field, Json(n.literals[0].str));
      out = out ? intersect(*out, slots) : std::move(slots);
    };
    const filter::FilterExpr::Node& root = e->root();
    if (root.kind == filter::NodeKind::And) {
      for (uint32_t child : root.children) take(e->node(child));
    } else {
      take(root);
    }
    answered = out.has_value() && all_taken;
    return out;
  }

  bool in_pool(uint32_t slot) const {
    size_t w = slot >> 6;
    return w < pool_bits_.size() && ((pool_bits_[w] >> (slot & 63)) & 1u) != 0;
  }

  const CollectionData& c_;
  const Query& q_;
  const filter::CompiledFilter& compiled_;
  std::optional<std::vector<uint32_t>> pool_;
  std::vector<uint64_t> pool_bits_;
  bool evaluate_ = false;
};

// Exact candidates: the matching documents holding a vector in the column
// (the executor scores them all).
IndexCandidates exact_candidates(std::vector<uint32_t> slots, QueryPath path) {
  IndexCandidates out{std::move(slots), path, {}, {}, true, {}, nullptr};
  return out;
}

const GraphPtr* column_graph(const CollectionData& c, const std::string& column) {
  for (const VectorSchema& v : c.schema.vectors) {
    if (v.name == column) return v.graph ? &v.graph : nullptr;
  }
  return nullptr;
}

// The graph search's candidates, then the documents the graph does not
// cover; nullopt when the graph search does not apply.
std::optional<IndexCandidates> graph_candidates(
    const CollectionData& c, const Query& q, const MergedParam& merged, const ScanPlan& plan,
    const QueryVector& qv, uint32_t metric, const std::optional<std::vector<uint32_t>>& allowed,
    const FilterMatch& match) {
  if (!graph_search_type(merged)) return std::nullopt;
  const GraphPtr* graph = column_graph(c, q.field_name);
  if (!graph || qv.sparse) return std::nullopt;
  if (match.active()) {
    // The walk would score about 8 ef nodes without a filter (its visited
    // budget).
    uint64_t ef = std::max<uint64_t>(graph_beam_width(merged, plan.limit), 1);
    uint64_t width = ef > UINT64_MAX / 8 ? UINT64_MAX : 8 * ef;
    if (auto few = match.exact_when_few(width)) {
      return exact_candidates(std::move(*few), QueryPath::Hnsw);
    }
  }
  std::shared_ptr<const GraphSlots> slots = c.graph_slots.get(c.docs, q.field_name, *graph);
  StoreVectors vectors(c.docs, q.field_name);
  GraphNodeResolver r;
  r.vector_slot = slots->vector_slot;
  r.doc_slot = slots->doc_slot;
  r.vectors = &vectors;
  r.has_fallback = slots->has_fallback;
  r.fallback_node = slots->fallback_node;
  r.fallback_vector_slot = slots->fallback_vector_slot;
  r.fallback_doc_slot = slots->fallback_doc_slot;
  r.seed_node = slots->seed_node;
  r.seed_slot = slots->seed_slot;
  r.seed_doc_slot = slots->seed_doc_slot;
  r.seed_offset = slots->seed_offset;
  r.seed_floats = slots->seed_floats.data();
  if (slots->node_dim > 0) {
    r.node_block = slots->node_block.data();
    r.node_ok = slots->node_ok.data();
    r.node_norm2 = slots->node_norm2.data();
    r.node_stride = slots->node_stride;
    r.node_dim = slots->node_dim;
  }
  auto found = graph_candidate_docs(merged, graph->get(), qv.dense, !qv.sparse, true, metric,
                                   plan.limit, r, match.active() ? &match : nullptr);
  if (!found) return std::nullopt;
  IndexCandidates out{{}, QueryPath::Hnsw, {}, {}, match.active(), {}, nullptr};
  out.slots.reserve(found->size());
  out.walk_scores.reserve(found->size());
  out.walk_scored.reserve(found->size());
  for (const GraphCandidate& g : *found) {
    out.slots.push_back(g.doc_slot);
    out.walk_scores.push_back(g.score);
    out.walk_scored.push_back(g.own_vector);
  }
  auto uncovered =
      c.uncovered.get(c.docs, q.field_name, *graph, [g = *graph](std::string_view id) {
        uint32_t node = g->find(id);
        return node != ProximityGraph::kNone && g->has_adj(node);
      });
  if (!uncovered->empty()) {
    // A document the search already proposed (a seed of last resort lies
    // outside the graph) is not added twice.
    std::vector<uint32_t> proposed = out.slots;
    std::sort(proposed.begin(), proposed.end());
    std::vector<uint32_t> extra;
    append_allowed(extra, *uncovered, allowed);
    for (uint32_t s : extra) {
      if (match.active() && !match.allows(s)) continue;
      if (!std::binary_search(proposed.begin(), proposed.end(), s)) out.slots.push_back(s);
    }
  }
  return out;
}

// The candidates an index search proposes (the graph first, then IVF),
// followed by the documents its structure does not cover (written after the
// build), in storage order; nullopt when no index search applies.
std::optional<IndexCandidates> index_candidates(const CollectionData& c, const Query& q,
                                                const MergedParam& merged, const ScanPlan& plan,
                                                const QueryVector& qv, uint32_t metric,
                                                const std::optional<std::vector<uint32_t>>& allowed,
                                                const FilterMatch& match) {
  if (auto g = graph_candidates(c, q, merged, plan, qv, metric, allowed, match)) return g;
  IvfSearchRequest r;
  r.merged = &merged;
  for (const VectorSchema& v : c.schema.vectors) {
    if (v.name == q.field_name) r.column_structure = v.ivf;
  }
  r.column = q.field_name;
  r.sparse_query = qv.sparse;
  r.query = qv.dense;
  r.offset = plan.offset;
  r.limit = plan.limit;
  r.allowed_slots = allowed ? &*allowed : nullptr;
  if (match.active()) {
    r.matches = [&match](uint32_t slot) { return match.allows(slot); };
    r.exact_when_few = [&match](uint64_t width) { return match.exact_when_few(width); };
  }
  r.cache = &c.ivf_search;
  r.write_generation = c.docs.version();
  CollectionIvfSource source(c, q.field_name);
  std::optional<IvfCandidates> ivf = ivf_candidate_docs(r, source);
  if (!ivf) return std::nullopt;
  if (ivf->exact) return exact_candidates(std::move(ivf->slots), QueryPath::Ivf);
  IndexCandidates out{std::move(ivf->slots), QueryPath::Ivf, {}, {},
                      match.active() && ivf->path == IvfPath::Fast,
                      std::move(ivf->rows), std::move(ivf->hold)};
  if (ivf->path == IvfPath::Fast) {
    if (std::shared_ptr<const IvfStructure> st = r.column_structure) {
      // The test is kept with the cached set (for the per-write upkeep), so
      // it holds its structure itself.
      auto uncovered = c.uncovered.get(c.docs, q.field_name, st, [st](std::string_view id) {
        return st->id_number(id).has_value();
      });
      if (out.filtered) {
        std::vector<uint32_t> extra;
        append_allowed(extra, *uncovered, allowed);
        for (uint32_t s : extra) {
          if (match.allows(s)) out.slots.push_back(s);
        }
      } else {
        append_allowed(out.slots, *uncovered, allowed);
      }
    }
  }
  if (!out.rows.empty()) out.rows.resize(out.slots.size(), nullptr);
  return out;
}

}  // namespace

std::vector<Hit> query_hits(const CollectionData& c, const Query& q, uint64_t topk, uint32_t metric) {
  const DocStore& docs = c.docs;
  QueryTelemetry& telemetry = *c.telemetry;
  const Json* qparam = q.param ? &*q.param : nullptr;
  MergedParam merged = merge_query_param(qparam, column_index_param(c.schema, q.field_name));
  ScanPlan plan = compute_scan_plan(q, docs.size(), merged);
  count_query(telemetry, plan);
  filter::CompiledFilter compiled = filter::compile_filter(q.filter_expr);

  TopK top(topk);
  if (q.has_fts()) {
    telemetry.fts_query_count.fetch_add(1);
    if (const FtsIndex* idx = find_fts_index(c, q.field_name)) {
      return fts_index_query(c, *idx, q, topk, compiled);
    }
    // No full-text index on the column: the term-counting score over the
    // linear-scan window.
    std::vector<uint32_t> window = linear_candidates(docs, plan.offset, plan.limit, nullptr);
    for (uint64_t pos = 0; pos < window.size(); ++pos) {
      double s;
      if (text_query_hit(docs.at(window[pos]), q, compiled, s)) top.push(s, pos, window[pos]);
    }
    return top.finish();
  }

  std::optional<QueryVector> qv = resolve_query_vector(c, q);
  if (!qv) return {};
  std::optional<std::vector<uint32_t>> allowed = prefilter(c, q);
  // Candidates. The plan's budget bounds what an index proposes; when no
  // index search answers, the scan examines every document from the
  // offset on — a declared but unbuilt index must not answer from an
  // arbitrary prefix of the collection.
  FilterMatch match(c, q, compiled, allowed);
  std::optional<IndexCandidates> indexed;
  if (!plan.is_linear) indexed = index_candidates(c, q, merged, plan, *qv, metric, allowed, match);
  std::vector<uint32_t> cands;
  std::vector<float> walk_scores;
  std::vector<uint8_t> walk_scored;
  bool prefiltered = false;
  std::vector<const float*> copied_rows;
  std::shared_ptr<const void> copied_hold;
  if (indexed) {
    cands = std::move(indexed->slots);
    copied_rows = std::move(indexed->rows);
    copied_hold = std::move(indexed->hold);
    walk_scores = std::move(indexed->walk_scores);
    walk_scored = std::move(indexed->walk_scored);
    prefiltered = indexed->filtered;
    telemetry.record_candidates(indexed->path, cands.size());
  } else {
    cands = linear_candidates(docs, plan.offset, docs.size(), allowed ? &*allowed : nullptr);
    telemetry.record_candidates(QueryPath::Linear, cands.size());
  }

  // The filter is checked last: it is pure, and a candidate that cannot
  // enter the best k is dropped whether it matches or not. Most candidates
  // of a large scan are refused on their score alone, which spares the
  // expression evaluation.
  std::vector<float> scratch;
  // Dense vectors of the column's dimension are read from its contiguous
  // rows; any other vector (quantized, sparse, another length) from the
  // document.
  const DenseRowsView rows = docs.rows(q.field_name);
  const uint32_t row_dim = rows.dim();
  // The candidate's row: the index's copy when it made one (the same
  // floats), else the store's.
  auto row_at = [&](uint64_t pos) -> const float* {
    if (pos < copied_rows.size() && copied_rows[pos]) return copied_rows[pos];
    return rows.row(cands[pos]);
  };
  // Index candidates sit anywhere in the rows: ask for a row a few
  // candidates ahead so its cache lines arrive while this one is scored.
  constexpr uint64_t kPrefetchAhead = 8;
  const size_t row_bytes = size_t(row_dim) * sizeof(float);
  // Dense rows are scored four at a time (same results as one at a time);
  // `batch` holds the scores of candidates [batch_pos, batch_pos + 4).
  float batch[4];
  uint64_t batch_pos = UINT64_MAX;
  for (uint64_t pos = 0; pos < cands.size(); ++pos) {
    const uint32_t slot = cands[pos];
    if (pos + kPrefetchAhead < cands.size() && pos + kPrefetchAhead >= walk_scored.size()) {
      if (const float* ahead = row_at(pos + kPrefetchAhead)) {
        const char* p = reinterpret_cast<const char*>(ahead);
        for (size_t off = 0; off < row_bytes; off += 64) __builtin_prefetch(p + off);
      }
    }
    if (!qv->sparse && pos >= walk_scored.size() &&
        (batch_pos == UINT64_MAX || pos >= batch_pos + 4) &&
        pos + 4 <= cands.size()) {
      const float* four[4];
      int present = 0;
      for (int k = 0; k < 4; ++k) present += (four[k] = row_at(pos + k)) != nullptr;
      if (present == 4) {
        score4(qv->dense, four, row_dim, metric, batch);
        batch_pos = pos;
      }
    }
    double s;
    if (pos < walk_scored.size() && walk_scored[pos]) {
      // The walk scored this document's own vector with the same kernel.
      s = walk_scores[pos];
      if (!within_radius(plan, metric, s)) continue;
    } else if (const float* row = row_at(pos)) {
      if (qv->sparse) continue;
      s = batch_pos != UINT64_MAX && pos >= batch_pos && pos < batch_pos + 4
              ? batch[pos - batch_pos]
              : score(qv->dense, std::span<const float>(row, row_dim), metric);
      if (!within_radius(plan, metric, s)) continue;
    } else {
      const StoredVector* sv = docs.at(slot).vector(q.field_name);
      if (!sv) continue;
      if (qv->sparse) {
        const SparseVec* sp = std::get_if<SparseVec>(sv);
        if (!sp) continue;
        s = sparse_score(qv->sparse_map, *sp);
        if (plan.radius && !(s >= *plan.radius)) continue;
      } else {
        std::optional<std::span<const float>> v = decode_dense_view(*sv, scratch);
        if (!v) continue;
        s = score(qv->dense, *v, metric);
        if (!within_radius(plan, metric, s)) continue;
      }
    }
    if (!top.would_take(s, pos) ||
        (!prefiltered && !filter::matches_filter(docs.at(slot), q.filter, compiled))) {
      continue;
    }
    top.push(s, pos, slot);
  }
  return top.finish();
}

Status check_query_vector(const CollectionData& c, const Query& q) {
  // A full-text query ignores the vector (an empty one may ride along).
  if (!q.vector || q.has_fts()) return Status::OK();
  for (const VectorSchema& col : c.schema.vectors) {
    if (col.name != q.field_name) continue;
    if (col.dimension == 0 || q.vector->size() == col.dimension) return Status::OK();
    return Error::invalid_argument("query vector dimension mismatch for field '" + col.name +
                                   "': expected " + std::to_string(col.dimension) + ", got " +
                                   std::to_string(q.vector->size()));
  }
  return Status::OK();
}

std::vector<Doc> copy_hits(const CollectionData& c, const std::vector<Hit>& hits,
                           bool with_vectors) {
  std::vector<Doc> out;
  out.reserve(hits.size());
  for (const Hit& h : hits) {
    out.push_back(c.docs.materialize(h.slot, with_vectors));
    out.back().score = h.score;
  }
  return out;
}

}  // namespace tesk::engine
