// AVX2 kernels. This file alone is compiled with -mavx2 (and without -mfma,
// so no multiply-add can be fused); its functions run only after
// cpu_has_avx2() said yes.
#include <immintrin.h>

#include <algorithm>

#include "tesk/engine/simd/simd.h"

namespace tesk::engine {

namespace {

// ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)).
inline float reduce(__m256 acc) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  alignas(16) float h[4];
  _mm_store_ps(h, s);
  return (h[0] + h[1]) + (h[2] + h[3]);
}

// Four 8-element blocks per round, each product added to the single
// accumulator in block order; then whole blocks one at a time; then the
// reduction; then the tail one element at a time.
template <bool kL2>
inline float kernel(const float* a, const float* b, size_t n) {
  __m256 acc = _mm256_setzero_ps();
  auto term = [&](size_t i) {
    __m256 x = _mm256_loadu_ps(a + i);
    __m256 y = _mm256_loadu_ps(b + i);
    if constexpr (kL2) {
      __m256 d = _mm256_sub_ps(x, y);
      return _mm256_mul_ps(d, d);
    } else {
      return _mm256_mul_ps(x, y);
    }
  };
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc = _mm256_add_ps(acc, term(i));
    acc = _mm256_add_ps(acc, term(i + 8));
    acc = _mm256_add_ps(acc, term(i + 16));
    acc = _mm256_add_ps(acc, term(i + 24));
  }
  for (; i + 8 <= n; i += 8) acc = _mm256_add_ps(acc, term(i));
  float sum = reduce(acc);
  for (; i < n; ++i) {
    if constexpr (kL2) {
      float d = a[i] - b[i];
      sum += d * d;
    } else {
      sum += a[i] * b[i];
    }
  }
  return sum;
}

// The same computation against four vectors at once: each has its own
// accumulator and sees exactly the operations `kernel` performs, in the same
// order, so each result equals kernel(a, b[k], n) bit for bit. Interleaving
// four independent addition chains hides the latency that a single chain
// waits on.
template <bool kL2>
inline void kernel4(const float* a, const float* const* b, size_t n, float* out) {
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                   _mm256_setzero_ps()};
  auto term = [&](int k, size_t i) {
    __m256 x = _mm256_loadu_ps(a + i);
    __m256 y = _mm256_loadu_ps(b[k] + i);
    if constexpr (kL2) {
      __m256 d = _mm256_sub_ps(x, y);
      return _mm256_mul_ps(d, d);
    } else {
      return _mm256_mul_ps(x, y);
    }
  };
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (size_t off = 0; off < 32; off += 8) {
      for (int k = 0; k < 4; ++k) acc[k] = _mm256_add_ps(acc[k], term(k, i + off));
    }
  }
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 4; ++k) acc[k] = _mm256_add_ps(acc[k], term(k, i));
  }
  for (int k = 0; k < 4; ++k) {
    float sum = reduce(acc[k]);
    for (size_t j = i; j < n; ++j) {
      if constexpr (kL2) {
        float d = a[j] - b[k][j];
        sum += d * d;
      } else {
        sum += a[j] * b[k][j];
      }
    }
    out[k] = sum;
  }
}

}  // namespace

void dot4_avx2(const float* a, const float* const* b, size_t n, float* out) {
  kernel4<false>(a, b, n, out);
}

void l2sq4_avx2(const float* a, const float* const* b, size_t n, float* out) {
  kernel4<true>(a, b, n, out);
}

float dot_avx2(const float* a, const float* b, size_t n) { return kernel<false>(a, b, n); }

float l2sq_avx2(const float* a, const float* b, size_t n) { return kernel<true>(a, b, n); }

std::vector<uint32_t> intersect_avx2(const uint32_t* a, size_t na, const uint32_t* b, size_t nb) {
  std::vector<uint32_t> out;
  out.reserve(std::min(na, nb));
  size_t i = 0, j = 0;
  while (na - i >= 8 && nb - j >= 8) {
    __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j));
    for (size_t k = 0; k < 8; ++k) {
      __m256i va = _mm256_set1_epi32(static_cast<int>(a[i + k]));
      if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(va, vb)) != 0) out.push_back(a[i + k]);
    }
    uint32_t la = a[i + 7];
    uint32_t lb = b[j + 7];
    if (lb >= la) i += 8;
    if (la >= lb) j += 8;
  }
  std::vector<uint32_t> rest = intersect_scalar(a + i, na - i, b + j, nb - j);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace tesk::engine
