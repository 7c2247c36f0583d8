// Scalar kernels and the CPU dispatch.
#include <algorithm>

#include "tesk/engine/simd/simd.h"

namespace tesk::engine {

// The answer is computed once, on first call, and cached in a function-local static.
bool cpu_has_avx2() {
  // libgcc's test also checks that the OS saves the YMM registers (XGETBV).
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

// One running sum starting at -0.0, elements added strictly in index order;
// the unrolling only saves loop overhead, it does not reorder the additions.
float dot_scalar(const float* a, const float* b, size_t n) {
  // -0.0 is the exact identity of float addition, so the first add returns the first product
  // unchanged. With n = 0 the result is -0.0.
  float sum = -0.0f;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    sum += a[i] * b[i];
    sum += a[i + 1] * b[i + 1];
    sum += a[i + 2] * b[i + 2];
    sum += a[i + 3] * b[i + 3];
  }
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float l2sq_scalar(const float* a, const float* b, size_t n) {
  // Same start value and strictly in-order additions as dot_scalar.
  float sum = -0.0f;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    float d0 = a[i] - b[i];
    float d1 = a[i + 1] - b[i + 1];
    float d2 = a[i + 2] - b[i + 2];
    float d3 = a[i + 3] - b[i + 3];
    sum += d0 * d0;
    sum += d1 * d1;
    sum += d2 * d2;
    sum += d3 * d3;
  }
  for (; i < n; ++i) {
    float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

float dot(const float* a, const float* b, size_t n) {
  return cpu_has_avx2() ? dot_avx2(a, b, n) : dot_scalar(a, b, n);
}

float l2sq(const float* a, const float* b, size_t n) {
  return cpu_has_avx2() ? l2sq_avx2(a, b, n) : l2sq_scalar(a, b, n);
}

void dot4(const float* a, const float* const* b, size_t n, float* out) {
  if (cpu_has_avx2()) return dot4_avx2(a, b, n, out);
  // The AVX2 path sums eight lanes separately, so its results may differ from this loop in the
  // last bits.
  for (int k = 0; k < 4; ++k) out[k] = dot_scalar(a, b[k], n);
}

void l2sq4(const float* a, const float* const* b, size_t n, float* out) {
  if (cpu_has_avx2()) return l2sq4_avx2(a, b, n, out);
  for (int k = 0; k < 4; ++k) out[k] = l2sq_scalar(a, b[k], n);
}

std::vector<uint32_t> intersect_scalar(const uint32_t* a, size_t na, const uint32_t* b,
                                       size_t nb) {
  std::vector<uint32_t> out;
  out.reserve(std::min(na, nb));
  const uint32_t* ae = a + na;
  const uint32_t* be = b + nb;
  // lower_bound skips whole runs. For example, with a={1,5,9} and b={2,3,5,9}: a jumps to 5, b
  // jumps to 5, then 5 and 9 match, giving {5,9}.
  while (a != ae && b != be) {
    if (*a == *b) {
      out.push_back(*a);
      ++a;
      ++b;
    } else if (*a > *b) {
      b = std::lower_bound(b, be, *a);
    } else {
      a = std::lower_bound(a, ae, *b);
    }
  }
  return out;
}

std::vector<uint32_t> intersect(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  return cpu_has_avx2() ? intersect_avx2(a.data(), a.size(), b.data(), b.size())
                        : intersect_scalar(a.data(), a.size(), b.data(), b.size());
}

}  // namespace tesk::engine
