#include "tesk/engine/index/diskann_pq.h"

#include <algorithm>

#include "tesk/thread_pool.h"

namespace tesk::engine {

namespace {

constexpr size_t kMaxSamples = 200000;
constexpr size_t kMaxCentroids = 256;
constexpr int kIterations = 12;

float l2sq_plain(const float* a, const float* b, size_t n) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

// The index of the nearest centroid; the lower number wins ties.
uint32_t nearest(const float* x, const std::vector<float>& cents, size_t k, size_t len) {
  uint32_t best = 0;
  float best_d = 0.0f;
  for (size_t c = 0; c < k; ++c) {
    float d = l2sq_plain(x, cents.data() + c * len, len);
    if (c == 0 || d < best_d) {
      best = static_cast<uint32_t>(c);
      best_d = d;
    }
  }
  return best;
}

// Distances of one sample to every centroid, with the centroids stored
// component-major (ct[t * k + c]) so the loop over centroids vectorises; each
// distance is still summed over the components in order, as l2sq_plain does.
void distances_to_all(const float* x, const std::vector<float>& ct, size_t k, size_t len,
                      float* out) {
  std::fill(out, out + k, 0.0f);
  for (size_t t = 0; t < len; ++t) {
    const float xt = x[t];
    const float* row = ct.data() + t * k;
    for (size_t c = 0; c < k; ++c) {
      float d = xt - row[c];
      out[c] += d * d;
    }
  }
}

// The first index of the smallest value (distances of finite vectors are
// never NaN). Four independent running minima keep the comparisons from
// waiting on each other; each keeps its first minimum, and the overall
// first one is the smallest value with the lowest index.
uint32_t first_min(const float* d, size_t k) {
  float bv[4] = {0, 0, 0, 0};
  uint32_t bi[4] = {0, 0, 0, 0};
  const size_t lanes = std::min<size_t>(4, k);
  for (size_t l = 0; l < lanes; ++l) {
    bv[l] = d[l];
    bi[l] = static_cast<uint32_t>(l);
  }
  size_t c = lanes;
  for (; c + 4 <= k; c += 4) {
    for (size_t l = 0; l < 4; ++l) {
      const float v = d[c + l];
      const bool lt = v < bv[l];
      bv[l] = lt ? v : bv[l];
      bi[l] = lt ? static_cast<uint32_t>(c + l) : bi[l];
    }
  }
  for (; c < k; ++c) {
    const size_t l = c % 4;
    if (d[c] < bv[l]) {
      bv[l] = d[c];
      bi[l] = static_cast<uint32_t>(c);
    }
  }
  uint32_t best = bi[0];
  float best_v = bv[0];
  for (size_t l = 1; l < lanes; ++l) {
    if (bv[l] < best_v || (bv[l] == best_v && bi[l] < best)) {
      best_v = bv[l];
      best = bi[l];
    }
  }
  return best;
}

// k-means of one chunk over `data` (m rows of `len` floats, back to back):
// farthest-point seeding (the later sample wins ties), then 12 Lloyd steps.
std::vector<float> train_chunk(const std::vector<float>& data, size_t m, size_t len) {
  const size_t k = std::min(m, kMaxCentroids);
  std::vector<float> cents;
  if (k == 0) return cents;
  cents.reserve(k * len);
  cents.insert(cents.end(), data.begin(), data.begin() + len);
  std::vector<float> near(m);
  // The farthest sample is tracked while the distances are updated.
  size_t pick = 0;
  for (size_t i = 0; i < m; ++i) {
    near[i] = l2sq_plain(data.data() + i * len, cents.data(), len);
    if (near[i] >= near[pick]) pick = i;
  }
  for (size_t chosen = 1; chosen < k; ++chosen) {
    cents.insert(cents.end(), data.begin() + pick * len, data.begin() + (pick + 1) * len);
    const float* c = cents.data() + chosen * len;
    pick = 0;
    for (size_t i = 0; i < m; ++i) {
      float d = l2sq_plain(data.data() + i * len, c, len);
      if (d < near[i]) near[i] = d;
      if (near[i] >= near[pick]) pick = i;
    }
  }
  std::vector<uint32_t> assign(m);
  std::vector<float> sums(k * len);
  std::vector<uint32_t> sizes(k);
  std::vector<float> ct(k * len);
  std::vector<float> dist(k);
  for (int it = 0; it < kIterations; ++it) {
    for (size_t c = 0; c < k; ++c) {
      for (size_t t = 0; t < len; ++t) ct[t * k + c] = cents[c * len + t];
    }
    for (size_t i = 0; i < m; ++i) {
      distances_to_all(data.data() + i * len, ct, k, len, dist.data());
      assign[i] = first_min(dist.data(), k);
    }
    std::fill(sums.begin(), sums.end(), 0.0f);
    std::fill(sizes.begin(), sizes.end(), 0u);
    for (size_t i = 0; i < m; ++i) {
      float* s = sums.data() + assign[i] * len;
      const float* x = data.data() + i * len;
      for (size_t t = 0; t < len; ++t) s[t] += x[t];
      ++sizes[assign[i]];
    }
    for (size_t c = 0; c < k; ++c) {
      if (sizes[c] == 0) continue;
      float cnt = static_cast<float>(sizes[c]);
      for (size_t t = 0; t < len; ++t) cents[c * len + t] = sums[c * len + t] / cnt;
    }
  }
  return cents;
}

}  // namespace

PqCodebook PqCodebook::train(std::span<const std::span<const float>> vectors, uint32_t dim,
                             uint32_t requested) {
  PqCodebook cb;
  cb.dim = dim;
  cb.chunks = std::clamp<uint32_t>(requested, 1, std::max<uint32_t>(dim, 1));
  cb.chunk_dim = dim / cb.chunks;
  cb.last_dim = dim - (cb.chunks - 1) * cb.chunk_dim;

  std::vector<size_t> samples;
  const size_t n = vectors.size();
  const size_t step = n > kMaxSamples ? n / kMaxSamples : 1;
  for (size_t i = 0; i < n; i += step) samples.push_back(i);

  cb.centroids.resize(cb.chunks);
  cb.counts.assign(cb.chunks, 0);
  auto task = [&](size_t k) {
    const size_t off = static_cast<size_t>(k) * cb.chunk_dim;
    const size_t len = cb.chunk_len(static_cast<uint32_t>(k));
    std::vector<float> data;
    data.reserve(samples.size() * len);
    for (size_t s : samples) {
      std::span<const float> v = vectors[s];
      for (size_t t = 0; t < len; ++t) data.push_back(off + t < v.size() ? v[off + t] : 0.0f);
    }
    cb.centroids[k] = train_chunk(data, samples.size(), len);
    cb.counts[k] = static_cast<uint32_t>(std::min(samples.size(), kMaxCentroids));
  };
  if (cb.chunks == 1) {
    task(0);
  } else {
    global_pool().parallel_for(cb.chunks, task);
  }
  return cb;
}

std::vector<std::vector<uint8_t>> PqCodebook::encode_all(
    std::span<const std::span<const float>> vectors) const {
  std::vector<std::vector<uint8_t>> codes(vectors.size(), std::vector<uint8_t>(chunks, 0));
  auto task = [&](size_t k) {
    const size_t count = counts[k];
    if (count == 0) return;
    const size_t off = k * chunk_dim;
    const size_t len = chunk_len(static_cast<uint32_t>(k));
    std::vector<float> ct(count * len), dist(count), part(len);
    for (size_t c = 0; c < count; ++c) {
      for (size_t t = 0; t < len; ++t) ct[t * count + c] = centroids[k][c * len + t];
    }
    for (size_t i = 0; i < vectors.size(); ++i) {
      std::span<const float> v = vectors[i];
      for (size_t t = 0; t < len; ++t) part[t] = off + t < v.size() ? v[off + t] : 0.0f;
      distances_to_all(part.data(), ct, count, len, dist.data());
      codes[i][k] = static_cast<uint8_t>(first_min(dist.data(), count));
    }
  };
  if (chunks == 1) {
    task(0);
  } else {
    global_pool().parallel_for(chunks, task);
  }
  return codes;
}

std::vector<uint8_t> PqCodebook::encode(std::span<const float> v) const {
  std::vector<uint8_t> code(chunks, 0);
  std::vector<float> part;
  for (uint32_t k = 0; k < chunks; ++k) {
    if (counts[k] == 0) continue;
    const size_t off = static_cast<size_t>(k) * chunk_dim;
    const size_t len = chunk_len(k);
    part.assign(len, 0.0f);
    for (size_t t = 0; t < len && off + t < v.size(); ++t) part[t] = v[off + t];
    code[k] = static_cast<uint8_t>(nearest(part.data(), centroids[k], counts[k], len));
  }
  return code;
}

namespace {

// The distances of the query's part of chunk k to its first `count`
// centroids.
void chunk_distances(const PqCodebook& cb, uint32_t k, std::span<const float> q, bool ip,
                     size_t count, float* out) {
  const size_t off = static_cast<size_t>(k) * cb.chunk_dim;
  const size_t len = cb.chunk_len(k);
  // The query's part, cut at its end (a chunk past the end is empty).
  const size_t have = off < q.size() ? std::min(len, q.size() - off) : 0;
  const float* qp = q.data() + (have ? off : 0);
  const float* cp = cb.centroids[k].data();
  // Component by component over all centroids at once (the loop over
  // centroids vectorises); each centroid's sum still runs over its
  // components in order, as l2sq_plain sums them (and a plain dot product).
  std::fill(out, out + count, 0.0f);
  if (k < cb.by_component.size() && cb.by_component[k].size() == cb.centroids[k].size()) {
    // The same sums, the centroids' components read in order.
    const float* ct = cb.by_component[k].data();
    const size_t stride = cb.centroids[k].size() / std::max<size_t>(len, 1);
    for (size_t t = 0; t < have; ++t) {
      const float qt = qp[t];
      const float* col = ct + t * stride;
      if (ip) {
        for (size_t c = 0; c < count; ++c) out[c] += qt * col[c];
      } else {
        for (size_t c = 0; c < count; ++c) {
          const float d = qt - col[c];
          out[c] += d * d;
        }
      }
    }
    if (ip) {
      for (size_t c = 0; c < count; ++c) out[c] = -out[c];
    }
    return;
  }
  for (size_t t = 0; t < have; ++t) {
    const float qt = qp[t];
    if (ip) {
      for (size_t c = 0; c < count; ++c) out[c] += qt * cp[c * len + t];
    } else {
      for (size_t c = 0; c < count; ++c) {
        const float d = qt - cp[c * len + t];
        out[c] += d * d;
      }
    }
  }
  if (ip) {
    for (size_t c = 0; c < count; ++c) out[c] = -out[c];
  }
}

bool ip_metric(uint32_t metric) { return metric == 2 || metric == 3; }

}  // namespace

std::vector<std::vector<float>> PqCodebook::adc_table(std::span<const float> q,
                                                      uint32_t metric) const {
  std::vector<std::vector<float>> table(chunks);
  for (uint32_t k = 0; k < chunks; ++k) {
    table[k].resize(counts[k]);
    chunk_distances(*this, k, q, ip_metric(metric), counts[k], table[k].data());
  }
  return table;
}

void PqCodebook::prepare_queries() {
  by_component.assign(chunks, {});
  for (uint32_t k = 0; k < chunks && k < centroids.size(); ++k) {
    const size_t len = chunk_len(k);
    if (len == 0) continue;
    const std::vector<float>& c = centroids[k];
    const size_t count = c.size() / len;
    if (count * len != c.size()) continue;
    std::vector<float>& t = by_component[k];
    t.resize(c.size());
    for (size_t i = 0; i < count; ++i) {
      for (size_t j = 0; j < len; ++j) t[j * count + i] = c[i * len + j];
    }
  }
}

PqTable::PqTable(const PqCodebook& cb, std::span<const float> q, uint32_t metric)
    : flat_(static_cast<size_t>(cb.chunks) * 256, kPqMissing), chunks_(cb.chunks) {
  // Codes are bytes: centroids past the 256th can never be looked up.
  for (uint32_t k = 0; k < cb.chunks; ++k) {
    chunk_distances(cb, k, q, ip_metric(metric), std::min<size_t>(cb.counts[k], 256),
                    flat_.data() + static_cast<size_t>(k) * 256);
  }
}

float PqTable::distance(std::span<const uint8_t> code) const {
  float s = 0.0f;
  const size_t n = std::min(code.size(), chunks_);
  for (size_t k = 0; k < n; ++k) s += flat_[k * 256 + code[k]];
  return s;
}

void PqTable::distance4(const std::span<const uint8_t> codes[4], float out[4]) const {
  const size_t n = std::min({codes[0].size(), codes[1].size(), codes[2].size(),
                             codes[3].size(), chunks_});
  float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
  const float* t = flat_.data();
  const uint8_t* c0 = codes[0].data();
  const uint8_t* c1 = codes[1].data();
  const uint8_t* c2 = codes[2].data();
  const uint8_t* c3 = codes[3].data();
  for (size_t k = 0; k < n; ++k, t += 256) {
    s0 += t[c0[k]];
    s1 += t[c1[k]];
    s2 += t[c2[k]];
    s3 += t[c3[k]];
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
  // A shorter row stops earlier: its remaining chunks, in order.
  for (int r = 0; r < 4; ++r) {
    const size_t len = std::min(codes[r].size(), chunks_);
    const float* tr = flat_.data() + n * 256;
    for (size_t k = n; k < len; ++k, tr += 256) out[r] += tr[codes[r][k]];
  }
}

}  // namespace tesk::engine
