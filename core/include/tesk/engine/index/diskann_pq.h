// Product quantization of a DiskANN index: vectors are cut into chunks, each
// chunk is replaced by the number of its nearest centroid (one byte), and a
// query compares with a node through a per-query table of chunk distances.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tesk::engine {

struct PqCodebook {
  // Per chunk, its centroids back to back (each of the chunk's length).
  std::vector<std::vector<float>> centroids;
  std::vector<uint32_t> counts;  // centroids per chunk, at most 256
  uint32_t dim = 0;
  uint32_t chunks = 0;
  uint32_t chunk_dim = 0;  // floor(dim / chunks)
  uint32_t last_dim = 0;   // dim - (chunks - 1) * chunk_dim

  // Per chunk, its centroids component by component (component t of every
  // centroid, then t + 1), when prepare_queries() made them: a query's
  // distance table then reads them in order.
  std::vector<std::vector<float>> by_component;

  // Length of chunk k: chunk_dim, the last chunk last_dim.
  uint32_t chunk_len(uint32_t k) const { return k + 1 == chunks ? last_dim : chunk_dim; }

  // Lays the centroids out by component for the distance tables of queries
  // (the same floats, read in another order).
  void prepare_queries();

  // Trains `requested` chunks (clamped to 1..max(dim, 1)) by k-means with up
  // to 256 centroids each, on every vector or, above 200000, a regular
  // sample. Chunks are trained in parallel on the global worker pool; the
  // result does not depend on the number of threads.
  static PqCodebook train(std::span<const std::span<const float>> vectors, uint32_t dim,
                          uint32_t requested);

  // One byte per chunk: the nearest centroid (squared Euclidean distance,
  // lower number on ties; 0 for a chunk without centroids).
  std::vector<uint8_t> encode(std::span<const float> v) const;
  // encode() of every vector (chunks in parallel on the worker pool).
  std::vector<std::vector<uint8_t>> encode_all(
      std::span<const std::span<const float>> vectors) const;

  // Per chunk, the distance of the query's part to every centroid: minus
  // the dot product for IP (2) and COSINE (3), else the squared Euclidean
  // distance, over the common length.
  std::vector<std::vector<float>> adc_table(std::span<const float> q, uint32_t metric) const;
};

// The largest finite 32-bit float: what a code without a centroid adds to a
// PQ distance.
inline constexpr float kPqMissing = 3.4028235e38f;

// A distance table laid out flat, 256 entries per chunk (codes without a
// centroid hold kPqMissing), so a node's PQ distance is one lookup per chunk.
class PqTable {
 public:
  PqTable(const PqCodebook& cb, std::span<const float> q, uint32_t metric);
  // Sum over chunks in chunk order; an empty row has distance 0.
  float distance(std::span<const uint8_t> code) const;
  // distance() of four rows at once: four independent sums, each in chunk
  // order, so each equals distance() of its row.
  void distance4(const std::span<const uint8_t> codes[4], float out[4]) const;

 private:
  std::vector<float> flat_;
  size_t chunks_ = 0;
};

}  // namespace tesk::engine
