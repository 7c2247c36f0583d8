// Scores as unsigned integers for the heaps of graph walks: one integer
// compare in place of the float order with its NaN rule.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tesk::engine {

// A greater key is a higher score; a NaN is below every number and -0
// equals +0, as in the walks' float order.
inline uint32_t score_key(float s) {
  if (std::isnan(s)) return 0;
  if (s == 0.0f) return 0x80000000u;
  const uint32_t bits = std::bit_cast<uint32_t>(s);
  return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

// In a min-heap h[0, n) (the smallest on top), the top gives way to `v`,
// sifted down: the held values afterwards are those of a pop and a push.
template <typename T>
void replace_min_top(T* h, size_t n, T v) {
  size_t i = 0;
  for (;;) {
    size_t c = 2 * i + 1;
    if (c >= n) break;
    if (c + 1 < n && h[c + 1] < h[c]) ++c;
    if (h[c] >= v) break;
    h[i] = h[c];
    i = c;
  }
  h[i] = v;
}

}  // namespace tesk::engine
