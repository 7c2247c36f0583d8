// The BM25 pieces (k1 1.2, b 0.75) shared by the full-text index's scorers.
// Every path that ranks computes a document's score from these, in the same
// order, so the values agree to the bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tesk::engine::fts_bm25 {

inline double norm(uint32_t dl, float avg_doc_len) {
  return 1.2 *
         (0.25 + 0.75 * static_cast<double>(dl) / std::max(static_cast<double>(avg_doc_len), 1.0));
}

inline double idf(uint64_t n, uint32_t df) {
  double dn = static_cast<double>(n);
  double dd = static_cast<double>(df);
  return std::log((dn - dd + 0.5) / (dd + 0.5) + 1.0);
}

inline double part(double idf, uint32_t tf, double norm) {
  double t = static_cast<double>(tf);
  return idf * t * 2.2 / (t + norm);
}

}  // namespace tesk::engine::fts_bm25
