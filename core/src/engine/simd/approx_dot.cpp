// Dot products with fused multiply-adds, for estimates only: a search that
// needs exact distances uses them to rule out candidates, with an error
// bound, and computes the exact distance of the rest.
#include <immintrin.h>

#include "tesk/engine/simd/simd.h"

namespace tesk::engine {

namespace {

bool cpu_has_avx2_fma() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return cpu_has_avx2() && __builtin_cpu_supports("fma");
  }();
  return yes;
}

__attribute__((target("avx2,fma"))) inline float sum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

__attribute__((target("avx2,fma"))) void dots_fma(const float* x, const float* rows,
                                                  size_t count, size_t dim, float* out) {
  const size_t body = dim - dim % 8;
  size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const float* c0 = rows + r * dim;
    const float* c1 = c0 + dim;
    const float* c2 = c1 + dim;
    const float* c3 = c2 + dim;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (size_t i = 0; i < body; i += 8) {
      __m256 v = _mm256_loadu_ps(x + i);
      a0 = _mm256_fmadd_ps(v, _mm256_loadu_ps(c0 + i), a0);
      a1 = _mm256_fmadd_ps(v, _mm256_loadu_ps(c1 + i), a1);
      a2 = _mm256_fmadd_ps(v, _mm256_loadu_ps(c2 + i), a2);
      a3 = _mm256_fmadd_ps(v, _mm256_loadu_ps(c3 + i), a3);
    }
    float s[4] = {sum8(a0), sum8(a1), sum8(a2), sum8(a3)};
    for (size_t i = body; i < dim; ++i) {
      s[0] += x[i] * c0[i];
      s[1] += x[i] * c1[i];
      s[2] += x[i] * c2[i];
      s[3] += x[i] * c3[i];
    }
    for (int k = 0; k < 4; ++k) out[r + k] = s[k];
  }
  for (; r < count; ++r) {
    const float* c = rows + r * dim;
    __m256 a = _mm256_setzero_ps();
    for (size_t i = 0; i < body; i += 8) {
      a = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(c + i), a);
    }
    float s = sum8(a);
    for (size_t i = body; i < dim; ++i) s += x[i] * c[i];
    out[r] = s;
  }
}

}  // namespace

bool approx_dots(const float* x, const float* rows, size_t count, size_t dim, float* out) {
  if (!cpu_has_avx2_fma()) return false;
  dots_fma(x, rows, count, dim, out);
  return true;
}

}  // namespace tesk::engine
