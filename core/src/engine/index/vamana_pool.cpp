// Exact Vamana candidate pools at the cost of a matrix product.
//
// A node's pool is its first lb other nodes by (vamana_dist, node number)
// over every other node — an exact all-pairs nearest-neighbour problem.
// Evaluating the kernel on every pair is the reference; here every pair is
// first estimated from a blocked product of the vectors (FMA allowed, since
// the estimate only discards), with a rigorous bound on how far the kernel's
// value can lie from the estimate:
//   L2:     |a - b|^2 ~ |a|^2 + |b|^2 - 2 a.b, error <= s (|a|^2 + |b|^2)
//   cosine: 1 - a.b / (|a| |b|) ~ 1 - (a/|a|).(b/|b|), error <= s
// Per node a buffer keeps every pair whose lower bound does not exceed the
// lb-th smallest upper bound seen so far (any pair above it has lb others
// strictly closer, so it cannot be in the pool, whatever the tie rule).
// The survivors are then evaluated with the exact kernel and the first lb
// selected by (distance, node number). The result therefore does not depend
// on the order in which tiles are visited, nor on the number of threads.
//
// Inputs the bounds do not cover (non-finite or huge values), processors
// without AVX2 and FMA, and small node counts take the reference route.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "graph_space.h"
#include "tesk/engine/index/vamana.h"
#include "tesk/thread_pool.h"

namespace tesk::engine {

using graph_detail::dist_less;
using graph_detail::NodeSpace;

namespace {

constexpr size_t kPanel = 16;      // columns per packed panel
constexpr size_t kRowGroup = 6;    // rows per micro-kernel call
constexpr size_t kRowBlock = 192;  // rows per task (multiple of kRowGroup)
constexpr size_t kColBlock = 16;   // panels per column block
constexpr size_t kSmall = 512;     // below this many nodes the reference route is used
constexpr size_t kSymmetricBudget = size_t{1} << 30;  // bytes of estimates kept at once

bool is_l2_mode(uint32_t metric) {
  return metric == graph_detail::kMetricL2 || metric == graph_detail::kMetricMipsL2;
}

bool fast_route_available() {
  static const bool ok = cpu_has_avx2() && __builtin_cpu_supports("fma");
  return ok;
}

bool wide_route_available() {
  static const bool ok = fast_route_available() && __builtin_cpu_supports("avx512f");
  return ok;
}

bool tame(std::span<const GraphNode> nodes) {
  for (const GraphNode& g : nodes) {
    for (float x : g.vec) {
      if (!(std::fabs(x) < 1e15f)) return false;
    }
  }
  return true;
}

// Selects the first lb of `all` by (distance, node) and sorts them.
void select_first(std::vector<VamanaCandidate>& all, size_t lb) {
  auto less = [](const VamanaCandidate& x, const VamanaCandidate& y) {
    if (dist_less(x.dist, y.dist)) return true;
    if (dist_less(y.dist, x.dist)) return false;
    return x.node < y.node;
  };
  if (all.size() > lb) {
    std::nth_element(all.begin(), all.begin() + lb, all.end(), less);
    all.resize(lb);
  }
  std::sort(all.begin(), all.end(), less);
}

struct Estimate {
  float approx;
  uint32_t node;
};

// The data every task reads: vectors packed in column panels, norms and the
// per-row / per-column terms of the lower bound.
struct Prepared {
  size_t n = 0;
  size_t d = 0;
  bool l2 = true;
  std::vector<float> rows;    // n x d, normalised for the cosine mode
  std::vector<float> panels;  // [panel][t][16], zero padded
  std::vector<float> norm2;   // |x|^2 (double-checked bounds use these)
  std::vector<float> col_lo;  // per column: (1 - s') |b|^2 (L2) or 0 (cosine)
  double slack = 0.0;         // s of the error bound
  float scale = 2.0f;         // the factor of the product in the estimate
};

Prepared prepare(std::span<const GraphNode> nodes, uint32_t metric) {
  Prepared pr;
  pr.n = nodes.size();
  pr.d = nodes[0].vec.size();
  pr.l2 = is_l2_mode(metric);
  const size_t n = pr.n, d = pr.d;
  const auto k = graph_detail::kernels();
  // Kernel and estimate errors, each at most (d + 16) units of 2^-23
  // relative to the sum of the absolute terms, with room for the few
  // roundings of the norms, the normalisation and the estimate's own sum.
  const double gamma = (static_cast<double>(d) + 16.0) * 0x1p-23 * 1.1;
  pr.rows.resize(n * d);
  pr.norm2.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const float* x = nodes[i].vec.data();
    float nn = k.dot(x, x, d);
    pr.norm2[i] = nn;
    float inv = 0.0f;
    if (!pr.l2 && nn != 0.0f) inv = 1.0f / std::sqrt(nn);
    for (size_t t = 0; t < d; ++t) pr.rows[i * d + t] = pr.l2 ? x[t] : x[t] * inv;
  }
  if (pr.l2) {
    pr.slack = 2.0 * (2.0 * gamma) + 32.0 * 0x1p-23;
    pr.scale = 2.0f;
  } else {
    pr.slack = 2.0 * gamma + 64.0 * 0x1p-23 + (static_cast<double>(d) + 4.0) * 4.0 * 0x1p-23;
    pr.scale = 1.0f;
  }
  const size_t np = (n + kPanel - 1) / kPanel;
  pr.panels.assign(np * d * kPanel, 0.0f);
  pr.col_lo.assign(np * kPanel, std::numeric_limits<float>::infinity());
  // The float lower bound of the vector filter is loosened a little more
  // than the double one, so that its own roundings cannot make it tighter.
  const float loose = static_cast<float>(1.0 - 1.5 * pr.slack);
  for (size_t i = 0; i < n; ++i) {
    const size_t pnl = i / kPanel, c = i % kPanel;
    for (size_t t = 0; t < d; ++t) pr.panels[(pnl * d + t) * kPanel + c] = pr.rows[i * d + t];
    pr.col_lo[i] = pr.l2 ? loose * pr.norm2[i] : 0.0f;
  }
  return pr;
}

// out[r][c] = dot(row r, column c of the panel) for 6 rows and 16 columns.
__attribute__((target("avx2,fma"))) void micro_kernel(const float* const* rows,
                                                      const float* panel, size_t d,
                                                      float* out) {
  __m256 c[kRowGroup][2];
  for (size_t r = 0; r < kRowGroup; ++r) c[r][0] = c[r][1] = _mm256_setzero_ps();
  for (size_t t = 0; t < d; ++t) {
    __m256 b0 = _mm256_loadu_ps(panel + t * kPanel);
    __m256 b1 = _mm256_loadu_ps(panel + t * kPanel + 8);
    for (size_t r = 0; r < kRowGroup; ++r) {
      __m256 a = _mm256_broadcast_ss(rows[r] + t);
      c[r][0] = _mm256_fmadd_ps(a, b0, c[r][0]);
      c[r][1] = _mm256_fmadd_ps(a, b1, c[r][1]);
    }
  }
  for (size_t r = 0; r < kRowGroup; ++r) {
    _mm256_storeu_ps(out + r * kPanel, c[r][0]);
    _mm256_storeu_ps(out + r * kPanel + 8, c[r][1]);
  }
}

// The same for two adjacent panels at once on 512-bit registers: out[r][c]
// for 32 columns, each still one multiply-add chain over t.
__attribute__((target("avx512f"))) void micro_kernel_wide(const float* const* rows,
                                                          const float* panels, size_t d,
                                                          float* out) {
  __m512 c[kRowGroup][2];
  for (size_t r = 0; r < kRowGroup; ++r) c[r][0] = c[r][1] = _mm512_setzero_ps();
  const float* second = panels + d * kPanel;
  for (size_t t = 0; t < d; ++t) {
    __m512 b0 = _mm512_loadu_ps(panels + t * kPanel);
    __m512 b1 = _mm512_loadu_ps(second + t * kPanel);
    for (size_t r = 0; r < kRowGroup; ++r) {
      __m512 a = _mm512_set1_ps(rows[r][t]);
      c[r][0] = _mm512_fmadd_ps(a, b0, c[r][0]);
      c[r][1] = _mm512_fmadd_ps(a, b1, c[r][1]);
    }
  }
  for (size_t r = 0; r < kRowGroup; ++r) {
    _mm512_storeu_ps(out + r * 2 * kPanel, c[r][0]);
    _mm512_storeu_ps(out + r * 2 * kPanel + kPanel, c[r][1]);
  }
}

// Per-row state of a task: the surviving estimates and the current cut.
class RowBuffer {
 public:
  void reset(const Prepared& pr, uint32_t p, size_t lb) {
    p_ = p;
    lb_ = lb;
    cap_ = std::max<size_t>(2 * lb, lb + 256);
    items_.clear();
    tau_ = std::numeric_limits<double>::infinity();
    tau_f_ = std::numeric_limits<float>::infinity();
    const float loose = static_cast<float>(1.0 - 1.5 * pr.slack);
    row_lo_ = pr.l2 ? loose * pr.norm2[p] : static_cast<float>(1.0 - 1.5 * pr.slack);
  }
  float row_lo() const { return row_lo_; }
  float cut() const { return tau_f_; }

  void push(const Prepared& pr, float approx, uint32_t q) {
    items_.push_back({approx, q});
    if (items_.size() >= cap_) compact(pr);
  }

  // Drops every estimate whose lower bound exceeds the lb-th smallest upper
  // bound.
  void compact(const Prepared& pr) {
    if (items_.size() <= lb_) return;
    thread_local std::vector<double> ups_, tmp_;
    ups_.resize(items_.size());
    for (size_t i = 0; i < items_.size(); ++i) ups_[i] = upper(pr, items_[i]);
    tmp_.assign(ups_.begin(), ups_.end());
    std::nth_element(tmp_.begin(), tmp_.begin() + (lb_ - 1), tmp_.end());
    tau_ = std::min(tau_, tmp_[lb_ - 1]);
    size_t w = 0;
    for (size_t i = 0; i < items_.size(); ++i) {
      if (lower(pr, items_[i]) <= tau_) items_[w++] = items_[i];
    }
    items_.resize(w);
    tau_f_ = std::nextafter(static_cast<float>(tau_), std::numeric_limits<float>::infinity());
  }

  // The exact pool from the survivors.
  void finish(const Prepared& pr, const NodeSpace& sp, std::vector<VamanaCandidate>& out,
              const uint32_t* original = nullptr) {
    compact(pr);
    out.clear();
    out.reserve(items_.size());
    for (const Estimate& e : items_) {
      const uint32_t a = original ? original[p_] : p_;
      const uint32_t b = original ? original[e.node] : e.node;
      out.push_back({b, sp.vamana(a, b)});
    }
    select_first(out, lb_);
  }
  // Every estimate kept has an upper bound at most tau(): once lb are kept,
  // lb other nodes have kernel distances at most tau().
  double tau() const { return tau_; }
  size_t kept() const { return items_.size(); }

 private:
  double slack_of(const Prepared& pr, uint32_t q) const {
    if (!pr.l2) return pr.slack;
    return pr.slack * (static_cast<double>(pr.norm2[p_]) + static_cast<double>(pr.norm2[q]));
  }
  double upper(const Prepared& pr, const Estimate& e) const {
    return static_cast<double>(e.approx) + slack_of(pr, e.node);
  }
  double lower(const Prepared& pr, const Estimate& e) const {
    return static_cast<double>(e.approx) - slack_of(pr, e.node);
  }

  uint32_t p_ = 0;
  size_t lb_ = 0;
  size_t cap_ = 0;
  std::vector<Estimate> items_;
  double tau_ = 0.0;
  float tau_f_ = 0.0f;
  float row_lo_ = 0.0f;
};

// The rows [begin, end): every column block against every row group.
__attribute__((target("avx2,fma"))) void run_block(const Prepared& pr, const NodeSpace& sp,
                                                   size_t begin, size_t end, size_t lb,
                                                   VamanaPoolSink sink, void* ctx) {
  const size_t d = pr.d, n = pr.n;
  const size_t rows = end - begin;
  std::vector<RowBuffer> buf(rows);
  for (size_t i = 0; i < rows; ++i) buf[i].reset(pr, static_cast<uint32_t>(begin + i), lb);
  const size_t np = (n + kPanel - 1) / kPanel;
  const size_t group = kRowGroup;
  alignas(64) float out[kRowGroup * 2 * kPanel];
  const bool wide = wide_route_available();
  for (size_t cb = 0; cb < np; cb += kColBlock) {
    const size_t ce = std::min(np, cb + kColBlock);
    for (size_t rg = 0; rg < rows; rg += group) {
      const float* rp[kRowGroup];
      size_t live = std::min(group, rows - rg);
      for (size_t r = 0; r < group; ++r) {
        size_t row = begin + rg + std::min(r, live - 1);
        rp[r] = pr.rows.data() + row * d;
      }
      for (size_t pnl = cb; pnl < ce;) {
        size_t stride = kPanel;
        if (wide && pnl + 1 < ce) {
          micro_kernel_wide(rp, pr.panels.data() + pnl * d * kPanel, d, out);
          stride = 2 * kPanel;
        } else {
          micro_kernel(rp, pr.panels.data() + pnl * d * kPanel, d, out);
        }
        for (size_t half = 0; half < stride; half += kPanel, ++pnl) {
          const float* clo = pr.col_lo.data() + pnl * kPanel;
          const __m256 clo0 = _mm256_loadu_ps(clo), clo1 = _mm256_loadu_ps(clo + 8);
          const __m256 scale = _mm256_set1_ps(pr.scale);
          for (size_t r = 0; r < live; ++r) {
            RowBuffer& b = buf[rg + r];
            const float* dots = out + r * stride + half;
            // lower = row_lo + col_lo - scale * dot, compared with the cut.
            const __m256 rlo = _mm256_set1_ps(b.row_lo());
            const __m256 cut = _mm256_set1_ps(b.cut());
            __m256 d0 = _mm256_loadu_ps(dots);
            __m256 d1 = _mm256_loadu_ps(dots + 8);
            __m256 lo0 = _mm256_fnmadd_ps(scale, d0, _mm256_add_ps(rlo, clo0));
            __m256 lo1 = _mm256_fnmadd_ps(scale, d1, _mm256_add_ps(rlo, clo1));
            unsigned mask =
                static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(lo0, cut, _CMP_LE_OQ))) |
                (static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(lo1, cut, _CMP_LE_OQ)))
                 << 8);
            const uint32_t p = static_cast<uint32_t>(begin + rg + r);
            while (mask) {
              unsigned c = static_cast<unsigned>(__builtin_ctz(mask));
              mask &= mask - 1;
              uint32_t q = static_cast<uint32_t>(pnl * kPanel + c);
              if (q >= n || q == p) continue;
              float dt = dots[c];
              float approx = pr.l2 ? pr.norm2[p] + pr.norm2[q] - 2.0f * dt : 1.0f - dt;
              b.push(pr, approx, q);
            }
          }
        }
      }
    }
  }
  std::vector<VamanaCandidate> pool;
  for (size_t i = 0; i < rows; ++i) {
    buf[i].finish(pr, sp, pool);
    sink(ctx, static_cast<uint32_t>(begin + i), pool);
  }
}

// The symmetric route: the estimate of a pair is the same number seen from
// either node, so each pair of row blocks is multiplied once and its tile
// filtered for both: the rows of block I against the columns of block J
// and, transposed, the rows of J against the columns of I. Every node keeps
// its buffer for the whole scan; the pairs of blocks are visited in rounds
// in which no block appears twice (a round-robin schedule), so the tasks of
// a round touch distinct buffers and run side by side.
struct Symmetric {
  const Prepared* pr;
  std::vector<RowBuffer> buf;
  std::vector<float> cut;     // buf[q].cut(), padded with -inf
  std::vector<float> row_lo;  // buf[q].row_lo(), padded
  // Squared-distance mode: per block a centre and a radius enclosing its
  // vectors (in doubles); empty otherwise.
  std::vector<double> centre;
  std::vector<double> radius;
};

// A lower bound on the kernel distance of every pair across blocks bi and
// bj (squared-distance mode): the exact distance is at least the distance
// of the centres less both radii, and the kernel's sum of nonnegative
// terms is at least the exact one times 1 - (d + 8) 2^-23.
double pair_floor(const Symmetric& st, size_t bi, size_t bj) {
  const size_t d = st.pr->d;
  const double* a = st.centre.data() + bi * d;
  const double* b = st.centre.data() + bj * d;
  double s = 0.0;
  for (size_t t = 0; t < d; ++t) s += (a[t] - b[t]) * (a[t] - b[t]);
  const double gap = std::sqrt(s) * (1.0 - 1e-12) - (st.radius[bi] + st.radius[bj]) * (1.0 + 1e-12);
  if (!(gap > 0.0)) return 0.0;
  const double gamma = (static_cast<double>(d) + 8.0) * 0x1p-23;
  if (gamma >= 0.5) return 0.0;
  return gap * gap * (1.0 - gamma) * (1.0 - 1e-12);
}

// Whether no pair of the two blocks can enter the pool of either side:
// every row's lb kept estimates bound lb nodes at most its tau, and every
// pair across the blocks is farther than the largest tau of both blocks.
bool tile_needless(const Symmetric& st, size_t bi, size_t bj, size_t lb) {
  if (st.centre.empty()) return false;
  const size_t n = st.pr->n;
  double worst = 0.0;
  for (size_t blk : {bi, bj}) {
    for (size_t p = blk * kRowBlock; p < std::min(n, (blk + 1) * kRowBlock); ++p) {
      const RowBuffer& b = st.buf[p];
      if (b.kept() < lb || !(b.tau() < std::numeric_limits<double>::infinity())) return false;
      worst = std::max(worst, b.tau());
    }
  }
  return pair_floor(st, bi, bj) > worst;
}

// Bounds of every block for pair_floor: the mean of its vectors and the
// largest distance from it, both in doubles, the radius rounded up.
void block_bounds(Symmetric& st) {
  const Prepared& pr = *st.pr;
  const size_t n = pr.n, d = pr.d;
  const size_t blocks = (n + kRowBlock - 1) / kRowBlock;
  st.centre.assign(blocks * d, 0.0);
  st.radius.assign(blocks, 0.0);
  for (size_t blk = 0; blk < blocks; ++blk) {
    double* c = st.centre.data() + blk * d;
    const size_t b0 = blk * kRowBlock, b1 = std::min(n, b0 + kRowBlock);
    for (size_t p = b0; p < b1; ++p) {
      for (size_t t = 0; t < d; ++t) c[t] += static_cast<double>(pr.rows[p * d + t]);
    }
    for (size_t t = 0; t < d; ++t) c[t] /= static_cast<double>(b1 - b0);
    double r = 0.0;
    for (size_t p = b0; p < b1; ++p) {
      double s = 0.0;
      for (size_t t = 0; t < d; ++t) {
        const double x = static_cast<double>(pr.rows[p * d + t]) - c[t];
        s += x * x;
      }
      r = std::max(r, std::sqrt(s));
    }
    st.radius[blk] = r * (1.0 + 1e-12) + 1e-300;
  }
}

// An order of the nodes in which each block of kRowBlock holds mostly
// close vectors: nodes grouped by the nearest of up to 256 pivots chosen
// by farthest-point traversal. It affects only the speed of the scan (how
// soon every row's cut is tight and how many tiles can be skipped), never
// its result.
std::vector<uint32_t> grouped_order(const Prepared& pr) {
  const size_t n = pr.n, d = pr.d;
  const size_t pivots = std::min<size_t>(256, std::max<size_t>(1, n / 64));
  std::vector<float> nearest(n, std::numeric_limits<float>::infinity());
  std::vector<uint32_t> owner(n, 0);
  uint32_t next = 0;
  float dd[4];
  for (uint32_t k = 0; k < pivots; ++k) {
    const float* a = pr.rows.data() + size_t{next} * d;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      const float* b[4] = {pr.rows.data() + i * d, pr.rows.data() + (i + 1) * d,
                           pr.rows.data() + (i + 2) * d, pr.rows.data() + (i + 3) * d};
      l2sq4(a, b, d, dd);
      for (size_t j = 0; j < 4; ++j) {
        if (dd[j] < nearest[i + j]) {
          nearest[i + j] = dd[j];
          owner[i + j] = k;
        }
      }
    }
    for (; i < n; ++i) {
      const float v = l2sq(a, pr.rows.data() + i * d, d);
      if (v < nearest[i]) {
        nearest[i] = v;
        owner[i] = k;
      }
    }
    float far = -1.0f;
    for (size_t j = 0; j < n; ++j) {
      if (nearest[j] > far) {
        far = nearest[j];
        next = static_cast<uint32_t>(j);
      }
    }
  }
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t x, uint32_t y) { return owner[x] < owner[y]; });
  return order;
}

__attribute__((target("avx2,fma"))) void run_pair(Symmetric& st, size_t bi, size_t bj) {
  const Prepared& pr = *st.pr;
  const size_t d = pr.d, n = pr.n;
  const size_t begin = bi * kRowBlock, end = std::min(n, begin + kRowBlock);
  const size_t rows = end - begin;
  const size_t p0 = bj * kRowBlock / kPanel;
  const size_t p1 = std::min((n + kPanel - 1) / kPanel, (bj + 1) * kRowBlock / kPanel);
  const bool both = bi != bj;
  const bool wide = wide_route_available();
  alignas(64) float out[kRowGroup * 2 * kPanel];
  const __m256 scale = _mm256_set1_ps(pr.scale);
  for (size_t rg = 0; rg < rows; rg += kRowGroup) {
    const float* rp[kRowGroup];
    const size_t live = std::min(kRowGroup, rows - rg);
    for (size_t r = 0; r < kRowGroup; ++r) {
      rp[r] = pr.rows.data() + (begin + rg + std::min(r, live - 1)) * d;
    }
    for (size_t pnl = p0; pnl < p1;) {
      size_t stride = kPanel;
      if (wide && pnl + 1 < p1) {
        micro_kernel_wide(rp, pr.panels.data() + pnl * d * kPanel, d, out);
        stride = 2 * kPanel;
      } else {
        micro_kernel(rp, pr.panels.data() + pnl * d * kPanel, d, out);
      }
      for (size_t half = 0; half < stride; half += kPanel, ++pnl) {
        const size_t q0 = pnl * kPanel;
        const float* clo = pr.col_lo.data() + q0;
        const __m256 clo0 = _mm256_loadu_ps(clo), clo1 = _mm256_loadu_ps(clo + 8);
        // Rows of I against the columns.
        for (size_t r = 0; r < live; ++r) {
          const uint32_t p = static_cast<uint32_t>(begin + rg + r);
          RowBuffer& b = st.buf[p];
          const float* dots = out + r * stride + half;
          const __m256 rlo = _mm256_set1_ps(b.row_lo());
          const __m256 cut = _mm256_set1_ps(b.cut());
          __m256 lo0 = _mm256_fnmadd_ps(scale, _mm256_loadu_ps(dots), _mm256_add_ps(rlo, clo0));
          __m256 lo1 = _mm256_fnmadd_ps(scale, _mm256_loadu_ps(dots + 8), _mm256_add_ps(rlo, clo1));
          unsigned mask =
              static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(lo0, cut, _CMP_LE_OQ))) |
              (static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(lo1, cut, _CMP_LE_OQ)))
               << 8);
          while (mask) {
            unsigned c = static_cast<unsigned>(__builtin_ctz(mask));
            mask &= mask - 1;
            uint32_t q = static_cast<uint32_t>(q0 + c);
            if (q >= n || q == p) continue;
            float dt = dots[c];
            float approx = pr.l2 ? pr.norm2[p] + pr.norm2[q] - 2.0f * dt : 1.0f - dt;
            b.push(pr, approx, q);
          }
          st.cut[p] = b.cut();
        }
        if (!both) continue;
        // The columns as rows, against the rows of I: the same lower bound
        // (the two norm terms added the other way round, which is the same
        // float).
        const __m256 qlo0 = _mm256_loadu_ps(st.row_lo.data() + q0);
        const __m256 qlo1 = _mm256_loadu_ps(st.row_lo.data() + q0 + 8);
        for (size_t r = 0; r < live; ++r) {
          const uint32_t p = static_cast<uint32_t>(begin + rg + r);
          const float* dots = out + r * stride + half;
          const __m256 plo = _mm256_set1_ps(pr.col_lo[p]);
          const __m256 cut0 = _mm256_loadu_ps(st.cut.data() + q0);
          const __m256 cut1 = _mm256_loadu_ps(st.cut.data() + q0 + 8);
          __m256 lo0 = _mm256_fnmadd_ps(scale, _mm256_loadu_ps(dots), _mm256_add_ps(qlo0, plo));
          __m256 lo1 = _mm256_fnmadd_ps(scale, _mm256_loadu_ps(dots + 8), _mm256_add_ps(qlo1, plo));
          unsigned mask =
              static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(lo0, cut0, _CMP_LE_OQ))) |
              (static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(lo1, cut1, _CMP_LE_OQ)))
               << 8);
          while (mask) {
            unsigned c = static_cast<unsigned>(__builtin_ctz(mask));
            mask &= mask - 1;
            uint32_t q = static_cast<uint32_t>(q0 + c);
            if (q >= n) continue;
            float dt = dots[c];
            float approx = pr.l2 ? pr.norm2[q] + pr.norm2[p] - 2.0f * dt : 1.0f - dt;
            RowBuffer& b = st.buf[q];
            b.push(pr, approx, p);
            st.cut[q] = b.cut();
          }
        }
      }
    }
  }
}

void symmetric_pools(std::span<const GraphNode> nodes, const Prepared& given, const NodeSpace& sp,
                     size_t lb, uint32_t metric, VamanaPoolSink sink, void* ctx) {
  const size_t n = given.n;
  // The scan runs over the nodes in a grouped order (its own numbering);
  // the pools are reported in the nodes' numbers.
  const std::vector<uint32_t> original = grouped_order(given);
  std::vector<GraphNode> grouped(n);
  for (size_t i = 0; i < n; ++i) grouped[i] = nodes[original[i]];
  const Prepared pr = prepare(grouped, metric);
  Symmetric st;
  st.pr = &pr;
  if (pr.l2) block_bounds(st);
  st.buf.resize(n);
  const size_t padded = ((n + kPanel - 1) / kPanel) * kPanel;
  st.cut.assign(padded, -std::numeric_limits<float>::infinity());
  st.row_lo.assign(padded, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    st.buf[i].reset(pr, static_cast<uint32_t>(i), lb);
    st.cut[i] = st.buf[i].cut();
    st.row_lo[i] = st.buf[i].row_lo();
  }
  const size_t blocks = (n + kRowBlock - 1) / kRowBlock;
  ThreadPool& pool = global_pool();
  // Every block with itself, then the rounds of the circle schedule over an
  // even number of places (the extra place, when there is one, sits out).
  pool.parallel_for(blocks, [&](size_t b) {
    run_pair(st, b, b);
    // A first cut for every row from its own block.
    for (size_t p = b * kRowBlock; p < std::min(n, (b + 1) * kRowBlock); ++p) {
      st.buf[p].compact(pr);
      st.cut[p] = st.buf[p].cut();
    }
  });
  const size_t places = blocks + (blocks % 2);
  std::vector<std::pair<size_t, size_t>> round;
  for (size_t t = 0; t + 1 < places; ++t) {
    round.clear();
    for (size_t k = 0; k < places / 2; ++k) {
      size_t a, b;
      if (k == 0) {
        a = t;
        b = places - 1;
      } else {
        a = (t + k) % (places - 1);
        b = (t + places - 1 - k) % (places - 1);
      }
      if (a < blocks && b < blocks) round.emplace_back(std::min(a, b), std::max(a, b));
    }
    pool.parallel_for(round.size(), [&](size_t i) {
      if (!tile_needless(st, round[i].first, round[i].second, lb)) {
        run_pair(st, round[i].first, round[i].second);
      }
    });
  }
  pool.parallel_for(blocks, [&](size_t blk) {
    std::vector<VamanaCandidate> out;
    for (size_t p = blk * kRowBlock; p < std::min(n, (blk + 1) * kRowBlock); ++p) {
      st.buf[p].finish(pr, sp, out, original.data());
      sink(ctx, original[p], out);
      st.buf[p] = RowBuffer();
    }
  });
}

void reference_pools(std::span<const GraphNode> nodes, size_t lb, uint32_t metric,
                     VamanaPoolSink sink, void* ctx) {
  const size_t n = nodes.size();
  NodeSpace sp(nodes, metric);
  const size_t blocks = (n + kRowBlock - 1) / kRowBlock;
  auto task = [&](size_t blk) {
    std::vector<VamanaCandidate> all;
    for (size_t p = blk * kRowBlock; p < std::min(n, (blk + 1) * kRowBlock); ++p) {
      all.clear();
      for (uint32_t q = 0; q < n; ++q) {
        if (q != p) all.push_back({q, sp.vamana(static_cast<uint32_t>(p), q)});
      }
      select_first(all, lb);
      sink(ctx, static_cast<uint32_t>(p), all);
    }
  };
  if (blocks <= 1) {
    for (size_t b = 0; b < blocks; ++b) task(b);
  } else {
    global_pool().parallel_for(blocks, task);
  }
}

}  // namespace

void vamana_candidate_pools(std::span<const GraphNode> nodes, size_t lb, uint32_t metric,
                            VamanaPoolSink sink, void* ctx) {
  const size_t n = nodes.size();
  if (n == 0) return;
  lb = std::min(lb, n - 1);
  if (lb == 0) {
    std::vector<VamanaCandidate> none;
    for (uint32_t p = 0; p < n; ++p) sink(ctx, p, none);
    return;
  }
  if (n < kSmall || !fast_route_available() || !tame(nodes)) {
    reference_pools(nodes, lb, metric, sink, ctx);
    return;
  }
  const Prepared pr = prepare(nodes, metric);
  NodeSpace sp(nodes, metric);
  // The symmetric route keeps a buffer of up to max(2 lb, lb + 256)
  // estimates per node for the whole scan.
  if (n * std::max<size_t>(2 * lb, lb + 256) * sizeof(Estimate) <= kSymmetricBudget) {
    symmetric_pools(nodes, pr, sp, lb, metric, sink, ctx);
    return;
  }
  const size_t blocks = (n + kRowBlock - 1) / kRowBlock;
  global_pool().parallel_for(blocks, [&](size_t blk) {
    size_t begin = blk * kRowBlock;
    run_block(pr, sp, begin, std::min(n, begin + kRowBlock), lb, sink, ctx);
  });
}

}  // namespace tesk::engine
