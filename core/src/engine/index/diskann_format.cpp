/*
 * Defines the DiskANN file layout and writes it. The file starts with a fixed-size header of
 * little-endian fields, a per-chunk centroid count table and a CRC32. After the header come four
 * sections in this order: PQ pivots as floats, one code byte per chunk per node, the node section,
 * and ids as length-prefixed strings. write_diskann_file computes each section's offset from the
 * previous one and streams the sections through a FileWriter into "<path>.tmp". It then syncs the
 * file and renames it over the target. from_bytes accepts a header only when its magic and
 * checksum match, and parse_pivots reads the pivot section back using the header's chunk sizes and
 * counts.
 */
#include "tesk/engine/index/diskann_format.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tesk/crc32.h"
#include "tesk/engine/storage/file_io.h"

namespace tesk::engine {

namespace {

constexpr char kMagic[8] = {'T', 'E', 'S', 'K', 'D', 'A', 'N', 'N'};
// The count table starts right after last_dim (0x082 + 4) and runs up to the checksum field.
constexpr size_t kCountsAt = 0x086;
constexpr size_t kChecksumAt = 0xFFC;

// Little-endian stores and loads at any offset (the 64-bit fields are not
// aligned).
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}
void append32(std::string& out, uint32_t v) {
  uint8_t b[4];
  put32(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}
void append_f32(std::string& out, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  append32(out, bits);
}

// Directory to sync after the rename. "a" gives ".", "/a" gives "/", and "/x/y" gives "/x".
std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// The header byte order is fixed regardless of host, because every field goes through put32/put64.
// Unset bytes stay zero from the value-initialised array.
std::array<uint8_t, kDiskAnnHeaderSize> DiskAnnHeader::to_bytes() const {
  std::array<uint8_t, kDiskAnnHeaderSize> b{};
  std::memcpy(b.data(), kMagic, 8);
  put32(&b[0x008], version);
  put32(&b[0x00C], metric);
  put32(&b[0x010], dim);
  put32(&b[0x014], node_count);
  put32(&b[0x018], max_degree);
  put32(&b[0x01C], vector_bytes);
  put32(&b[0x020], record_size);
  put32(&b[0x024], nodes_per_sector);
  put32(&b[0x028], sectors_per_node);
  put32(&b[0x02C], entry_node);
  put32(&b[0x030], chunks);
  put32(&b[0x034], max_centroids);
  // 0x038 reserved and 0x03C padding stay zero.
  put64(&b[0x03E], pivots_offset);
  put64(&b[0x046], pivots_len);
  put64(&b[0x04E], codes_offset);
  put64(&b[0x056], codes_len);
  put64(&b[0x05E], node_offset);
  put64(&b[0x066], node_len);
  put64(&b[0x06E], ids_offset);
  put64(&b[0x076], ids_len);
  put32(&b[0x07E], chunk_dim);
  put32(&b[0x082], last_dim);
  // Counts beyond kDiskAnnMaxChunks are not stored. The CRC covers every byte before the checksum
  // field, including the count table.
  const size_t stored = std::min<size_t>(counts.size(), kDiskAnnMaxChunks);
  for (size_t k = 0; k < stored; ++k) put32(&b[kCountsAt + 4 * k], counts[k]);
  put32(&b[kChecksumAt], crc32(std::span<const uint8_t>(b.data(), kChecksumAt)));
  return b;
}

// Rejects short input, a wrong magic, or a checksum mismatch before reading any field. The values
// themselves (offsets, lengths, dim) are returned unchecked.
std::optional<DiskAnnHeader> DiskAnnHeader::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < kDiskAnnHeaderSize) return std::nullopt;
  const uint8_t* b = bytes.data();
  if (std::memcmp(b, kMagic, 8) != 0) return std::nullopt;
  if (crc32(std::span<const uint8_t>(b, kChecksumAt)) != get32(b + kChecksumAt)) {
    return std::nullopt;
  }
  DiskAnnHeader h;
  h.version = get32(b + 0x008);
  h.metric = get32(b + 0x00C);
  h.dim = get32(b + 0x010);
  h.node_count = get32(b + 0x014);
  h.max_degree = get32(b + 0x018);
  h.vector_bytes = get32(b + 0x01C);
  h.record_size = get32(b + 0x020);
  h.nodes_per_sector = get32(b + 0x024);
  h.sectors_per_node = get32(b + 0x028);
  h.entry_node = get32(b + 0x02C);
  h.chunks = get32(b + 0x030);
  h.max_centroids = get32(b + 0x034);
  h.pivots_offset = get64(b + 0x03E);
  h.pivots_len = get64(b + 0x046);
  h.codes_offset = get64(b + 0x04E);
  h.codes_len = get64(b + 0x056);
  h.node_offset = get64(b + 0x05E);
  h.node_len = get64(b + 0x066);
  h.ids_offset = get64(b + 0x06E);
  h.ids_len = get64(b + 0x076);
  h.chunk_dim = get32(b + 0x07E);
  h.last_dim = get32(b + 0x082);
  // Counts are never read from beyond the header: at most 989 of them.
  const size_t stored = std::min<size_t>(h.chunks, kDiskAnnMaxChunks);
  h.counts.resize(stored);
  for (size_t k = 0; k < stored; ++k) h.counts[k] = get32(b + kCountsAt + 4 * k);
  return h;
}

// Each record holds the vector as dim floats, a 4-byte neighbour count, and max_degree neighbour
// slots. If a record fits in a sector, as many as fit share one sector and each group is one
// sector. Otherwise each record gets its own group of enough whole sectors, rounded up.
DiskAnnGeometry diskann_geometry(uint64_t dim, uint64_t max_degree) {
  DiskAnnGeometry g;
  g.record_size = dim * 4 + 4 + max_degree * 4;
  g.nodes_per_sector = std::max<uint64_t>(kDiskAnnSector / g.record_size, 1);
  g.sectors_per_node =
      g.record_size <= kDiskAnnSector ? 1 : (g.record_size + kDiskAnnSector - 1) / kDiskAnnSector;
  return g;
}

// Chunk k contributes counts[k] centroids of chunk_len(k) floats each, back to back, with no
// per-chunk length stored.
std::string serialize_pivots(const PqCodebook& cb) {
  std::string out;
  for (uint32_t k = 0; k < cb.chunks; ++k) {
    const size_t want = static_cast<size_t>(cb.counts[k]) * cb.chunk_len(k);
    for (size_t i = 0; i < want && i < cb.centroids[k].size(); ++i) {
      append_f32(out, cb.centroids[k][i]);
    }
  }
  return out;
}

// Returns one float vector per chunk, sized counts[k] times that chunk's dimension. It returns
// nothing if the chunk count is over the limit, the count table is too short, or the bytes run
// out.
std::optional<std::vector<std::vector<float>>> parse_pivots(std::span<const uint8_t> bytes,
                                                            uint32_t chunks, uint32_t chunk_dim,
                                                            uint32_t last_dim,
                                                            std::span<const uint32_t> counts) {
  if (chunks > kDiskAnnMaxChunks || counts.size() < chunks) return std::nullopt;
  std::vector<std::vector<float>> out(chunks);
  uint64_t pos = 0;
  for (uint32_t k = 0; k < chunks; ++k) {
    // Every chunk but the last spans chunk_dim dimensions, and the last spans last_dim.
    const uint64_t len = k + 1 == chunks ? last_dim : chunk_dim;
    // counts[k] < 2^32 and len < 2^32: the product fits in 64 bits.
    const uint64_t floats = static_cast<uint64_t>(counts[k]) * len;
    // Dividing the remaining bytes avoids computing floats*4, and pos never exceeds bytes.size()
    // because each step advances by at most what remains.
    if (floats > (bytes.size() - pos) / 4) return std::nullopt;
    out[k].resize(floats);
    for (uint64_t i = 0; i < floats; ++i) {
      uint32_t bits = get32(bytes.data() + pos + 4 * i);
      std::memcpy(&out[k][i], &bits, 4);
    }
    pos += floats * 4;
  }
  return out;
}

Status write_diskann_file(const std::string& path, const DiskAnnFileInput& in) {
  const PqCodebook& cb = *in.codebook;
  const uint64_t n = in.ids.size();
  const DiskAnnGeometry geo = diskann_geometry(in.dim, in.max_degree);
  // Groups round up. For example, 10 nodes at 3 per sector give 4 groups, the last holding one
  // record. Each group takes sectors_per_node whole sectors.
  const uint64_t groups = (n + geo.nodes_per_sector - 1) / geo.nodes_per_sector;
  const uint64_t group_bytes = geo.sectors_per_node * kDiskAnnSector;

  std::string pivots = serialize_pivots(cb);
  uint64_t ids_len = 0;
  // Each id costs a 4-byte length prefix plus its bytes.
  for (std::string_view id : in.ids) ids_len += 4 + id.size();

  DiskAnnHeader h;
  h.metric = in.metric;
  h.dim = in.dim;
  h.node_count = static_cast<uint32_t>(n);
  h.max_degree = in.max_degree;
  h.vector_bytes = in.dim * 4;
  h.record_size = static_cast<uint32_t>(geo.record_size);
  h.nodes_per_sector = static_cast<uint32_t>(geo.nodes_per_sector);
  h.sectors_per_node = static_cast<uint32_t>(geo.sectors_per_node);
  h.entry_node = in.entry_node;
  h.chunks = cb.chunks;
  for (uint32_t c : cb.counts) h.max_centroids = std::max(h.max_centroids, c);
  // The sections sit back to back after the header: pivots, codes, nodes, ids. Each offset is the
  // previous offset plus its length, matching the order in which they are appended below.
  h.pivots_offset = kDiskAnnHeaderSize;
  h.pivots_len = pivots.size();
  h.codes_offset = h.pivots_offset + h.pivots_len;
  h.codes_len = n * cb.chunks;
  h.node_offset = h.codes_offset + h.codes_len;
  h.node_len = groups * group_bytes;
  h.ids_offset = h.node_offset + h.node_len;
  h.ids_len = ids_len;
  h.chunk_dim = cb.chunk_dim;
  h.last_dim = cb.last_dim;
  h.counts = cb.counts;

  // Everything goes to a temporary file first, so a reader of `path` sees either the old file or
  // the complete new one.
  const std::string tmp = path + ".tmp";
  FileWriter w;
  if (!w.open_truncate(tmp)) {
    return Error::internal("diskann write open: " + os_error_text(w.error()));
  }
  std::string& buf = w.buffer();
  auto header = h.to_bytes();
  buf.append(reinterpret_cast<const char*>(header.data()), header.size());
  buf.append(pivots);
  w.flush_if_full();
  for (uint64_t i = 0; i < n; ++i) {
    const std::vector<uint8_t>& code = in.codes[i];
    // Each code row is padded with zeros or cut to exactly cb.chunks bytes, so the section is
    // n*chunks bytes as the header states.
    std::string row(cb.chunks, '\0');
    std::memcpy(row.data(), code.data(), std::min<size_t>(code.size(), cb.chunks));
    buf.append(row);
    w.flush_if_full();
  }
  // The node section, one sector group at a time; unused bytes are zero.
  std::string group;
  for (uint64_t g = 0; g < groups; ++g) {
    group.assign(group_bytes, '\0');
    for (uint64_t s = 0; s < geo.nodes_per_sector; ++s) {
      const uint64_t i = g * geo.nodes_per_sector + s;
      if (i >= n) break;
      // Record s of the group sits at s*record_size. A vector shorter than dim, or fewer than
      // max_degree neighbours, leaves the remaining bytes zero.
      uint8_t* rec = reinterpret_cast<uint8_t*>(group.data()) + s * geo.record_size;
      std::span<const float> v = in.vectors[i];
      const size_t dims = std::min<size_t>(v.size(), in.dim);
      std::memcpy(rec, v.data(), dims * 4);
      const std::vector<uint32_t>& nb = in.neighbours[i];
      const size_t count = std::min<size_t>(nb.size(), in.max_degree);
      put32(rec + static_cast<size_t>(in.dim) * 4, static_cast<uint32_t>(count));
      for (size_t j = 0; j < count; ++j) put32(rec + in.dim * 4 + 4 + 4 * j, nb[j]);
    }
    buf.append(group);
    w.flush_if_full();
  }
  for (std::string_view id : in.ids) {
    append32(buf, static_cast<uint32_t>(id.size()));
    buf.append(id);
    w.flush_if_full();
  }
  w.flush();
  // The sync runs only if every write succeeded, and the file is closed in every case.
  if (w.ok()) w.sync();
  w.close();
  // A failed write removes its temporary file; the target is untouched.
  if (!w.ok()) {
    ::unlink(tmp.c_str());
    return Error::internal(os_error_text(w.error()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error::internal("diskann rename: " + os_error_text(err));
  }
  (void)sync_dir(parent_of(path));
  return Status::OK();
}

}  // namespace tesk::engine
