// HNSW insertion over array layers.
//
// Layer 0 holds a list for every inserted node, so it is a dense array of
// n rows of 2m + 1 slots (one spare slot holds the append that overflows a
// list before it is thinned). Upper layers hold lists for few nodes and are
// hash-indexed pools. Next to every stored edge sits its vamana_dist from the
// list's owner: an edge never changes its endpoints, so the value computed
// when the edge is stored is the one every later re-ordering needs.
//
// A full list keeps diverse neighbours: candidates are taken nearest first
// and one is kept only when it is closer to the list's owner than to every
// neighbour already kept (and is no near-duplicate, within 1e-4 squared, of
// one). A graph whose lists all point the same way cannot be navigated;
// this is what lets a walk leave a cluster. Each list remembers how many of
// its leading members are known to pass these tests among themselves (every
// member after a thinning pass); a later pass over the same members in the
// same order only tests pairs involving a member beyond that prefix — in
// the steady state just the newly appended node.
#include "tesk/engine/index/hnsw.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "graph_space.h"
#include "tesk/engine/index/score_keys.h"
#include "tesk/progress.h"

namespace tesk::engine {

using graph_detail::dist_less;
using graph_detail::NodeSpace;
using graph_detail::score_better;

uint32_t hnsw_node_level(uint64_t position, uint64_t m) {
  double ml = 1.0 / std::max(std::log(static_cast<double>(m)), 1e-10);
  uint64_t s = (position + 1) * 0x9E3779B97F4A7C15ull;
  uint64_t z = (s ^ (s >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z = z ^ (z >> 31);
  z ^= z << 13;
  z ^= z >> 7;
  z ^= z << 17;
  double u = static_cast<double>(z >> 11) * 0x1p-53;
  double level = std::floor(-std::log(std::max(u, 1e-10)) * ml);
  if (!(level > 0.0)) return 0;  // negative or NaN
  if (level >= kMaxHnswLevel) return kMaxHnswLevel;
  return static_cast<uint32_t>(level);
}

namespace {

// Best-first search of one layer: the candidate heap pops the highest score
// and, among equal scores, the lower node number; the walk keeps the ef best
// nodes seen and stops when the popped candidate scores below the worst of
// them while it holds ef. The answer is those ef nodes ordered by score, then
// by visit order.
//
// Both heaps hold one integer per entry: the score's key above, then the
// node number (candidates) or the visit position (the ef best), inverted so
// that a greater integer is the entry that comes first.
class LayerSearch {
 public:
  explicit LayerSearch(size_t n) : stamp_(n, 0) {}

  template <typename ListOf>
  const std::vector<uint32_t>& run(const NodeSpace& sp, ListOf&& list_of, uint32_t entry,
                                   uint32_t q, size_t ef, size_t valid) {
    if (++epoch_ == 0) {
      std::fill(stamp_.begin(), stamp_.end(), 0);
      epoch_ = 1;
    }
    ef = std::max<size_t>(ef, 1);
    best_.clear();
    heap_.clear();
    visit_.clear();
    const size_t n = valid;
    stamp_[entry] = epoch_;
    const uint64_t k0 = uint64_t{score_key(sp.score(q, entry))} << 32;
    visit_.push_back(entry);
    best_.push_back(k0 | ~uint32_t{0});
    heap_.push_back(k0 | ~entry);
    uint64_t worst = 0;  // the worst held, once ef are held
    bool full = ef <= 1;
    if (full) worst = best_.front();
    while (!heap_.empty()) {
      // The popped candidate's score is below the worst held (a tie in
      // score does not stop the walk).
      if (full && (worst >> 32) > (heap_.front() >> 32)) break;
      std::pop_heap(heap_.begin(), heap_.end());
      const uint32_t c = ~static_cast<uint32_t>(heap_.back());
      heap_.pop_back();
      std::span<const uint32_t> nbs = list_of(c);
      fresh_.clear();
      for (uint32_t v : nbs) {
        if (v >= n || stamp_[v] == epoch_) continue;
        stamp_[v] = epoch_;
        sp.prefetch(v);
        fresh_.push_back(v);
      }
      scores_.resize(fresh_.size());
      sp.score_many(q, fresh_.data(), fresh_.size(), scores_.data());
      for (size_t i = 0; i < fresh_.size(); ++i) {
        const uint32_t v = fresh_[i];
        const uint64_t key = uint64_t{score_key(scores_[i])} << 32;
        const uint64_t rank = key | ~static_cast<uint32_t>(visit_.size());
        visit_.push_back(v);
        if (!full) {
          best_.push_back(rank);
          std::push_heap(best_.begin(), best_.end(), std::greater<uint64_t>());
          if (best_.size() >= ef) {
            full = true;
            worst = best_.front();
          }
        } else if (rank > worst) {
          replace_min_top(best_.data(), best_.size(), rank);
          worst = best_.front();
        } else {
          continue;  // cannot improve the ef best: not a candidate either
        }
        heap_.push_back(key | ~v);
        std::push_heap(heap_.begin(), heap_.end());
      }
    }
    std::sort(best_.begin(), best_.end(), std::greater<uint64_t>());
    out_.clear();
    for (uint64_t r : best_) out_.push_back(visit_[~static_cast<uint32_t>(r)]);
    return out_;
  }

 private:
  std::vector<uint32_t> stamp_;
  uint32_t epoch_ = 0;
  std::vector<uint64_t> best_;  // min-heap: the worst on top
  std::vector<uint64_t> heap_;  // max-heap: the next candidate on top
  std::vector<uint32_t> visit_;  // node by visit position
  std::vector<uint32_t> fresh_;
  std::vector<float> scores_;
  std::vector<uint32_t> out_;
};

// The diverse-neighbour walk over candidates nearest first: examines at most
// 4 m of them, skips the base itself, keeps a candidate when it is closer to
// the base (base_dist[i]) than to every kept one and no near-duplicate of
// one, stops at m kept. `known_apart(i, j)` may tell that candidates i and j
// (positions in the input, i before j) already passed these tests, which
// skips them.
template <typename KnownApart>
void heuristic_walk(const NodeSpace& sp, uint32_t base, std::span<const uint32_t> cands,
                    const float* base_dist, size_t m, KnownApart&& known_apart,
                    std::vector<uint32_t>& kept_pos) {
  kept_pos.clear();
  size_t limit = std::min(cands.size(), 4 * m);
  for (size_t i = 0; i < limit && kept_pos.size() < m; ++i) {
    if (cands[i] == base) continue;
    bool reject = false;
    for (uint32_t k : kept_pos) {
      if (known_apart(k, i)) continue;
      if (!dist_less(base_dist[i], sp.vamana(cands[i], cands[k])) ||
          sp.near_duplicate(cands[k], cands[i])) {
        reject = true;
        break;
      }
    }
    if (!reject) kept_pos.push_back(static_cast<uint32_t>(i));
  }
}

// One neighbour list: members, their cached distances from the owner, and
// the count of leading members known to be pairwise apart.
struct ListRef {
  uint32_t* nb;
  float* dist;
  uint32_t* size;
  uint32_t* clean;
};

class HnswBuilder {
 public:
  HnswBuilder(std::span<const GraphNode> nodes, uint64_t m, uint32_t metric, uint64_t ef)
      : nodes_(nodes),
        sp_(nodes, metric),
        n_(nodes.size()),
        m_(m),
        m0_(2 * m),
        cap0_(2 * m + 1),
        ef_(std::max<uint64_t>({ef, m, 16})),
        search_(nodes.size()) {}

  // The layer-0 lists, or nothing when the build was asked to stop.
  std::optional<std::vector<std::vector<uint32_t>>> run() {
    levels_.resize(n_);
    uint32_t top = 0;
    for (size_t i = 0; i < n_; ++i) {
      levels_[i] = hnsw_node_level(i, m_);
      top = std::max(top, levels_[i]);
    }
    top_ = top;
    nb0_.assign(n_ * cap0_, 0);
    dist0_.assign(n_ * cap0_, 0.0f);
    size0_.assign(n_, 0);
    clean0_.assign(n_, 0);
    upper_.resize(top_ + 1);

    uint32_t entry = 0;
    for (uint32_t q = 0; q < n_; ++q) {
      insert(q, entry);
      if (levels_[entry] < levels_[q]) entry = q;
      report_progress(q + 1, n_);
      if (cancel_requested()) return std::nullopt;
    }

    std::vector<std::vector<uint32_t>> adj(n_);
    for (size_t i = 0; i < n_; ++i) {
      adj[i].assign(nb0_.begin() + i * cap0_, nb0_.begin() + i * cap0_ + size0_[i]);
    }
    return adj;
  }

 private:
  struct UpperList {
    std::vector<uint32_t> nb;
    std::vector<float> dist;
    uint32_t size = 0;
    uint32_t clean = 0;
  };
  struct UpperLayer {
    std::unordered_map<uint32_t, uint32_t> index;
    std::vector<UpperList> lists;
  };

  std::span<const uint32_t> list_span(uint32_t h, uint32_t node) const {
    if (h == 0) return {nb0_.data() + size_t{node} * cap0_, size0_[node]};
    const UpperLayer& L = upper_[h];
    auto it = L.index.find(node);
    if (it == L.index.end()) return {};
    const UpperList& l = L.lists[it->second];
    return {l.nb.data(), l.size};
  }

  // The list of `node` on layer h, created empty when missing.
  ListRef list_ref(uint32_t h, uint32_t node) {
    if (h == 0) {
      size_t at = size_t{node} * cap0_;
      return {nb0_.data() + at, dist0_.data() + at, &size0_[node], &clean0_[node]};
    }
    UpperLayer& L = upper_[h];
    auto [it, fresh] = L.index.try_emplace(node, static_cast<uint32_t>(L.lists.size()));
    if (fresh) {
      L.lists.emplace_back();
      L.lists.back().nb.resize(m_ + 1);
      L.lists.back().dist.resize(m_ + 1);
    }
    UpperList& l = L.lists[it->second];
    return {l.nb.data(), l.dist.data(), &l.size, &l.clean};
  }

  void insert(uint32_t q, uint32_t entry) {
    const uint32_t level = levels_[q];
    uint32_t cur = entry;
    // Greedy descent through the layers above the node's own.
    for (uint32_t c = top_; c > level; --c) {
      float best = sp_.score(q, cur);
      for (;;) {
        std::span<const uint32_t> nbs = list_span(c, cur);
        uint32_t next = cur;
        for (uint32_t v : nbs) {
          if (v >= n_) continue;
          float s = sp_.score(q, v);
          if (score_better(s, best)) {
            best = s;
            next = v;
          }
        }
        if (next == cur) break;
        cur = next;
      }
    }
    for (uint32_t h = std::min(top_, level) + 1; h-- > 0;) {
      const size_t mh = h == 0 ? m0_ : m_;
      const std::vector<uint32_t>& w =
          search_.run(sp_, [&](uint32_t v) { return list_span(h, v); }, cur, q, ef_, n_);
      uint32_t next_entry = w.empty() ? cur : w[0];
      selected_.clear();
      bool thinned = w.size() > mh;
      sel_dist_.clear();
      if (!thinned) {
        selected_.assign(w.begin(), w.end());
        for (uint32_t v : selected_) sel_dist_.push_back(sp_.vamana(q, v));
      } else {
        w_dist_.resize(w.size());
        size_t examined = std::min(w.size(), 4 * mh);
        sp_.vamana_many(q, w.data(), examined, w_dist_.data());
        heuristic_walk(sp_, q, w, w_dist_.data(), mh, [](uint32_t, uint32_t) { return false; },
                       kept_);
        for (uint32_t k : kept_) {
          selected_.push_back(w[k]);
          sel_dist_.push_back(w_dist_[k]);
        }
      }
      ListRef own = list_ref(h, q);
      for (size_t i = 0; i < selected_.size(); ++i) {
        own.nb[i] = selected_[i];
        own.dist[i] = sel_dist_[i];
      }
      *own.size = static_cast<uint32_t>(selected_.size());
      // The list was chosen in score order, which for some metrics is not
      // the distance order a later thinning walks: only a lone member is
      // known to pass.
      *own.clean = std::min<uint32_t>(*own.size, 1);

      for (uint32_t b : selected_) {
        ListRef lb = list_ref(h, b);
        bool present = false;
        for (uint32_t i = 0; i < *lb.size; ++i) {
          if (lb.nb[i] == q) {
            present = true;
            break;
          }
        }
        if (present) continue;
        lb.nb[*lb.size] = q;
        lb.dist[*lb.size] = sp_.vamana(b, q);
        ++*lb.size;
        if (*lb.size > mh) thin(b, lb, mh);
      }
      cur = next_entry;
    }
  }

  // Re-orders an over-full list by cached distance (stable) and keeps what
  // the near-duplicate walk keeps.
  void thin(uint32_t base, ListRef l, size_t mh) {
    const uint32_t size = *l.size;
    const uint32_t clean = *l.clean;
    order_.resize(size);
    for (uint32_t i = 0; i < size; ++i) order_[i] = i;
    std::stable_sort(order_.begin(), order_.end(),
                     [&](uint32_t a, uint32_t b) { return dist_less(l.dist[a], l.dist[b]); });
    cand_.resize(size);
    cand_dist_.resize(size);
    for (uint32_t i = 0; i < size; ++i) {
      cand_[i] = l.nb[order_[i]];
      cand_dist_[i] = l.dist[order_[i]];
    }
    heuristic_walk(
        sp_, base, cand_, cand_dist_.data(), mh,
        [&](uint32_t a, uint32_t b) { return order_[a] < clean && order_[b] < clean; }, kept_);
    tmp_nb_.clear();
    tmp_dist_.clear();
    for (uint32_t k : kept_) {
      tmp_nb_.push_back(cand_[k]);
      tmp_dist_.push_back(l.dist[order_[k]]);
    }
    for (size_t i = 0; i < tmp_nb_.size(); ++i) {
      l.nb[i] = tmp_nb_[i];
      l.dist[i] = tmp_dist_[i];
    }
    *l.size = static_cast<uint32_t>(tmp_nb_.size());
    *l.clean = *l.size;
  }

  std::span<const GraphNode> nodes_;
  NodeSpace sp_;
  size_t n_;
  uint64_t m_, m0_, cap0_, ef_;
  uint32_t top_ = 0;
  std::vector<uint32_t> levels_;
  std::vector<uint32_t> nb0_;
  std::vector<float> dist0_;
  std::vector<uint32_t> size0_;
  std::vector<uint32_t> clean0_;
  std::vector<UpperLayer> upper_;
  LayerSearch search_;
  std::vector<uint32_t> selected_, kept_, order_, cand_, tmp_nb_;
  std::vector<float> tmp_dist_, sel_dist_, w_dist_, cand_dist_;
};

}  // namespace

std::vector<uint32_t> hnsw_search_layer(std::span<const GraphNode> nodes,
                                        const std::vector<std::vector<uint32_t>>& layer,
                                        uint32_t entry, std::span<const float> query, size_t ef,
                                        uint32_t metric) {
  // The query joins the node list as one more node so that it is scored with
  // the same cached-norm arithmetic as the nodes.
  std::vector<GraphNode> all(nodes.begin(), nodes.end());
  all.push_back({std::string_view(), query});
  NodeSpace sp(std::span<const GraphNode>(all.data(), nodes.size() + 1), metric);
  LayerSearch search(all.size());
  auto list_of = [&](uint32_t v) -> std::span<const uint32_t> {
    if (v >= layer.size()) return {};
    return layer[v];
  };
  if (entry >= nodes.size()) return {};
  return search.run(sp, list_of, entry, static_cast<uint32_t>(nodes.size()), ef, nodes.size());
}

std::vector<uint32_t> select_neighbors_heuristic(std::span<const GraphNode> nodes, uint32_t base,
                                                 std::span<const uint32_t> candidates, size_t m,
                                                 uint32_t metric) {
  if (candidates.size() <= m) return {candidates.begin(), candidates.end()};
  NodeSpace sp(nodes, metric);
  std::vector<float> base_dist;
  for (uint32_t c : candidates) base_dist.push_back(sp.vamana(base, c));
  std::vector<uint32_t> kept;
  heuristic_walk(sp, base, candidates, base_dist.data(), m,
                 [](uint32_t, uint32_t) { return false; }, kept);
  std::vector<uint32_t> out;
  for (uint32_t k : kept) out.push_back(candidates[k]);
  return out;
}

Result<GraphPtr> build_hnsw_graph(std::span<const GraphNode> nodes, uint64_t m, uint32_t metric,
                                  uint64_t ef_construction) {
  if (m == 0) return Error::invalid_argument("hnsw m must be > 0");
  std::vector<std::vector<uint32_t>> adj;
  if (!nodes.empty()) {
    auto built = HnswBuilder(nodes, m, metric, ef_construction).run();
    if (!built) return cancelled_error();
    adj = std::move(*built);
  }
  std::vector<uint32_t> seeds = choose_hnsw_entry_nodes(nodes);
  return graph_from_node_lists(nodes, adj, seeds);
}

}  // namespace tesk::engine
