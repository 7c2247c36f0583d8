// Vamana construction: exact candidate pools, robust prune, reverse edges.
//
// Next to every stored edge sits its vamana_dist from the list's owner. The
// distance is symmetric bit for bit (the squared difference and the product
// of two floats do not depend on their order, and the kernels sum the terms
// in index order), so the distance stored in p's list for b is also the
// distance of b's reverse edge to p, and re-ordering an over-full list needs
// no distance recomputed.
#include "tesk/engine/index/vamana.h"

#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "graph_space.h"
#include "tesk/progress.h"
#include "tesk/engine/storage/huge_pages.h"
#include "tesk/thread_pool.h"

namespace tesk::engine {

float vamana_dist(std::span<const float> a, std::span<const float> b, uint32_t metric) {
  auto k = graph_detail::kernels();
  size_t n = std::min(a.size(), b.size());
  if (metric == graph_detail::kMetricL2 || metric == graph_detail::kMetricMipsL2) {
    return k.l2sq(a.data(), b.data(), n);
  }
  float aa = k.dot(a.data(), a.data(), a.size());
  float bb = k.dot(b.data(), b.data(), b.size());
  if (aa == 0.0f || bb == 0.0f) return 1.0f;
  return 1.0f - k.dot(a.data(), b.data(), n) / (std::sqrt(aa) * std::sqrt(bb));
}


using graph_detail::dist_less;
using graph_detail::NodeSpace;

namespace {

constexpr size_t kDefaultMaxc = 750;
// Above this many examined candidates a first prune records no pair
// distances (its scratch table is k x k floats).
constexpr size_t kMaxMemo = 1024;
// The most memory the pair distances kept between prunes may take: a sixth
// of the machine's memory, at least 1 GiB; nodes past it keep none (their
// prunes compute every distance).
size_t list_pair_budget() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  const size_t total =
      pages > 0 && page > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page) : 0;
  return std::max<size_t>(size_t{1} << 30, total / 6);
}
constexpr float kUnknown = std::numeric_limits<float>::quiet_NaN();
constexpr double kUsed = DBL_MAX;

// Pair distances of a prune's candidates in a square table: candidate i
// owns row and column slot[i], and the distance of candidates i and j sits
// at base[slot[i] * stride + slot[j]] (and its mirror). NaN marks a pair
// not known yet. A distance that is itself NaN reads as unknown and is
// computed again, to the same NaN, so a table changes no decision.
struct PairTable {
  float* base = nullptr;
  const uint32_t* slot = nullptr;
  size_t stride = 0;
};

// factor[l] for one chosen candidate's distance d to candidate l.
inline void occlude(double& factor, double dist_l, float d) {
  if (d <= 0.0f) {
    factor = kUsed;
  } else {
    factor = std::max(factor, dist_l / static_cast<double>(d));
  }
}

// The updates of a chosen candidate j (node cj, table row `row`) to the
// later candidates [from, k) whose factor is at most alpha, every distance
// read from the table (the unknown ones computed and recorded). Eight at a
// time: the same comparisons, quotient and maximum per candidate as
// occlude().
__attribute__((target("avx512f,avx512vl,avx2"))) void occlude_from_table_wide(
    const NodeSpace& sp, uint32_t cj, const PairTable& t, float* row, size_t from, size_t k,
    double alpha, const VamanaCandidate* cands, const double* dist, double* factor) {
  const __m512d lim = _mm512_set1_pd(alpha);
  const __m512d used = _mm512_set1_pd(kUsed);
  const __m512d zero = _mm512_setzero_pd();
  const size_t jslot = static_cast<size_t>(&row[0] - t.base) / t.stride;
  for (size_t l = from; l < k; l += 8) {
    const __mmask8 in = static_cast<__mmask8>(k - l >= 8 ? 0xff : (1u << (k - l)) - 1);
    __m512d f = _mm512_maskz_loadu_pd(in, factor + l);
    __mmask8 m = _mm512_mask_cmp_pd_mask(in, f, lim, _CMP_LE_OQ);
    if (!m) continue;
    __m256i idx = _mm256_maskz_loadu_epi32(in, t.slot + l);
    __m256 df = _mm256_mmask_i32gather_ps(_mm256_setzero_ps(), m, idx, row, 4);
    __m512d d = _mm512_maskz_cvtps_pd(m, df);
    __mmask8 unknown = _mm512_mask_cmp_pd_mask(m, d, d, _CMP_UNORD_Q);
    if (unknown) {
      for (size_t i = 0; i < 8; ++i) {
        if (!((unknown >> i) & 1u)) continue;
        const size_t li = l + i;
        const float v = sp.vamana(cj, cands[li].node);
        row[t.slot[li]] = v;
        t.base[t.slot[li] * t.stride + jslot] = v;
      }
      df = _mm256_mmask_i32gather_ps(_mm256_setzero_ps(), m, idx, row, 4);
      d = _mm512_maskz_cvtps_pd(m, df);
    }
    __m512d dl = _mm512_maskz_loadu_pd(m, dist + l);
    __m512d q = _mm512_div_pd(dl, d);
    // std::max(f, q) keeps f unless q > f (a NaN quotient keeps f), which
    // is vmaxpd with q first.
    __m512d nf = _mm512_mask_max_pd(f, m, q, f);
    __mmask8 gone = _mm512_mask_cmp_pd_mask(m, d, zero, _CMP_LE_OQ);
    nf = _mm512_mask_mov_pd(nf, gone, used);
    _mm512_mask_storeu_pd(factor + l, m, nf);
  }
}

void occlude_from_table(const NodeSpace& sp, uint32_t cj, const PairTable& t, float* row,
                        size_t from, size_t k, double alpha, const VamanaCandidate* cands,
                        const double* dist, double* factor) {
  static const bool wide =
      cpu_has_avx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  if (wide) {
    occlude_from_table_wide(sp, cj, t, row, from, k, alpha, cands, dist, factor);
    return;
  }
  const size_t jslot = static_cast<size_t>(row - t.base) / t.stride;
  for (size_t l = from; l < k; ++l) {
    if (!(factor[l] <= alpha)) continue;
    float d = row[t.slot[l]];
    if (std::isnan(d)) {
      d = sp.vamana(cj, cands[l].node);
      row[t.slot[l]] = d;
      t.base[t.slot[l] * t.stride + jslot] = d;
    }
    occlude(factor[l], dist[l], d);
  }
}

// The occlusion passes and the saturation over `cands`; `picked` receives
// the chosen candidates as positions in `cands`. With a table, distances
// come from it (it covers the first k candidates); without, they are
// computed in batches, and `record`, when given, receives every one at
// record[j * k + l] (j < l).
void prune_core(const NodeSpace& sp, uint32_t p, std::span<const VamanaCandidate> cands,
                double alpha, size_t r, size_t maxc, bool saturate, const PairTable* table,
                float* record, std::vector<uint32_t>& picked) {
  picked.clear();
  const size_t n = cands.size();
  if (n == 0) return;
  const size_t k = std::min(std::max<size_t>(maxc, 1), n);
  // Scratch reused by every prune of the thread.
  thread_local std::vector<double> factor, dist;
  thread_local std::vector<uint32_t> pending, nodes;
  thread_local std::vector<float> dists;
  factor.assign(k, 0.0);
  if (table) {
    dist.resize(k);
    for (size_t i = 0; i < k; ++i) dist[i] = static_cast<double>(cands[i].dist);
  }
  if (alpha + 1e-6 >= 1.0) {
    double a = 1.0;
    while (picked.size() < r) {
      for (size_t j = 0; j < k && picked.size() < r; ++j) {
        if (factor[j] > a) continue;
        factor[j] = kUsed;
        const uint32_t cj = cands[j].node;
        if (cj == p) continue;
        picked.push_back(static_cast<uint32_t>(j));
        // Each later candidate's update depends only on its own factor and
        // its distance to cj.
        if (table) {
          float* row = table->base + table->slot[j] * table->stride;
          occlude_from_table(sp, cj, *table, row, j + 1, k, alpha, cands.data(), dist.data(),
                             factor.data());
          continue;
        }
        // Without a table the distances are computed first, in batches,
        // and applied in order.
        pending.clear();
        nodes.clear();
        for (size_t l = j + 1; l < k; ++l) {
          if (factor[l] > alpha) continue;
          pending.push_back(static_cast<uint32_t>(l));
          nodes.push_back(cands[l].node);
        }
        dists.resize(nodes.size());
        sp.vamana_many(cj, nodes.data(), nodes.size(), dists.data());
        for (size_t i = 0; i < pending.size(); ++i) {
          const uint32_t l = pending[i];
          if (record) record[j * k + l] = dists[i];
          occlude(factor[l], static_cast<double>(cands[l].dist), dists[i]);
        }
      }
      a *= 1.2;
      if (!(a <= alpha + 1e-6)) break;
    }
  }
  if (saturate && alpha > 1.0) {
    for (size_t j = 0; j < n && picked.size() < r; ++j) {
      const uint32_t c = cands[j].node;
      if (c == p) continue;
      bool taken = false;
      for (uint32_t i : picked) taken = taken || cands[i].node == c;
      if (!taken) picked.push_back(static_cast<uint32_t>(j));
    }
  }
}

std::vector<uint32_t> prune_in(const NodeSpace& sp, uint32_t p,
                               std::span<const VamanaCandidate> cands, double alpha, size_t r,
                               size_t maxc, bool saturate) {
  // Within one prune no pair is evaluated twice (a pass evaluates pairs of
  // a node it chooses, and no node is chosen twice), so no table is kept.
  std::vector<uint32_t> picked;
  prune_core(sp, p, cands, alpha, r, maxc, saturate, nullptr, nullptr, picked);
  for (uint32_t& i : picked) i = cands[i].node;
  return picked;
}

struct Settings {
  size_t r;
  size_t lb;
  double alpha;
  size_t maxc;
  bool saturate;
};

Settings settings_of(const VamanaParams& p) {
  Settings s;
  s.r = static_cast<size_t>(p.max_degree);
  s.lb = static_cast<size_t>(std::max(p.list_size, p.max_degree));
  s.alpha = p.alpha <= 0.0 ? 1.2 : p.alpha;
  s.maxc = p.maxc == 0 ? kDefaultMaxc : static_cast<size_t>(p.maxc);
  s.saturate = p.saturate;
  return s;
}

// Distances between the members of each neighbour list, kept from one
// prune of the list to the next: a list changes by one appended member at
// a time and a prune keeps a subset of it, so nearly every pair a prune
// examines was known before, except those of the new member. A distance
// depends only on the two vectors, so a kept value never goes stale. Each
// member holds one of r + 1 slots (a list is at most r + 1 long, just
// before its prune) for as long as it stays in the list. A slot taken anew
// has its row cleared; the other rows may still hold the slot's previous
// member in its column until the next prune of the list, which first
// computes the new member's distances to every member (its whole row is
// unknown) and writes them to both places, before anything reads the table.
class ListPairs {
 public:
  ListPairs(size_t n, size_t r) : slots_(r + 1) {
    const size_t bytes = slots_ * slots_ * sizeof(float);
    kept_ = slots_ > 64 * kFreeWords ? 0 : std::min(n, list_pair_budget() / bytes);
    // Left uninitialised: a node's first prune writes every pair of its
    // members, and a new member's row is cleared when it takes its slot
    // and filled, with its column, before the next prune reads the table;
    // nothing else is ever read. Pages are touched first by the threads
    // that run the first prunes.
    // Huge pages where the system gives them: the tables are visited at
    // random, a few kilobytes each, and are touched for the first time here
    // (fewer faults and fewer address-translation misses).
    bytes_ = kept_ * slots_ * slots_ * sizeof(float);
    if (bytes_ > 0) data_ = static_cast<float*>(allocate_huge_aware(bytes_));
  }
  ~ListPairs() {
    if (data_) free_huge_aware(data_, bytes_);
  }
  ListPairs(const ListPairs&) = delete;
  ListPairs& operator=(const ListPairs&) = delete;
  size_t stride() const { return slots_; }
  // The table of node b, or null when b keeps none.
  float* of(uint32_t b) { return b < kept_ ? data_ + b * slots_ * slots_ : nullptr; }
  // A slot no member of the list holds, cleared for a new member.
  uint32_t take(uint32_t b, const std::vector<uint32_t>& held) {
    uint64_t used[kFreeWords] = {};
    for (uint32_t x : held) used[x / 64] |= uint64_t{1} << (x % 64);
    uint32_t s = 0;
    while (used[s / 64] >> (s % 64) & 1u) ++s;
    float* t = of(b);
    std::fill(t + s * slots_, t + (s + 1) * slots_, kUnknown);
    return s;
  }

 private:
  static constexpr size_t kFreeWords = 4;  // degrees up to 255 keep tables
  size_t slots_;
  size_t kept_ = 0;
  size_t bytes_ = 0;
  float* data_ = nullptr;
};

struct Lists {
  std::vector<std::vector<uint32_t>> adj;
  std::vector<std::vector<float>> dist;     // vamana_dist of each member to the owner
  std::vector<std::vector<uint32_t>> slot;  // table slot of each member (nodes with a table)
  std::vector<uint32_t> fresh;              // members appended since the last prune
};

struct InitialEdges {
  const NodeSpace* sp;
  const Settings* s;
  Lists* lists;
  ListPairs* pairs;
};

// A node's first prune, over its candidate pool; the pair distances it
// computed between members it chose are kept for the list's later prunes.
void initial_edges_sink(void* ctx, uint32_t p, std::vector<VamanaCandidate>& pool) {
  auto* e = static_cast<InitialEdges*>(ctx);
  const Settings& s = *e->s;
  const size_t k = std::min(std::max<size_t>(s.maxc, 1), pool.size());
  thread_local std::vector<float> memo;
  thread_local std::vector<uint32_t> picked;
  float* table = e->pairs->of(p);
  const bool use = table && k <= kMaxMemo;
  if (use) memo.assign(k * k, kUnknown);
  prune_core(*e->sp, p, pool, s.alpha, s.r, s.maxc, s.saturate, nullptr,
             use ? memo.data() : nullptr, picked);
  std::vector<uint32_t>& list = e->lists->adj[p];
  std::vector<float>& list_d = e->lists->dist[p];
  list.clear();
  list_d.clear();
  for (uint32_t i : picked) {
    list.push_back(pool[i].node);
    list_d.push_back(pool[i].dist);
  }
  if (!table) return;
  std::vector<uint32_t>& slots = e->lists->slot[p];
  slots.clear();
  const size_t stride = e->pairs->stride();
  for (size_t x = 0; x < picked.size(); ++x) {
    slots.push_back(static_cast<uint32_t>(x));
    for (size_t y = 0; y < picked.size(); ++y) {
      const uint32_t ix = picked[x], iy = picked[y];
      float v = kUnknown;
      if (use && ix < k && iy < k && ix != iy) v = ix < iy ? memo[ix * k + iy] : memo[iy * k + ix];
      table[x * stride + y] = v;
    }
  }
}

// The prune of b's over-full list: its members by distance to b (stable),
// with the pair distances kept from earlier prunes.
void reprune(const NodeSpace& sp, const Settings& s, Lists& lists, ListPairs& pairs, uint32_t b) {
  std::vector<uint32_t>& list = lists.adj[b];
  std::vector<float>& list_d = lists.dist[b];
  const size_t m = list.size();
  thread_local std::vector<uint32_t> order, picked, cslot, others, kept_slots;
  thread_local std::vector<VamanaCandidate> cands;
  thread_local std::vector<float> dists;
  // Stable insertion sort: the list is mostly in order already.
  order.resize(m);
  for (size_t i = 0; i < m; ++i) {
    size_t at = i;
    while (at > 0 && dist_less(list_d[i], list_d[order[at - 1]])) {
      order[at] = order[at - 1];
      --at;
    }
    order[at] = static_cast<uint32_t>(i);
  }
  cands.resize(m);
  for (size_t i = 0; i < m; ++i) cands[i] = {list[order[i]], list_d[order[i]]};
  float* table = pairs.of(b);
  if (!table) {
    prune_core(sp, b, cands, s.alpha, s.r, s.maxc, s.saturate, nullptr, nullptr, picked);
  } else {
    std::vector<uint32_t>& slots = lists.slot[b];
    const size_t stride = pairs.stride();
    // The members' rows of the table, read by the prune below.
    for (uint32_t x : slots) {
      const char* row = reinterpret_cast<const char*>(table + x * stride);
      for (size_t off = 0; off < stride * sizeof(float); off += 64) __builtin_prefetch(row + off);
    }
    // The members appended since the last prune: their distances to every
    // other member, in batches.
    for (size_t f = m - lists.fresh[b]; f < m; ++f) {
      float* row = table + slots[f] * stride;
      others.clear();
      for (size_t i = 0; i < m; ++i) {
        if (i != f && std::isnan(row[slots[i]])) others.push_back(static_cast<uint32_t>(i));
      }
      for (uint32_t& i : others) i = list[i];
      dists.resize(others.size());
      sp.vamana_many(list[f], others.data(), others.size(), dists.data());
      size_t w = 0;
      for (size_t i = 0; i < m; ++i) {
        if (i == f || !std::isnan(row[slots[i]])) continue;
        row[slots[i]] = dists[w];
        table[slots[i] * stride + slots[f]] = dists[w];
        ++w;
      }
    }
    cslot.resize(m + 8);
    for (size_t i = 0; i < m; ++i) cslot[i] = slots[order[i]];
    for (size_t i = m; i < m + 8; ++i) cslot[i] = 0;
    PairTable t{table, cslot.data(), stride};
    prune_core(sp, b, cands, s.alpha, s.r, s.maxc, s.saturate, &t, nullptr, picked);
    slots.clear();
    for (uint32_t i : picked) slots.push_back(cslot[i]);
  }
  lists.fresh[b] = 0;
  list.clear();
  list_d.clear();
  for (uint32_t i : picked) {
    list.push_back(cands[i].node);
    list_d.push_back(cands[i].dist);
  }
}

// The graph over nodes that all have one length, by their numbers there.
VamanaLists build_over(std::span<const GraphNode> nodes, const VamanaParams& params) {
  const Settings s = settings_of(params);
  const size_t n = nodes.size();
  NodeSpace sp(nodes, params.metric);
  sp.pack();
  Lists lists;
  lists.adj.resize(n);
  lists.dist.resize(n);
  lists.slot.resize(n);
  lists.fresh.assign(n, 0);
  ListPairs pairs(n, s.r);

  InitialEdges ctx{&sp, &s, &lists, &pairs};
  vamana_candidate_pools(nodes, s.lb, params.metric, &initial_edges_sink, &ctx);
  // A stopped build returns nothing; its callers see the request and fail.
  if (cancel_requested()) return {};

  // Reverse edges. The lists one node's edges touch are distinct and none
  // is its own, so their appends and prunes are independent of each other.
  // More than that: consecutive nodes whose turns touch disjoint sets of
  // lists (none of them reading or appending to a list an earlier one in
  // the group appended to) can have all their appends done in order and
  // all the prunes those appends call for done afterwards, side by side:
  // every list sees the same operations in the same order as node by node.
  const bool parallel = global_pool_size() > 1;
  constexpr size_t kGroupPrunes = 256;
  std::vector<uint32_t> mine, full;
  std::vector<float> mine_d;
  std::vector<uint32_t> mark(parallel ? n : 0, 0);
  uint32_t epoch = 0;
  for (uint32_t p = 0; p < n;) {
    ++epoch;
    full.clear();
    do {
      if (parallel) {
        bool clash = mark[p] == epoch;
        for (uint32_t b : lists.adj[p]) clash = clash || mark[b] == epoch;
        if (clash) break;  // never for the group's first node
      }
      mine = lists.adj[p];
      mine_d = lists.dist[p];
      // The lists about to be visited, fetched ahead: first where they
      // are, then what they hold.
      for (uint32_t b : mine) {
        __builtin_prefetch(&lists.adj[b]);
        __builtin_prefetch(&lists.dist[b]);
        __builtin_prefetch(&lists.slot[b]);
      }
      for (uint32_t b : mine) {
        __builtin_prefetch(lists.adj[b].data());
        __builtin_prefetch(lists.adj[b].data() + 16);
        __builtin_prefetch(lists.adj[b].data() + 32);
        __builtin_prefetch(lists.adj[b].data() + 48);
        __builtin_prefetch(lists.dist[b].data() + lists.dist[b].size());
        __builtin_prefetch(lists.slot[b].data());
      }
      for (size_t i = 0; i < mine.size(); ++i) {
        const uint32_t b = mine[i];
        std::vector<uint32_t>& list = lists.adj[b];
        if (parallel) mark[b] = epoch;
        if (std::find(list.begin(), list.end(), p) == list.end()) {
          if (pairs.of(b)) lists.slot[b].push_back(pairs.take(b, lists.slot[b]));
          list.push_back(p);
          lists.dist[b].push_back(mine_d[i]);
          ++lists.fresh[b];
        }
        if (list.size() > s.r) full.push_back(b);
      }
      ++p;
    } while (parallel && p < n && full.size() < kGroupPrunes);
    if (parallel && full.size() > 1) {
      global_pool().parallel_for(full.size(),
                                 [&](size_t i) { reprune(sp, s, lists, pairs, full[i]); });
    } else {
      for (uint32_t b : full) reprune(sp, s, lists, pairs, b);
    }
    report_progress(p, n);
    if (cancel_requested()) return {};
  }

  VamanaLists out;
  out.adj = std::move(lists.adj);
  out.entry_nodes = choose_hnsw_entry_nodes(nodes);
  return out;
}

// The nodes that take part in the graph: those as long as node 0's vector.
std::vector<uint32_t> eligible_nodes(std::span<const GraphNode> nodes) {
  std::vector<uint32_t> out;
  if (nodes.empty()) return out;
  const size_t d = nodes[0].vec.size();
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].vec.size() == d) out.push_back(i);
  }
  return out;
}

Status check_params(const VamanaParams& params) {
  if (params.max_degree == 0) return Error::invalid_argument("vamana max_degree must be > 0");
  return Status::OK();
}

}  // namespace

std::vector<uint32_t> robust_prune(uint32_t p, std::span<const VamanaCandidate> cands,
                                   std::span<const GraphNode> nodes, double alpha, size_t r,
                                   size_t maxc, bool saturate, uint32_t metric) {
  NodeSpace sp(nodes, metric);
  return prune_in(sp, p, cands, alpha, r, maxc, saturate);
}

Result<VamanaLists> build_vamana_lists(std::span<const GraphNode> nodes,
                                       const VamanaParams& params) {
  TESK_RETURN_IF_ERROR(check_params(params));
  VamanaLists out;
  out.adj.resize(nodes.size());
  std::vector<uint32_t> elig = eligible_nodes(nodes);
  if (elig.empty()) return out;
  std::vector<GraphNode> sub;
  sub.reserve(elig.size());
  for (uint32_t i : elig) sub.push_back(nodes[i]);
  VamanaLists built = build_over(sub, params);
  if (cancel_requested()) return cancelled_error();
  for (size_t i = 0; i < elig.size(); ++i) {
    std::vector<uint32_t>& list = out.adj[elig[i]];
    list.reserve(built.adj[i].size());
    for (uint32_t v : built.adj[i]) list.push_back(elig[v]);
  }
  for (uint32_t s : built.entry_nodes) out.entry_nodes.push_back(elig[s]);
  return out;
}

Result<GraphPtr> build_vamana_graph(std::span<const GraphNode> nodes, const VamanaParams& params) {
  TESK_RETURN_IF_ERROR(check_params(params));
  std::vector<uint32_t> elig = eligible_nodes(nodes);
  // Nodes outside the graph have no list at all, so the graph is assembled
  // over the eligible nodes alone (their order, hence every tie, is kept).
  std::vector<GraphNode> sub;
  sub.reserve(elig.size());
  for (uint32_t i : elig) sub.push_back(nodes[i]);
  if (sub.empty()) return graph_from_node_lists(sub, {}, {});
  VamanaLists built = build_over(sub, params);
  if (cancel_requested()) return cancelled_error();
  return graph_from_node_lists(sub, built.adj, built.entry_nodes);
}

std::vector<VamanaCandidate> vamana_candidate_pool_reference(std::span<const GraphNode> nodes,
                                                             uint32_t p, size_t lb,
                                                             uint32_t metric) {
  std::vector<VamanaCandidate> all;
  all.reserve(nodes.size());
  for (uint32_t q = 0; q < nodes.size(); ++q) {
    if (q != p) all.push_back({q, vamana_dist(nodes[p].vec, nodes[q].vec, metric)});
  }
  std::stable_sort(all.begin(), all.end(), [](const VamanaCandidate& x, const VamanaCandidate& y) {
    return dist_less(x.dist, y.dist);
  });
  if (all.size() > lb) all.resize(lb);
  return all;
}

}  // namespace tesk::engine
