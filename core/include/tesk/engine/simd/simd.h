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

// Rows laid out for products with several vectors at once: groups of
// kWidth rows, each group stored dimension by dimension (the kWidth values
// of one dimension side by side), the last group padded with zero rows.
// Each row may carry a bias that its products start from.
class PackedRows {
 public:
  static constexpr size_t kWidth = 16;

  PackedRows() = default;
  // `count` rows of `dim` floats stored back to back; `bias`, when given,
  // holds `count` values.
  PackedRows(const float* rows, size_t count, size_t dim, const float* bias = nullptr);

  size_t count() const { return count_; }
  size_t dim() const { return dim_; }
  size_t groups() const { return (count_ + kWidth - 1) / kWidth; }
  // Rows including the padding: the stride of approx_dots_packed's output.
  size_t padded_count() const { return groups() * kWidth; }
  const float* group(size_t g) const { return data_.data() + g * dim_ * kWidth; }
  const float* group_bias(size_t g) const { return bias_.data() + g * kWidth; }

 private:
  size_t count_ = 0;
  size_t dim_ = 0;
  std::vector<float> data_;
  std::vector<float> bias_;
};

// The most vectors approx_dots_packed takes in one call.
constexpr size_t kPackedBlock = 4;

// bias[r] + xs[v] . row r for each of the nx <= kPackedBlock vectors xs[v]
// (rows.dim() floats each) and every packed row, with fused multiply-adds:
// out[v * rows.padded_count() + r], padding rows included. Each result is
// within (dim + 1) * 2^-24 * (sum |x_i * row_i| + |bias|) of the exact
// value. False, with nothing written, when the processor cannot run them.
bool approx_dots_packed(const float* const* xs, size_t nx, const PackedRows& rows, float* out);
// The same on 256-bit registers only, whatever the processor offers (the
// form taken without AVX-512).
bool approx_dots_packed_avx2(const float* const* xs, size_t nx, const PackedRows& rows, float* out);

// The largest of v[0, n), n > 0, NaN ignored (-inf when all are NaN).
float max_of(const float* v, size_t n);
// The positions i < n with v[i] >= threshold, ascending, written to out
// (room for n); returns how many.
size_t positions_at_least(const float* v, size_t n, float threshold, uint32_t* out);

// Intersection of two strictly ascending lists, ascending.
std::vector<uint32_t> intersect_scalar(const uint32_t* a, size_t na, const uint32_t* b, size_t nb);
// Only to be called when cpu_has_avx2().
std::vector<uint32_t> intersect_avx2(const uint32_t* a, size_t na, const uint32_t* b, size_t nb);
std::vector<uint32_t> intersect(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);

}  // namespace tesk::engine
