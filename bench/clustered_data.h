// Clustered vectors for the build harnesses: a Gaussian mixture of 100
// centres (each coordinate spread * N(0, 1) + offset) with unit Gaussian
// noise around them, row-major n x dim, from a fixed seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

inline std::vector<float> clustered(size_t n, size_t dim, uint32_t seed, float spread, float offset) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> centres(100 * dim);
  for (float& x : centres) x = spread * g(rng) + offset;
  std::vector<float> data(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const float* c = &centres[(rng() % 100) * dim];
    for (size_t k = 0; k < dim; ++k) data[i * dim + k] = c[k] + g(rng);
  }
  return data;
}
