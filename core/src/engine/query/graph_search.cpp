#include "tesk/engine/query/graph_search.h"

#include "tesk/engine/index/families.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <functional>
#include <cmath>

#include "tesk/engine/query/scoring.h"
#include "tesk/engine/index/score_keys.h"
#include "tesk/engine/index/visited_marks.h"
#include "tesk/engine/simd/simd.h"
#include "tesk/index_meta.h"

namespace tesk::engine {

namespace {

constexpr uint32_t kL2 = 1;
constexpr uint32_t kCosine = 3;

// score() of the query against many documents, with the query's own norm
// computed once (the same kernel gives the same float every time).
class QueryScorer {
 public:
  QueryScorer(std::span<const float> q, uint32_t metric) : q_(q), metric_(metric) {
    if (metric == kCosine) qq_ = dot(q.data(), q.data(), q.size());
  }
  float operator()(std::span<const float> d) const {
    size_t n = std::min(q_.size(), d.size());
    if (metric_ == kL2) return -l2sq(q_.data(), d.data(), n);
    float dt = dot(q_.data(), d.data(), n);
    if (metric_ != kCosine) return dt;
    float dd = dot(d.data(), d.data(), d.size());
    if (qq_ == 0.0f || dd == 0.0f) return 0.0f;
    return dt / (std::sqrt(qq_) * std::sqrt(dd));
  }

 private:
  std::span<const float> q_;
  uint32_t metric_;
  float qq_ = 0.0f;
};

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

struct Resolved {
  uint32_t vector_slot;
  uint32_t doc_slot;
};

Resolved resolve(const GraphNodeResolver& r, uint32_t node) {
  if (node == kOutsideNode) return {r.fallback_vector_slot, r.fallback_doc_slot};
  return {r.vector_slot[node], r.doc_slot[node]};
}

struct Visit {
  uint32_t node;
  float score;
  bool scored;
  bool ok;  // admitted by the allowed set (always, without one)
};

// A candidate of the walk's max-heap, ordered by (score, id byte order):
// node numbers are byte-order ranks, so the greater id of two equal scores
// is the greater number. Only a lone fallback seed can be the outside
// node, so it never meets another entry.
using HeapNode = uint64_t;
inline HeapNode heap_node(uint32_t key, uint32_t node) {
  return (static_cast<uint64_t>(key) << 32) | node;
}
inline uint32_t heap_node_id(HeapNode h) { return static_cast<uint32_t>(h); }
inline uint32_t heap_node_key(HeapNode h) { return static_cast<uint32_t>(h >> 32); }

// The keys of the `ef` best scores held so far, in a min-heap (the worst
// on top). The worst is kept beside the heap once it is full, so the test
// every scored node goes through reads one integer.
class BestScores {
 public:
  BestScores(uint64_t ef, std::vector<uint32_t>& held) : ef_(ef), held_(held) { held_.clear(); }
  void add(uint32_t k) {
    if (!full_) {
      held_.push_back(k);
      std::push_heap(held_.begin(), held_.end(), std::greater<uint32_t>());
      if (held_.size() >= ef_) {
        full_ = true;
        worst_ = held_.front();
      }
    } else if (k > worst_) {
      replace_min_top(held_.data(), held_.size(), k);
      worst_ = held_.front();
    }
  }
  // Whether a candidate of key k can no longer improve what is held.
  bool beaten(uint32_t k) const { return full_ && worst_ > k; }

 private:
  uint64_t ef_;
  std::vector<uint32_t>& held_;
  bool full_ = false;
  uint32_t worst_ = 0;
};

// A neighbour (or seed) waiting to be scored. Dense rows of one length are
// scored four at a time (the same floats as one at a time).
struct Pending {
  uint32_t node;
  uint32_t vslot;
  const float* row;  // null: score through the vector source
  size_t len;
  float score;
  bool done;  // scored already
  const float* norm2 = nullptr;  // the row's squared norm, when known
};

// A walk's buffers, one set per thread, reused from walk to walk. Fetched
// once per walk: a thread_local reached through the module's TLS lookup
// costs a call each time the compiler decides to recompute its address.
struct WalkScratch {
  VisitedMarks marks;
  std::vector<HeapNode> heap;
  std::vector<Pending> pending;
  std::vector<uint8_t> seed_ok;
  std::vector<uint32_t> best;
};
[[gnu::noinline]] WalkScratch& walk_scratch() {
  thread_local WalkScratch scratch;
  return scratch;
}

// Requests the first cache lines of a row when a neighbour is listed; the
// rest are requested a group of four rows ahead of the scoring. Asking for
// every line of every neighbour at once only queues more misses than the
// core can keep in flight.
constexpr size_t kPrefetchLines = 4;
inline void prefetch_row(const float* row, size_t len) {
  const char* p = reinterpret_cast<const char*>(row);
  const size_t bytes = std::min(len * sizeof(float), kPrefetchLines * 64);
  for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
}

// Best-first walk. Every node reached is scored and expanded; with an
// allowed set, only admitted nodes are results, and only they count toward
// the ef best, the expansion budget E and the visited budget V, so the walk
// crosses regions of non-matching nodes to reach matching ones. The walk
// stops when the candidate it pops scores below the worst of the ef best it
// holds (holding ef), when E or V is used up, or when nothing is left.
//
// `visited` receives the nodes reached, in visit order. With `keep` no
// larger than ef, only the visits that can be among the `keep` best results
// are recorded: a node scoring below the worst of the ef best held when it
// is reached never ranks among them (that worst only rises).
void expand(const ProximityGraph& g, std::span<const uint32_t> seeds, uint64_t ef,
            std::span<const float> query, uint32_t metric, const GraphNodeResolver& r,
            const AllowedIds* allowed, uint64_t keep, std::vector<Visit>& visited) {
  visited.clear();
  const uint64_t width = std::max<uint64_t>(ef, 1);
  const uint64_t max_expansions = std::max<uint64_t>(sat_mul(4, width), seeds.size());
  const uint64_t max_visited = std::max(sat_mul(8, width), sat_mul(4, seeds.size()));
  const size_t outside_mark = g.size();
  const bool keep_all = keep > width;

  QueryScorer score(query, metric);
  const float query_norm2 = metric == kCosine ? dot(query.data(), query.data(), query.size()) : 0.0f;
  std::vector<float> scratch;
  auto score_slot = [&](uint32_t slot) { return score(r.vectors->vector(slot, scratch)); };
  auto admits = [&](uint32_t doc_slot) {
    return allowed == nullptr || (doc_slot != kNoSlot && allowed->allows(doc_slot));
  };

  WalkScratch& ws = walk_scratch();
  VisitedMarks& marks = ws.marks;
  marks.start(g.size() + 1);
  uint32_t* const stamp = marks.stamp.data();
  const uint32_t epoch = marks.epoch;
  auto test_and_set = [stamp, epoch](size_t i) {
    if (stamp[i] == epoch) return false;
    stamp[i] = epoch;
    return true;
  };
  const uint32_t* const node_block = r.node_block;
  const uint8_t* const node_ok = r.node_ok;
  const size_t node_dim = r.node_dim;
  const size_t node_stride = r.node_stride;
  // A node's vector in its block (the caller checks node_ok).
  auto block_row = [node_block, node_stride](uint32_t node) {
    return reinterpret_cast<const float*>(node_block + static_cast<size_t>(node) * node_stride);
  };
  const size_t store_dim = r.vectors->row_dim();

  uint64_t admitted = 0;  // visited nodes that are results
  BestScores best(width, ws.best);
  std::vector<HeapNode>& heap = ws.heap;
  heap.clear();
  auto record = [&](uint32_t node, float sc, uint32_t key, bool ok) {
    if (ok) {
      best.add(key);
      ++admitted;
    }
    if (keep_all || (ok && !best.beaten(key))) visited.push_back({node, sc, true, ok});
  };

  // Seeds are scored from the packed copy of the stored entry ids where it
  // is current (the seeds are those ids in order, some left out, so one
  // pass over the copy finds them), else from the node's block or the
  // store.
  size_t packed = 0;
  auto seed_copy = [&](uint32_t s) -> size_t {
    if (r.seed_doc_slot.empty()) return SIZE_MAX;
    while (packed < r.seed_node.size() && r.seed_node[packed] != s) ++packed;
    return packed < r.seed_node.size() && r.seed_slot[packed] != kNoSlot ? packed : SIZE_MAX;
  };
  auto seed_vector = [&](uint32_t s, uint32_t vslot) -> std::span<const float> {
    if (node_ok && s != kOutsideNode && node_ok[s]) return {block_row(s), node_dim};
    return r.vectors->vector(vslot, scratch);
  };
  std::vector<Pending>& pending = ws.pending;
  auto score_pending = [&]() {
    size_t i = 0;
    while (i < pending.size()) {
      if (i + 4 <= pending.size()) {
        const size_t len = pending[i].len;
        bool four = true;
        const float* rows[4];
        for (size_t k = 0; k < 4; ++k) {
          rows[k] = pending[i + k].row;
          four = four && rows[k] != nullptr && pending[i + k].len == len;
        }
        if (four) {
          // The next four rows are on their way while these are scored.
          for (size_t k = i + 4; k < std::min(i + 8, pending.size()); ++k) {
            if (const float* next = pending[k].row) {
              const char* p = reinterpret_cast<const char*>(next);
              for (size_t off = kPrefetchLines * 64; off < pending[k].len * sizeof(float); off += 64) {
                __builtin_prefetch(p + off);
              }
            }
          }
          float out[4];
          const float* n0 = pending[i].norm2;
          if (metric == kCosine && n0 && pending[i + 1].norm2 && pending[i + 2].norm2 &&
              pending[i + 3].norm2) {
            const float dd[4] = {*n0, *pending[i + 1].norm2, *pending[i + 2].norm2,
                                 *pending[i + 3].norm2};
            cosine4(query, query_norm2, rows, len, dd, out);
          } else {
            score4(query, rows, len, metric, out);
          }
          for (size_t k = 0; k < 4; ++k) pending[i + k].score = out[k];
          i += 4;
          continue;
        }
      }
      // Fewer than four rows left: the missing ones repeat the first, their
      // scores unused.
      if (i + 4 > pending.size() && i + 1 < pending.size() && pending[i].row != nullptr) {
        const size_t len = pending[i].len;
        bool all = true;
        const float* rows[4];
        for (size_t k = 0; k < 4; ++k) {
          const Pending& q = pending[i + k < pending.size() ? i + k : i];
          rows[k] = q.row;
          all = all && q.row != nullptr && q.len == len;
        }
        if (all) {
          float out[4];
          score4(query, rows, len, metric, out);
          for (size_t k = 0; i + k < pending.size(); ++k) pending[i + k].score = out[k];
          break;
        }
      }
      Pending& p = pending[i];
      if (!p.done) {
        p.score = p.row ? score(std::span<const float>(p.row, p.len)) : score_slot(p.vslot);
      }
      ++i;
    }
  };

  pending.clear();
  std::vector<uint8_t>& seed_ok = ws.seed_ok;
  seed_ok.clear();
  for (uint32_t s : seeds) {
    size_t mark = s == kOutsideNode ? outside_mark : s;
    if (!test_and_set(mark)) continue;
    if (size_t i = seed_copy(s); i != SIZE_MAX) {
      const float* row = r.seed_floats + r.seed_offset[i];
      pending.push_back(
          {s, r.seed_slot[i], row, r.seed_offset[i + 1] - r.seed_offset[i], 0.0f, false});
      seed_ok.push_back(admits(r.seed_doc_slot[i]));
      continue;
    }
    Resolved res = resolve(r, s);
    bool ok = admits(res.doc_slot);
    if (res.vector_slot != kNoSlot) {
      std::span<const float> v = seed_vector(s, res.vector_slot);
      // A view into `scratch` (a decoded vector) does not outlive the next
      // read: it is scored now.
      bool stable = v.data() != nullptr && (scratch.empty() || v.data() != scratch.data());
      Pending p{s, res.vector_slot, stable ? v.data() : nullptr, v.size(), 0.0f, !stable};
      if (!stable) p.score = score(v);
      pending.push_back(p);
      seed_ok.push_back(ok);
    } else {
      admitted += ok;
      if (keep_all) visited.push_back({s, 0.0f, false, ok});
    }
  }
  score_pending();
  for (size_t i = 0; i < pending.size(); ++i) {
    if (seed_ok[i]) {
      best.add(score_key(pending[i].score));
      ++admitted;
    }
  }
  // Recorded once the ef best of all seeds are known (the same test as for
  // a walked node, against a threshold no higher than it would have been).
  for (size_t i = 0; i < pending.size(); ++i) {
    bool ok = seed_ok[i] != 0;
    if (keep_all || (ok && !best.beaten(score_key(pending[i].score)))) {
      visited.push_back({pending[i].node, pending[i].score, true, ok});
    }
  }
  // A seed that cannot enter the ef best held after seeding never would be
  // popped but to stop the walk: it is left out of the heap.
  for (const Pending& p : pending) {
    const uint32_t key = score_key(p.score);
    if (!best.beaten(key)) heap.push_back(heap_node(key, p.node));
  }
  std::make_heap(heap.begin(), heap.end());
  if (heap.empty() || admitted >= max_visited) return;

  uint64_t expansions = 0;
  while (!heap.empty() && expansions < max_expansions && admitted < max_visited) {
    if (best.beaten(heap_node_key(heap.front()))) break;
    std::pop_heap(heap.begin(), heap.end());
    uint32_t c = heap_node_id(heap.back());
    heap.pop_back();
    if (c == kOutsideNode) {
      ++expansions;
      continue;
    }
    if (allowed == nullptr || admits(r.doc_slot[c])) ++expansions;
    // The next candidate's neighbour list is fetched while this one's
    // neighbours are scored.
    if (node_block && !heap.empty() && heap_node_id(heap.front()) != kOutsideNode) {
      const uint32_t* next =
          node_block + static_cast<size_t>(heap_node_id(heap.front())) * node_stride;
      __builtin_prefetch(next + node_dim);
      __builtin_prefetch(next + node_dim + 16);
    }
    if (!g.has_adj(c)) continue;
    std::span<const uint32_t> neighbours;
    if (node_block) {
      const uint32_t* list = node_block + static_cast<size_t>(c) * node_stride + node_dim;
      neighbours = {list + 1, list[0]};
    } else {
      neighbours = g.neighbours(c);
    }
    // Neighbours' vectors lie anywhere in memory: request them all before
    // scoring the first, so the fetches overlap.
    pending.clear();
    for (uint32_t v : neighbours) {
      if (stamp[v] == epoch) continue;
      if (node_ok && node_ok[v]) {
        const float* row = block_row(v);
        prefetch_row(row, node_dim);
        pending.push_back({v, kNoSlot, row, node_dim, 0.0f, false,
                           r.node_norm2 ? r.node_norm2 + v : nullptr});
        continue;
      }
      uint32_t vslot = r.vector_slot[v];
      if (vslot == kNoSlot) continue;  // no vector: not even marked visited
      const float* row = r.vectors->row(vslot);
      if (row) {
        prefetch_row(row, store_dim);
      } else {
        r.vectors->prefetch(vslot);
      }
      pending.push_back({v, vslot, row, store_dim, 0.0f, false});
    }
    score_pending();
    for (const Pending& p : pending) {
      const uint32_t v = p.node;
      if (!test_and_set(v)) continue;  // listed twice
      bool ok = allowed == nullptr || admits(r.doc_slot[v]);
      const float sc = p.score;
      const uint32_t key = score_key(sc);
      record(v, sc, key, ok);
      // A node that cannot enter the ef best would be popped only to stop
      // the walk: it is not kept as a candidate.
      if (!best.beaten(key)) {
        heap.push_back(heap_node(key, v));
        std::push_heap(heap.begin(), heap.end());
      }
      if (admitted >= max_visited) break;
    }
  }
}

}  // namespace

std::vector<uint32_t> collect_seeds(const ProximityGraph& g, const GraphNodeResolver& r) {
  std::vector<uint32_t> seeds;
  std::span<const uint32_t> entries = g.entry_ids();
  seeds.reserve(entries.size());
  // The packed copy lists the entry ids in order and knows which of them
  // still hold their copied vector.
  const bool copy = !r.seed_doc_slot.empty() && r.seed_node.size() == entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    uint32_t v = entries[i];
    if ((copy && r.seed_slot[i] != kNoSlot) || r.vector_slot[v] != kNoSlot) seeds.push_back(v);
  }
  if (!seeds.empty()) return seeds;
  uint32_t e = g.entry_id();
  if (e != ProximityGraph::kNone && r.vector_slot[e] != kNoSlot) return {e};
  if (r.has_fallback) {
    return {r.fallback_node != ProximityGraph::kNone ? r.fallback_node : kOutsideNode};
  }
  return seeds;
}

std::vector<uint32_t> expand_graph(const ProximityGraph& g, std::span<const uint32_t> seeds,
                                   uint64_t ef, std::span<const float> query, uint32_t metric,
                                   const GraphNodeResolver& r, const AllowedIds* allowed) {
  std::vector<Visit> visited;
  expand(g, seeds, ef, query, metric, r, allowed, UINT64_MAX, visited);
  std::vector<uint32_t> out;
  for (const Visit& v : visited) out.push_back(v.node);
  return out;
}

uint64_t graph_beam_width(const MergedParam& merged, uint64_t limit) {
  const Json* v = merged.find_first({"ef", "ef_construction", "search_list_size", "list_size"});
  return index_meta::as_u64(v).value_or(limit);
}

bool graph_search_type(const MergedParam& merged) {
  const IndexTypeInfo* t = index_type_info_of(merged.find("type"));
  return t && t->graph_search;
}

std::optional<std::vector<GraphCandidate>> graph_candidate_docs(
    const MergedParam& merged, const ProximityGraph* graph, std::span<const float> query,
    bool query_is_dense, bool has_dense_map, uint32_t metric, uint64_t limit,
    const GraphNodeResolver& r, const AllowedIds* allowed) {
  if (!merged.is_object() || !graph_search_type(merged)) return std::nullopt;
  if (!query_is_dense || graph == nullptr || !has_dense_map) return std::nullopt;
  std::vector<uint32_t> seeds = collect_seeds(*graph, r);
  if (seeds.empty()) return std::nullopt;

  uint64_t ef = graph_beam_width(merged, limit);
  static thread_local std::vector<Visit> t_visited;
  std::vector<Visit>& visited = t_visited;
  expand(*graph, seeds, ef, query, metric, r, allowed, std::max<uint64_t>(limit, 1), visited);

  // The visits that are results, best first: by score, then visit order
  // (one integer each, as the walk's heap orders them). Only as many as
  // are returned are resolved to their documents.
  static thread_local std::vector<uint64_t> t_order;
  std::vector<uint64_t>& order = t_order;
  order.clear();
  for (size_t i = 0; i < visited.size(); ++i) {
    const Visit& v = visited[i];
    if (!v.scored || !v.ok) continue;
    order.push_back(heap_node(score_key(v.score), ~static_cast<uint32_t>(i)));
  }
  const size_t take = static_cast<size_t>(std::max<uint64_t>(limit, 1));
  const auto better = std::greater<uint64_t>();
  size_t sorted = std::min(take, order.size());
  if (sorted < order.size()) std::nth_element(order.begin(), order.begin() + sorted, order.end(), better);
  std::sort(order.begin(), order.begin() + sorted, better);
  std::vector<GraphCandidate> out;
  out.reserve(sorted);
  for (size_t j = 0; j < order.size() && out.size() < take; ++j) {
    if (j == sorted) {
      // Some of the best did not resolve: the rest, in order.
      std::sort(order.begin() + sorted, order.end(), better);
      sorted = order.size();
    }
    const Visit& v = visited[~heap_node_id(order[j])];
    Resolved res = resolve(r, v.node);
    if (res.vector_slot == kNoSlot || res.doc_slot == kNoSlot) continue;
    out.push_back({v.score, res.doc_slot, res.vector_slot == res.doc_slot});
  }
  return out;
}

}  // namespace tesk::engine
