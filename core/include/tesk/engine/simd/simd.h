// Vector kernels: dot product and squared distance over 32-bit floats, and the
// intersection of ascending lists of 32-bit integers.
//
// Each kernel has an AVX2 form (compiled on its own with AVX2 enabled) and a
// scalar twin; the dispatching entry points pick one per call from a CPU test
// that runs once per process. The two forms sum in different orders and may
// differ in the last bits; each form is deterministic on its own. No exact form
// uses fused multiply-adds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tesk::engine {

// True when the processor (and the OS) support AVX2; tested once, then cached.
bool cpu_has_avx2();

// Over the first n elements of both inputs. l2sq returns the positive
// squared Euclidean distance.
float dot_scalar(const float* a, const float* b, size_t n);
float l2sq_scalar(const float* a, const float* b, size_t n);
// Only to be called when cpu_has_avx2().
float dot_avx2(const float* a, const float* b, size_t n);
float l2sq_avx2(const float* a, const float* b, size_t n);

float dot(const float* a, const float* b, size_t n);
float l2sq(const float* a, const float* b, size_t n);

// dot / l2sq of `a` against four vectors: out[k] equals dot(a, b[k], n)
// (resp. l2sq) bit for bit; the AVX2 form interleaves the four sums.
void dot4_avx2(const float* a, const float* const* b, size_t n, float* out);
void l2sq4_avx2(const float* a, const float* const* b, size_t n, float* out);
void dot4(const float* a, const float* const* b, size_t n, float* out);
void l2sq4(const float* a, const float* const* b, size_t n, float* out);

// Dot products of x with `count` rows of `dim` floats stored back to back,
// with fused multiply-adds in any order: fast, but not equal to dot() in the
// last bits, so only for estimates that carry an error bound (each result is
// within dim * 2^-24 * sum |x_i * row_i| of the exact product, below
// dim * 2^-23 * |x| * |row|). False, with nothing written, when the
// processor cannot run them.
bool approx_dots(const float* x, const float* rows, size_t count, size_t dim, float* out);

// Intersection of two strictly ascending lists, ascending.
std::vector<uint32_t> intersect_scalar(const uint32_t* a, size_t na, const uint32_t* b, size_t nb);
// Only to be called when cpu_has_avx2().
std::vector<uint32_t> intersect_avx2(const uint32_t* a, size_t na, const uint32_t* b, size_t nb);
std::vector<uint32_t> intersect(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);

}  // namespace tesk::engine
