#include "tesk/engine/simd/simd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <set>

using namespace tesk::engine;

namespace {

std::vector<float> random_floats(std::mt19937& rng, size_t n) {
  std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// The documented AVX2 summation order, written out lane by lane: one 8-lane
// accumulator fed four blocks per round then single blocks, reduced as
// ((l0+l4)+(l1+l5))+((l2+l6)+(l3+l7)), then the tail in element order.
float avx2_order(const std::vector<float>& a, const std::vector<float>& b, bool l2) {
  auto term = [&](size_t i) {
    if (l2) {
      float d = a[i] - b[i];
      return d * d;
    }
    return a[i] * b[i];
  };
  size_t n = a.size();
  float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (size_t l = 0; l < 8; ++l) lane[l] += term(i + l);
  }
  float sum = ((lane[0] + lane[4]) + (lane[1] + lane[5])) +
              ((lane[2] + lane[6]) + (lane[3] + lane[7]));
  for (; i < n; ++i) sum += term(i);
  return sum;
}

float index_order(const std::vector<float>& a, const std::vector<float>& b, bool l2) {
  float sum = -0.0f;
  for (size_t i = 0; i < a.size(); ++i) {
    float t = l2 ? (a[i] - b[i]) * (a[i] - b[i]) : a[i] * b[i];
    sum += t;
  }
  return sum;
}

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

}  // namespace

// Both forms are pinned bit for bit to their stated summation order, over
// every length up to 257 so that each path (32-blocks, 8-blocks, tail) and
// each boundary between them is hit.
TEST(Simd, KernelsFollowTheirSummationOrderOverAllLengths) {
  std::mt19937 rng(7);
  for (size_t n = 0; n <= 257; ++n) {
    auto a = random_floats(rng, n);
    auto b = random_floats(rng, n);
    SCOPED_TRACE(n);
    EXPECT_EQ(bits(dot_scalar(a.data(), b.data(), n)), bits(index_order(a, b, false)));
    EXPECT_EQ(bits(l2sq_scalar(a.data(), b.data(), n)), bits(index_order(a, b, true)));
    if (!cpu_has_avx2()) continue;
    float d = dot_avx2(a.data(), b.data(), n);
    float l = l2sq_avx2(a.data(), b.data(), n);
    EXPECT_EQ(bits(d), bits(avx2_order(a, b, false)));
    EXPECT_EQ(bits(l), bits(avx2_order(a, b, true)));
    // The two forms agree up to rounding.
    float tol = 1e-4f * (1.0f + static_cast<float>(n));
    EXPECT_NEAR(d, dot_scalar(a.data(), b.data(), n), tol);
    EXPECT_NEAR(l, l2sq_scalar(a.data(), b.data(), n), tol);
  }
}

TEST(Simd, FourAtOnceEqualsOneAtATime) {
  std::mt19937 rng(5);
  for (size_t n = 0; n <= 257; ++n) {
    std::vector<float> a = random_floats(rng, n);
    std::vector<std::vector<float>> b;
    for (int k = 0; k < 4; ++k) b.push_back(random_floats(rng, n));
    const float* rows[4] = {b[0].data(), b[1].data(), b[2].data(), b[3].data()};
    float d[4], l[4];
    dot4(a.data(), rows, n, d);
    l2sq4(a.data(), rows, n, l);
    for (int k = 0; k < 4; ++k) {
      ASSERT_EQ(std::bit_cast<uint32_t>(d[k]), std::bit_cast<uint32_t>(dot(a.data(), rows[k], n)))
          << n;
      ASSERT_EQ(std::bit_cast<uint32_t>(l[k]), std::bit_cast<uint32_t>(l2sq(a.data(), rows[k], n)))
          << n;
    }
    if (cpu_has_avx2()) {
      dot4_avx2(a.data(), rows, n, d);
      l2sq4_avx2(a.data(), rows, n, l);
      for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(std::bit_cast<uint32_t>(d[k]), std::bit_cast<uint32_t>(dot_avx2(a.data(), rows[k], n)));
        ASSERT_EQ(std::bit_cast<uint32_t>(l[k]), std::bit_cast<uint32_t>(l2sq_avx2(a.data(), rows[k], n)));
      }
    }
  }
}

TEST(Simd, DispatchUsesTheCachedChoice) {
  std::mt19937 rng(3);
  auto a = random_floats(rng, 100);
  auto b = random_floats(rng, 100);
  float want = cpu_has_avx2() ? dot_avx2(a.data(), b.data(), 100)
                              : dot_scalar(a.data(), b.data(), 100);
  EXPECT_EQ(bits(dot(a.data(), b.data(), 100)), bits(want));
  EXPECT_EQ(cpu_has_avx2(), cpu_has_avx2());
}

TEST(Simd, NoFusedMultiplyAdd) {
  // x = 1 + 2^-23: x*x = 1 + 2^-22 + 2^-46 rounds to 1 + 2^-22, so
  // -1 + x*x is exactly 2^-22 with a separate multiply and 2^-22 + 2^-46
  // with a fused multiply-add.
  float x = 1.0f + 0x1p-23f;
  std::vector<float> a = {-1.0f, x};
  std::vector<float> b = {1.0f, x};
  EXPECT_EQ(dot_scalar(a.data(), b.data(), 2), 0x1p-22f);
  if (cpu_has_avx2()) {
    // Lane 0 of the accumulator takes -1 from the first block and x*x from
    // the second, in the 32-element loop and in the 8-element loop.
    for (size_t n : {40u, 16u}) {
      std::vector<float> a8(n, 0.0f), b8(n, 0.0f);
      a8[0] = -1.0f, b8[0] = 1.0f, a8[8] = x, b8[8] = x;
      EXPECT_EQ(dot_avx2(a8.data(), b8.data(), n), 0x1p-22f) << n;
    }
  }
}

TEST(Simd, IntersectionMatchesSetIntersection) {
  auto check = [](const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    std::vector<uint32_t> want;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
    EXPECT_EQ(intersect_scalar(a.data(), a.size(), b.data(), b.size()), want);
    EXPECT_EQ(intersect_scalar(b.data(), b.size(), a.data(), a.size()), want);
    if (cpu_has_avx2()) {
      EXPECT_EQ(intersect_avx2(a.data(), a.size(), b.data(), b.size()), want);
      EXPECT_EQ(intersect_avx2(b.data(), b.size(), a.data(), a.size()), want);
    }
    EXPECT_EQ(intersect(a, b), want);
  };

  std::vector<uint32_t> odd, from3;
  for (uint32_t v = 1; v <= 41; v += 2) odd.push_back(v);
  for (uint32_t v = 3; v <= 40; ++v) from3.push_back(v);
  check(odd, from3);
  check({}, {1, 2, 3});
  check({}, {});
  // Values above 2^31 compare as unsigned.
  check({1, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}, {0x80000000u, 0xFFFFFFFFu});

  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::uniform_int_distribution<uint32_t> len(0, 80);
    std::uniform_int_distribution<uint32_t> val(0, round % 2 ? 100 : 100000);
    auto make = [&] {
      std::set<uint32_t> s;
      size_t n = len(rng);
      while (s.size() < n) s.insert(val(rng));
      return std::vector<uint32_t>(s.begin(), s.end());
    };
    check(make(), make());
  }
}

// Estimated dot products stay within their stated error bound of the exact
// value, on both register widths, with and without a bias, for every block
// size and for row counts around the packing width (padding rows read as
// zero).
TEST(Simd, PackedEstimatesStayWithinTheirBound) {
  std::mt19937 rng(11);
  for (size_t dim : {1u, 7u, 8u, 33u, 128u}) {
    for (size_t count : {1u, 15u, 16u, 17u, 48u, 50u}) {
      std::vector<float> rows = random_floats(rng, count * dim);
      const PackedRows packed(rows.data(), count, dim);
      ASSERT_EQ(packed.padded_count() % PackedRows::kWidth, 0u);
      for (size_t nx = 1; nx <= kPackedBlock; ++nx) {
        std::vector<std::vector<float>> xs;
        std::vector<const float*> ptrs;
        for (size_t v = 0; v < nx; ++v) xs.push_back(random_floats(rng, dim));
        for (const auto& x : xs) ptrs.push_back(x.data());
        std::vector<float> bias = random_floats(rng, count);
        const PackedRows biased(rows.data(), count, dim, bias.data());
        for (int form = 0; form < 4; ++form) {
          const bool with_bias = form & 1;
          std::vector<float> out(nx * packed.padded_count(), -1.0f);
          auto run = form < 2 ? approx_dots_packed : approx_dots_packed_avx2;
          if (!run(ptrs.data(), nx, with_bias ? biased : packed, out.data())) GTEST_SKIP();
          for (size_t v = 0; v < nx; ++v) {
            for (size_t r = 0; r < packed.padded_count(); ++r) {
              double exact = 0, magnitude = 0;
              if (r < count && with_bias) {
                exact = bias[r];
                magnitude = std::abs(bias[r]);
              }
              if (r < count) {
                for (size_t i = 0; i < dim; ++i) {
                  double t = static_cast<double>(xs[v][i]) * rows[r * dim + i];
                  exact += t;
                  magnitude += std::abs(t);
                }
              }
              const double bound = static_cast<double>(dim + 1) * 0x1p-24 * magnitude;
              ASSERT_LE(std::abs(out[v * packed.padded_count() + r] - exact), bound)
                  << "dim " << dim << " count " << count << " nx " << nx << " row " << r << " form "
                  << form;
            }
          }
        }
      }
    }
  }
}
