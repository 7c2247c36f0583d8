// IVF clustering: coarse centroids by k-means and the posting lists that
// assign documents to them.
//
// Every distance here is the squared Euclidean distance over the common
// prefix of the two vectors, whatever the column's metric: the clusters only
// partition space, scoring happens later with the real metric.
//
// The inputs are plain (id, floats) views in storage order, so the clustering
// does not depend on how documents are stored; the builder plug-in
// (ivf_builder.h) collects them from a collection.
//
// Same input, same output, bit for bit: the rounds may run their assignment
// and centroid sums on the global worker pool, but every sum is added in
// member order whatever thread computes it, so the result never depends on
// the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tesk/error.h"

namespace tesk::engine {

// Rows of 32-bit floats of possibly different lengths, stored back to back.
// Centroids normally share one length, but a column without a fixed
// dimension can hold vectors of several lengths and the clustering keeps
// each centroid at the length of the vector it was seeded from.
class FloatRows {
 public:
  FloatRows() = default;

  size_t size() const { return offsets_.size() - 1; }
  bool empty() const { return size() == 0; }
  std::span<const float> row(size_t i) const {
    return {data_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]};
  }
  std::span<float> mutable_row(size_t i) {
    return {data_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]};
  }
  void push_back(std::span<const float> v) {
    data_.insert(data_.end(), v.begin(), v.end());
    offsets_.push_back(data_.size());
  }
  void reserve(size_t rows, size_t floats) {
    offsets_.reserve(rows + 1);
    data_.reserve(floats);
  }
  // The length shared by every row; SIZE_MAX when lengths differ, 0 without
  // rows.
  size_t common_length() const;
  std::vector<std::vector<float>> to_vectors() const;
  static FloatRows from_vectors(const std::vector<std::vector<float>>& rows);

  bool operator==(const FloatRows&) const = default;

 private:
  std::vector<float> data_;
  std::vector<size_t> offsets_{0};
};

// One training or posting input: a document id and its decoded vector, both
// borrowed from the caller for the duration of the call.
struct IvfVectorRef {
  std::string_view id;
  std::span<const float> values;
};

// Where the independent per-vector work of a build runs. Results are
// identical either way; OneThread exists for callers that must not touch the
// pool and for tests that prove the identity.
enum class IvfThreads { Pool, OneThread };

// Squared distance over the common prefix (the dispatching kernel).
float ivf_distance(std::span<const float> a, std::span<const float> b);

// Farthest-point seeding: copies of up to k vectors, starting with vector 0;
// each next seed is the vector farthest from its nearest chosen seed (NaN
// distances are ignored by the minimum; the earliest vector wins ties).
FloatRows choose_diverse_dense_seeds(const std::vector<std::span<const float>>& vectors, size_t k,
                                     IvfThreads threads = IvfThreads::Pool);

// Position of the nearest centroid; the first of equals wins, and 0 with
// fewer than two centroids.
size_t nearest_centroid_idx(std::span<const float> v, const FloatRows& centroids);

// One centroid update: centroid i becomes the mean of the vectors listed in
// clusters[i] (positions into `vectors`, summed in list order in 32-bit
// floats, then each element divided by the member count); an empty cluster
// keeps its previous centroid. A member of another length than its centroid
// contributes its common prefix and still counts as a member.
FloatRows recompute_centroids(const std::vector<std::vector<uint32_t>>& clusters,
                              const std::vector<std::span<const float>>& vectors,
                              const FloatRows& previous, IvfThreads threads = IvfThreads::Pool);

// Cluster of every vector (its nearest centroid), in input order.
std::vector<uint32_t> assign_to_centroids(const std::vector<std::span<const float>>& vectors,
                                          const FloatRows& centroids,
                                          IvfThreads threads = IvfThreads::Pool);

// Members of each cluster in input order.
std::vector<std::vector<uint32_t>> clusters_of(const std::vector<uint32_t>& assignment,
                                               size_t cluster_count);

// k-means from the seeds: `rounds` rounds of assignment then update, no
// convergence test.
FloatRows run_kmeans_rounds(const std::vector<std::span<const float>>& vectors, FloatRows centroids,
                            uint64_t rounds, IvfThreads threads = IvfThreads::Pool);

// min(count, n_list) centroids trained on every vector (any dense encoding,
// decoded by the caller), 3 rounds when n_iters is 0. InvalidArgument "ivf
// n_list must be > 0" for n_list 0, "no dense vectors found for field: {}"
// without training vectors.
Result<FloatRows> build_ivf_coarse_centroids(const std::vector<IvfVectorRef>& training,
                                             const std::string& column, uint64_t n_list,
                                             uint64_t n_iters,
                                             IvfThreads threads = IvfThreads::Pool);

// List i holds, in input order, the ids of the vectors whose nearest centroid
// is i. The caller passes the documents whose column vector is stored as
// plain 32-bit floats; vectors of another length than the first centroid are
// left out. InvalidArgument "ivf centroids must not be empty" without
// centroids.
Result<std::vector<std::vector<std::string>>> build_ivf_postings(
    const std::vector<IvfVectorRef>& dense_docs, const FloatRows& centroids,
    IvfThreads threads = IvfThreads::Pool);

}  // namespace tesk::engine
