// An opened DiskANN index file: header values, the PQ codebook and every
// node's code row in memory, the ids, and a read-only memory map of the file
// through which node records are read when a node is expanded.
//
// Immutable after open and shared by reference: any number of searches run
// on it at once, each with its own candidate list and distance table.
//
// Every offset taken from the file is checked against the mapped length
// before it is used, so a damaged file yields empty rows, zero components
// and empty ids (or an open error), never a read outside the map.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tesk/engine/index/diskann_format.h"
#include "tesk/engine/index/diskann_pq.h"
#include "tesk/error.h"

namespace tesk::engine {

class DiskAnnIndex {
 public:
  ~DiskAnnIndex();
  DiskAnnIndex(const DiskAnnIndex&) = delete;
  DiskAnnIndex& operator=(const DiskAnnIndex&) = delete;

  // Errors (kind Internal, the path in the quoted form): "diskann open {}:
  // {}", "diskann mmap {}: {}", "diskann bad header in {}" (short file,
  // wrong magic or checksum, or a node count the file cannot hold), "diskann
  // pivot section out of range", "diskann pivot parse failed".
  static Result<std::shared_ptr<const DiskAnnIndex>> open(const std::string& path);

  struct Hit {
    uint32_t node;
    float distance;  // Euclidean for L2-like metrics, minus the dot product for IP/COSINE
  };
  struct SearchResult {
    std::vector<Hit> hits;
    uint64_t visited = 0;
  };
  // Beam search from the entry node guided by PQ distances, ranked by the
  // full-precision distances of the expanded nodes; at most k hits, nearest
  // first. beam_width 0 counts as 1. `seeds` (node numbers; out-of-range ones
  // are skipped) join the entry node in the candidate list before the first
  // expansion: the graph links each node to its nearest ones only, so on
  // clustered data it falls apart into one component per cluster, and the
  // seeds — spread over the whole collection by the build — give the search
  // a start in each.
  SearchResult search_raw(std::span<const float> query, uint64_t k, uint64_t list_size,
                          uint64_t beam_width, std::span<const uint32_t> seeds = {}) const;

  const DiskAnnHeader& header() const { return h_; }
  uint32_t metric() const { return h_.metric; }
  uint32_t dim() const { return h_.dim; }
  size_t node_count() const { return ids_.size(); }
  const std::string& id(uint32_t node) const { return ids_[node]; }
  // The node filed last under the id, or UINT32_MAX when the file has none.
  uint32_t node_of(std::string_view id) const;
  // The node's stored vector, zero-filled where the record is cut short.
  void record_vector(uint32_t node, std::vector<float>& out) const;
  // Bytes held in memory besides the map: code rows and ids.
  size_t resident_bytes() const;

 private:
  DiskAnnIndex() = default;
  // The node's record bytes inside the map (cut at its end).
  std::span<const uint8_t> record(uint32_t node) const;
  std::span<const uint8_t> code_row(uint32_t node) const;

  DiskAnnHeader h_;
  PqCodebook codebook_;
  // The rows that lie inside the file, back to back: rows are contiguous
  // from the codes offset, so they are a prefix of the nodes.
  std::vector<uint8_t> codes_;
  size_t code_rows_ = 0;
  std::vector<std::string> ids_;
  std::unordered_map<std::string_view, uint32_t> by_id_;
  const uint8_t* map_ = nullptr;
  size_t map_len_ = 0;
  uint64_t nodes_per_sector_ = 1;
};

}  // namespace tesk::engine
