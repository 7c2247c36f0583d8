// The DiskANN index file: a 4096-byte header with a CRC-32, the PQ pivots,
// the PQ codes, the node records packed in 4096-byte sectors, and the ids.
// All integers little-endian, floats IEEE 32-bit little-endian; sections
// follow each other without gaps.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tesk/engine/index/diskann_pq.h"
#include "tesk/error.h"

namespace tesk::engine {

inline constexpr size_t kDiskAnnSector = 4096;
inline constexpr size_t kDiskAnnHeaderSize = 4096;
// Centroid counts the header has room for (0x086 up to 0xFF9).
inline constexpr uint32_t kDiskAnnMaxChunks = 989;

struct DiskAnnHeader {
  uint32_t version = 1;
  uint32_t metric = 0;
  uint32_t dim = 0;
  uint32_t node_count = 0;
  uint32_t max_degree = 0;
  uint32_t vector_bytes = 0;
  uint32_t record_size = 0;
  uint32_t nodes_per_sector = 0;
  uint32_t sectors_per_node = 0;
  uint32_t entry_node = 0;
  uint32_t chunks = 0;
  uint32_t max_centroids = 0;
  uint64_t pivots_offset = 0;
  uint64_t pivots_len = 0;
  uint64_t codes_offset = 0;
  uint64_t codes_len = 0;
  uint64_t node_offset = 0;
  uint64_t node_len = 0;
  uint64_t ids_offset = 0;
  uint64_t ids_len = 0;
  uint32_t chunk_dim = 0;
  uint32_t last_dim = 0;
  // The stored counts: min(chunks, 989) of them.
  std::vector<uint32_t> counts;

  std::array<uint8_t, kDiskAnnHeaderSize> to_bytes() const;
  // Nothing when fewer than 4096 bytes, a wrong magic or a checksum that does
  // not match. The version is not checked.
  static std::optional<DiskAnnHeader> from_bytes(std::span<const uint8_t> bytes);
};

// Record geometry: record size, nodes per sector, sectors per node.
struct DiskAnnGeometry {
  uint64_t record_size;
  uint64_t nodes_per_sector;
  uint64_t sectors_per_node;
};
DiskAnnGeometry diskann_geometry(uint64_t dim, uint64_t max_degree);

// Every centroid of chunk 0, then of chunk 1, ..., as floats.
std::string serialize_pivots(const PqCodebook& cb);
// Reads counts[k] x (chunk length) floats per chunk; nothing when fewer
// counts than chunks are given, more than 989 chunks are declared, or the
// bytes run out. Left-over bytes are ignored.
std::optional<std::vector<std::vector<float>>> parse_pivots(std::span<const uint8_t> bytes,
                                                            uint32_t chunks, uint32_t chunk_dim,
                                                            uint32_t last_dim,
                                                            std::span<const uint32_t> counts);

// What write_diskann_file stores, per node in node order.
struct DiskAnnFileInput {
  uint32_t dim = 0;
  uint32_t max_degree = 0;
  uint32_t metric = 0;
  uint32_t entry_node = 0;
  const PqCodebook* codebook = nullptr;
  std::span<const std::vector<uint8_t>> codes;
  std::span<const std::span<const float>> vectors;  // a record holds the first dim floats
  std::span<const std::vector<uint32_t>> neighbours;  // at most max_degree are written
  std::span<const std::string_view> ids;
};

// Writes "{path}.tmp", fsyncs it, renames it over `path` and fsyncs the
// directory. Errors (kind Internal): "diskann write open: {os error}", the
// OS error text alone for a failed write, flush or sync, "diskann rename:
// {os error}". A failure leaves the target untouched and removes the
// temporary file.
Status write_diskann_file(const std::string& path, const DiskAnnFileInput& in);

}  // namespace tesk::engine
