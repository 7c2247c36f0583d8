// Dot products with fused multiply-adds, for estimates only: a search that
// needs exact distances uses them to rule out candidates, with an error
// bound, and computes the exact distance of the rest.
#include <immintrin.h>

#include <bit>
#include <limits>

#include "tesk/engine/simd/simd.h"

namespace tesk::engine {

namespace {

// The answer is computed once, on first call, and kept in a function-local static. It needs both
// the AVX2 check from kernels.cpp and FMA support, because the 256-bit path below uses fused
// multiply-adds.
bool cpu_has_avx2_fma() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return cpu_has_avx2() && __builtin_cpu_supports("fma");
  }();
  return yes;
}

// This check builds on cpu_has_avx2_fma(), so whenever the 512-bit path is chosen, the 256-bit
// path would also run on that CPU.
bool cpu_has_avx512() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return cpu_has_avx2_fma() && __builtin_cpu_supports("avx512f");
  }();
  return yes;
}

// Packed products, one kWidth-row group = one 512-bit register (or two
// 256-bit ones) per vector. Each of a block's vectors is broadcast one
// dimension at a time against the groups' values of that dimension, so a
// group's data is read once for every vector of the block.
template <size_t NX, size_t G>
__attribute__((target("avx512f"))) inline void packed_groups_512(const float* const* xs,
                                                                 const PackedRows& rows, size_t g,
                                                                 float* out) {
  // The output of vector v starts at out + v * padded_count(), so out must hold nx *
  // padded_count() floats. The padding rows hold zero data and zero bias, so their outputs come
  // out as zero.
  const size_t dim = rows.dim();
  const size_t stride = rows.padded_count();
  const float* p[G];
  for (size_t k = 0; k < G; ++k) p[k] = rows.group(g + k);
  __m512 acc[NX][G];
  for (size_t v = 0; v < NX; ++v) {
    // Each accumulator starts at its rows' bias, so every output is bias[r] plus the FMA sum over
    // the dimensions in index order.
    for (size_t k = 0; k < G; ++k) acc[v][k] = _mm512_loadu_ps(rows.group_bias(g + k));
  }
  for (size_t i = 0; i < dim; ++i) {
    __m512 col[G];
    // All rows of a group store dimension i next to each other, at offset i * kWidth, so one load
    // fetches that dimension for the whole group.
    for (size_t k = 0; k < G; ++k) col[k] = _mm512_loadu_ps(p[k] + i * PackedRows::kWidth);
    for (size_t v = 0; v < NX; ++v) {
      const __m512 x = _mm512_set1_ps(xs[v][i]);
      for (size_t k = 0; k < G; ++k) acc[v][k] = _mm512_fmadd_ps(x, col[k], acc[v][k]);
    }
  }
  for (size_t v = 0; v < NX; ++v) {
    for (size_t k = 0; k < G; ++k) {
      // A whole group is stored, padding lanes included.
      _mm512_storeu_ps(out + v * stride + (g + k) * PackedRows::kWidth, acc[v][k]);
    }
  }
}

template <size_t NX>
__attribute__((target("avx512f"))) void packed_512(const float* const* xs, const PackedRows& rows,
                                                   float* out) {
  const size_t groups = rows.groups();
  size_t g = 0;
  // Three groups share each broadcast of xs[v][i]. Any remaining groups go one at a time. For
  // example, with 7 groups, groups 0–2 and 3–5 run as blocks and group 6 runs alone.
  for (; g + 3 <= groups; g += 3) packed_groups_512<NX, 3>(xs, rows, g, out);
  for (; g < groups; ++g) packed_groups_512<NX, 1>(xs, rows, g, out);
}

template <size_t NX>
__attribute__((target("avx2,fma"))) void packed_256(const float* const* xs, const PackedRows& rows,
                                                    float* out) {
  const size_t dim = rows.dim();
  const size_t stride = rows.padded_count();
  for (size_t g = 0; g < rows.groups(); ++g) {
    const float* p = rows.group(g);
    // Each 16-row group is split into lo and hi halves of 8 lanes. Every lane sees the same bias
    // start and the same FMAs in dimension order as in the 512-bit path, so both paths give equal
    // results.
    __m256 lo[NX], hi[NX];
    for (size_t v = 0; v < NX; ++v) {
      lo[v] = _mm256_loadu_ps(rows.group_bias(g));
      hi[v] = _mm256_loadu_ps(rows.group_bias(g) + 8);
    }
    for (size_t i = 0; i < dim; ++i) {
      const __m256 a = _mm256_loadu_ps(p + i * PackedRows::kWidth);
      const __m256 b = _mm256_loadu_ps(p + i * PackedRows::kWidth + 8);
      for (size_t v = 0; v < NX; ++v) {
        const __m256 x = _mm256_set1_ps(xs[v][i]);
        lo[v] = _mm256_fmadd_ps(x, a, lo[v]);
        hi[v] = _mm256_fmadd_ps(x, b, hi[v]);
      }
    }
    for (size_t v = 0; v < NX; ++v) {
      _mm256_storeu_ps(out + v * stride + g * PackedRows::kWidth, lo[v]);
      _mm256_storeu_ps(out + v * stride + g * PackedRows::kWidth + 8, hi[v]);
    }
  }
}

template <size_t NX, bool Wide>
void packed(const float* const* xs, const PackedRows& rows, float* out) {
  if (Wide) {
    packed_512<NX>(xs, rows, out);
  } else {
    packed_256<NX>(xs, rows, out);
  }
}

template <bool Wide>
bool packed_block(const float* const* xs, size_t nx, const PackedRows& rows, float* out) {
  // With nx 0 nothing is written and the call reports success. With nx above 4 it returns false
  // and out is untouched, so callers pass blocks of at most 4 vectors.
  switch (nx) {
    case 0: break;
    case 1: packed<1, Wide>(xs, rows, out); break;
    case 2: packed<2, Wide>(xs, rows, out); break;
    case 3: packed<3, Wide>(xs, rows, out); break;
    case 4: packed<4, Wide>(xs, rows, out); break;
    default: return false;
  }
  return true;
}

}  // namespace

PackedRows::PackedRows(const float* rows, size_t count, size_t dim, const float* bias)
    : count_(count), dim_(dim), data_(groups() * dim * kWidth, 0.0f), bias_(padded_count(), 0.0f) {
  for (size_t r = 0; r < count; ++r) {
    // Row r goes to group r / kWidth, lane r % kWidth. For example, with dim 3, row 17 has its
    // base at 1*3*16 + 1 = 49, and its values land at 49, 65 and 81. Slots that no row fills stay
    // zero from the vector constructor.
    float* dst = data_.data() + (r / kWidth) * dim * kWidth + r % kWidth;
    const float* src = rows + r * dim;
    for (size_t i = 0; i < dim; ++i) dst[i * kWidth] = src[i];
    // When bias is null, every bias stays 0.
    if (bias) bias_[r] = bias[r];
  }
}

// A false return means no usable SIMD level was found, or nx > 4, and out was not written. The
// caller must then compute the products another way.
bool approx_dots_packed(const float* const* xs, size_t nx, const PackedRows& rows, float* out) {
  if (cpu_has_avx512()) return packed_block<true>(xs, nx, rows, out);
  if (cpu_has_avx2_fma()) return packed_block<false>(xs, nx, rows, out);
  return false;
}

bool approx_dots_packed_avx2(const float* const* xs, size_t nx, const PackedRows& rows,
                             float* out) {
  // This forces the 256-bit path even on a CPU that has AVX-512.
  return cpu_has_avx2_fma() && packed_block<false>(xs, nx, rows, out);
}

namespace {

__attribute__((target("avx512f"))) float max_512(const float* v, size_t n) {
  __m512 m = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  size_t i = 0;
  // max_ps returns its second operand when either is NaN: NaN is skipped.
  // (The masked form: GCC 12 warns about the unmasked one's undefined
  // pass-through operand.)
  for (; i + 16 <= n; i += 16) m = _mm512_mask_max_ps(m, 0xFFFF, _mm512_loadu_ps(v + i), m);
  float lanes[16];
  _mm512_storeu_ps(lanes, m);
  // Horizontal reduction of the 16 lanes. The tail's `>` is false for NaN, so NaN is skipped there
  // as well. With n = 0, or with every value NaN, the result is -infinity.
  float best = lanes[0];
  for (float x : lanes) best = x > best ? x : best;
  for (; i < n; ++i) best = v[i] > best ? v[i] : best;
  return best;
}

__attribute__((target("avx512f"))) size_t at_least_512(const float* v, size_t n, float t,
                                                       uint32_t* out) {
  const __m512 th = _mm512_set1_ps(t);
  size_t found = 0, i = 0;
  for (; i + 16 <= n; i += 16) {
    // _CMP_GE_OQ is false for NaN, so a NaN position is never reported. Clearing the lowest set
    // bit each round emits positions in ascending order, and out needs room for n entries.
    uint32_t mask = _mm512_cmp_ps_mask(_mm512_loadu_ps(v + i), th, _CMP_GE_OQ);
    while (mask) {
      out[found++] = static_cast<uint32_t>(i + std::countr_zero(mask));
      mask &= mask - 1;
    }
  }
  for (; i < n; ++i) {
    if (v[i] >= t) out[found++] = static_cast<uint32_t>(i);
  }
  return found;
}

}  // namespace

float max_of(const float* v, size_t n) {
  if (cpu_has_avx512()) return max_512(v, n);
  float best = -std::numeric_limits<float>::infinity();
  // The scalar fallback skips NaN the same way, because comparisons with NaN are false.
  for (size_t i = 0; i < n; ++i) best = v[i] > best ? v[i] : best;
  return best;
}

size_t positions_at_least(const float* v, size_t n, float threshold, uint32_t* out) {
  if (cpu_has_avx512()) return at_least_512(v, n, threshold, out);
  size_t found = 0;
  for (size_t i = 0; i < n; ++i) {
    // The write is branchless: i is stored at out[found] every time, and found advances only on a
    // match. Because found ≤ i, out needs room for n entries, the same as the AVX-512 worst case.
    out[found] = static_cast<uint32_t>(i);
    found += v[i] >= threshold;
  }
  return found;
}

}  // namespace tesk::engine
