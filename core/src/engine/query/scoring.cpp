/*
 * Computes similarity scores between a query and documents under a metric code. With kL2 the
 * squared distance is negated so that a higher score is always better; with kCosine a dot product
 * is divided by both vector norms; any other code returns the raw dot product. score handles one
 * row, while score4 and cosine4 handle four rows at once through the four-wide kernels.
 * sparse_score sums the products of the weights on shared keys. normalize_scores rescales a list
 * of scores in place, either by min-max or by z-score.
 */
#include "tesk/engine/query/scoring.h"

#include <algorithm>
#include <cmath>

#include "tesk/engine/simd/simd.h"

namespace tesk::engine {

namespace {
constexpr uint32_t kL2 = 1;
constexpr uint32_t kCosine = 3;
}  // namespace

// The dot product or distance runs over the shorter of the two lengths, but each norm uses its
// vector's full length.
float score(std::span<const float> query, std::span<const float> doc, uint32_t metric) {
  size_t n = std::min(query.size(), doc.size());
  if (metric == kL2) return -l2sq(query.data(), doc.data(), n);
  float d = dot(query.data(), doc.data(), n);
  if (metric != kCosine) return d;
  float qq = dot(query.data(), query.data(), query.size());
  float dd = dot(doc.data(), doc.data(), doc.size());
  // A zero norm yields 0 instead of a division by zero; for example, an all-zero query scores 0
  // against every document.
  if (qq == 0.0f || dd == 0.0f) return 0.0f;
  return d / (std::sqrt(qq) * std::sqrt(dd));
}

// rows must hold four pointers to rows of dim floats each, and out receives the four scores in the
// same order.
void score4(std::span<const float> query, const float* const* rows, size_t dim, uint32_t metric,
            float* out) {
  size_t n = std::min(query.size(), dim);
  if (metric == kL2) {
    l2sq4(query.data(), rows, n, out);
    for (int k = 0; k < 4; ++k) out[k] = -out[k];
    return;
  }
  dot4(query.data(), rows, n, out);
  if (metric != kCosine) return;
  float qq = dot(query.data(), query.data(), query.size());
  for (int k = 0; k < 4; ++k) {
    float dd = dot(rows[k], rows[k], dim);
    out[k] = (qq == 0.0f || dd == 0.0f) ? 0.0f : out[k] / (std::sqrt(qq) * std::sqrt(dd));
  }
}

// qq and dd hold squared norms computed beforehand, so a caller can reuse them across batches
// instead of recomputing them per call.
void cosine4(std::span<const float> query, float qq, const float* const* rows, size_t dim,
             const float* dd, float* out) {
  dot4(query.data(), rows, std::min(query.size(), dim), out);
  for (int k = 0; k < 4; ++k) {
    out[k] = (qq == 0.0f || dd[k] == 0.0f) ? 0.0f : out[k] / (std::sqrt(qq) * std::sqrt(dd[k]));
  }
}

// When doc has more than eight times as many entries as query, one lookup per query key is used.
// For example, 3 query keys against 30 doc keys take this path. Otherwise both maps are walked
// together in a single merge pass.
double sparse_score(const SparseVec& query, const SparseVec& doc) {
  double sum = -0.0;
  if (doc.size() > 8 * query.size()) {
    for (const auto& [key, w] : query) {
      auto it = doc.find(key);
      if (it != doc.end()) sum += w * it->second;
    }
    return sum;
  }
  // Both maps are ordered by key, so a merge walk visits the matches in the
  // query's order, exactly as the lookups above would.
  auto d = doc.begin();
  for (const auto& [key, w] : query) {
    while (d != doc.end() && d->first < key) ++d;
    // Once doc is exhausted, no later query key can match it.
    if (d == doc.end()) break;
    if (d->first == key) sum += w * d->second;
  }
  return sum;
}

// Missing scores count as 0 and hold a value afterwards. Any method other than "minmax" or
// "zscore" leaves the list untouched.
void normalize_scores(std::vector<std::optional<double>>& scores, std::string_view method) {
  size_t n = scores.size();
  if (n == 0) return;
  if (method == "minmax") {
    // A NaN score (from a NaN query vector) takes no part in the range, so
    // the bounds do not depend on where it sits in the list; it stays NaN.
    double lo = INFINITY;
    double hi = -INFINITY;
    for (const auto& s : scores) {
      double v = s.value_or(0.0);
      if (std::isnan(v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    // For scores 2, 4 and 6: lo is 2 and range is 4, giving 0, 0.5 and 1. If all scores are equal,
    // the range floor of 1e-12 maps every score to 0.
    double range = std::max(hi - lo, 1e-12);
    for (auto& s : scores) s = (s.value_or(0.0) - lo) / range;
  } else if (method == "zscore") {
    double total = 0.0;
    for (const auto& s : scores) total += s.value_or(0.0);
    double mean = total / static_cast<double>(n);
    double sq = 0.0;
    for (const auto& s : scores) {
      double d = s.value_or(0.0) - mean;
      sq += d * d;
    }
    // This is the population standard deviation (dividing by n). The 1e-12 floor turns a constant
    // list into all zeros rather than dividing by zero.
    double sd = std::max(std::sqrt(sq / static_cast<double>(n)), 1e-12);
    for (auto& s : scores) s = (s.value_or(0.0) - mean) / sd;
  }
}

// Returns early for unknown methods, so no copy is made. Otherwise a missing Doc score comes back
// holding a number.
void normalize_scores(std::vector<Doc>& docs, std::string_view method) {
  if (method != "minmax" && method != "zscore") return;
  std::vector<std::optional<double>> scores;
  scores.reserve(docs.size());
  for (const Doc& d : docs) scores.push_back(d.score);
  normalize_scores(scores, method);
  for (size_t i = 0; i < docs.size(); ++i) docs[i].score = scores[i];
}

}  // namespace tesk::engine
