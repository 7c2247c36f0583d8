/*
 * Opens a DiskANN-layout file as a read-only memory map, checks its header and section bounds,
 * copies the PQ codes and node ids into memory, and answers nearest-neighbour queries over it.
 * open checks every offset against the mapping length using saturating arithmetic, builds the
 * codebook from the pivot section, and fills ids_ and the id-to-node map. record and code_row
 * return spans that are empty or shortened when a section runs past the file. search_raw runs a
 * beam search in which PQ distances from a per-query table order the candidates, full vectors from
 * node records rank the results, and each record's neighbour list supplies new candidates.
 */
#include "tesk/engine/index/diskann_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "tesk/unicode.h"
#include "tesk/engine/index/visited_marks.h"
#include "tesk/engine/storage/file_system.h"
#include "tesk/engine/simd/simd.h"
#include "tesk/engine/storage/file_io.h"
#include "tesk/unicode.h"

namespace tesk::engine {

namespace {

// Reads four bytes in host byte order with no alignment requirement; every caller checks first
// that four bytes remain.
uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// a + b and a * b, saturating at UINT64_MAX (an offset that far is outside
// every file).
uint64_t add_sat(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
uint64_t mul_sat(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Steps by the length each decode reports and fails on the first code point at or above
// kInvalidBase; an empty string passes, and an id that fails is stored as empty.
bool valid_utf8(std::string_view s) {
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    if (unicode::decode_utf8(s, i, len) >= unicode::kInvalidBase) return false;
  }
  return true;
}

// Metrics 2 and 3 are ranked by negated dot product, so smaller is still closer; every other
// metric uses squared L2.
bool ip_like(uint32_t metric) { return metric == 2 || metric == 3; }

// A search's buffers, one set per thread, fetched once per search (each
// thread_local reached directly costs a TLS lookup wherever the compiler
// recomputes its address).
struct SearchScratch {
  VisitedMarks marks;
  std::vector<float> record;
  std::vector<uint32_t> fresh;
  std::vector<float> fresh_dist;
};
// The buffers keep their capacity between searches on a thread, so two searches on the same thread
// must not overlap.
[[gnu::noinline]] SearchScratch& search_scratch() {
  thread_local SearchScratch scratch;
  return scratch;
}

}  // namespace

// From the point open stores map_, a failed open also ends here, so the mapping is released on
// every error return after mmap.
DiskAnnIndex::~DiskAnnIndex() {
  if (map_) sys::munmap(const_cast<uint8_t*>(map_), map_len_);
}

Result<std::shared_ptr<const DiskAnnIndex>> DiskAnnIndex::open(const std::string& path) {
  std::string quoted;
  unicode::append_debug_quoted(quoted, path);
  int fd = sys::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::internal("diskann open " + quoted + ": " + os_error_text(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    sys::close(fd);
    return Error::internal("diskann open " + quoted + ": " + os_error_text(err));
  }
  const size_t len = static_cast<size_t>(st.st_size);
  if (len < kDiskAnnHeaderSize) {
    sys::close(fd);
    return Error::internal("diskann bad header in " + quoted);
  }
  void* m = sys::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  // errno is saved before close so that a failing close cannot replace the mmap error in the
  // message.
  int map_err = errno;
  sys::close(fd);
  if (m == MAP_FAILED) return Error::internal("diskann mmap " + quoted + ": " + os_error_text(map_err));

  std::shared_ptr<DiskAnnIndex> idx(new DiskAnnIndex());
  idx->map_ = static_cast<const uint8_t*>(m);
  idx->map_len_ = len;
  std::span<const uint8_t> file(idx->map_, len);

  auto header = DiskAnnHeader::from_bytes(file);
  // Every node takes at least the four bytes of its id length, so a node
  // count above the file length is a damaged header, not a file to size
  // arrays by.
  if (!header || header->node_count > len) {
    return Error::internal("diskann bad header in " + quoted);
  }
  DiskAnnHeader& h = idx->h_;
  h = std::move(*header);
  // A stored zero becomes 1 so that record never divides by zero.
  idx->nodes_per_sector_ = h.nodes_per_sector == 0 ? 1 : h.nodes_per_sector;

  // An offset plus length that overflows saturates to UINT64_MAX and fails the check instead of
  // wrapping to a small in-range value.
  const uint64_t piv_end = add_sat(h.pivots_offset, h.pivots_len);
  if (h.pivots_offset > len || piv_end > len) {
    return Error::internal("diskann pivot section out of range");
  }
  auto pivots = parse_pivots(file.subspan(h.pivots_offset, h.pivots_len), h.chunks, h.chunk_dim,
                             h.last_dim, h.counts);
  if (!pivots) return Error::internal("diskann pivot parse failed");
  PqCodebook& cb = idx->codebook_;
  cb.dim = h.dim;
  cb.chunks = h.chunks;
  cb.chunk_dim = h.chunk_dim;
  cb.last_dim = h.last_dim;
  cb.counts.assign(h.counts.begin(), h.counts.begin() + h.chunks);
  cb.centroids = std::move(*pivots);
  // Builds the component-major centroid copy that chunk_distances reads when a PqTable is made for
  // each query.
  cb.prepare_queries();

  const uint64_t n = h.node_count;
  const uint64_t c = h.chunks;
  // With no chunks every code row is empty, so all n nodes count. Otherwise only whole rows
  // between codes_offset and the file's end count; e.g. len 1000, offset 900, 8 chunks gives
  // min(n, 12). An offset past the end leaves code_rows_ at its initial value.
  if (c == 0) {
    idx->code_rows_ = n;
  } else if (h.codes_offset <= len) {
    idx->code_rows_ = std::min<uint64_t>(n, (len - h.codes_offset) / c);
  }
  if (c > 0 && idx->code_rows_ > 0) {
    const uint8_t* start = idx->map_ + h.codes_offset;
    // The codes are copied out of the map, so code_row reads heap memory rather than the mapped
    // file.
    idx->codes_.assign(start, start + idx->code_rows_ * c);
  }

  idx->ids_.resize(n);
  // Ids lie back to back, each a 4-byte length followed by its bytes. A length that overruns the
  // file leaves that id empty and saturates pos, so every later id is empty too. Invalid UTF-8
  // leaves only that id empty, and pos still advances past it.
  uint64_t pos = h.ids_offset;
  for (uint64_t i = 0; i < n; ++i) {
    if (pos > len || len - pos < 4) {
      pos = UINT64_MAX;
      continue;  // the length itself lies outside the file: an empty id
    }
    const uint64_t id_len = load32(idx->map_ + pos);
    const uint64_t start = pos + 4;
    if (id_len <= len - start) {
      std::string_view bytes(reinterpret_cast<const char*>(idx->map_ + start), id_len);
      if (valid_utf8(bytes)) idx->ids_[i].assign(bytes);
    }
    pos = add_sat(start, id_len);
  }
  // insert_or_assign makes the last node win for a repeated id; all empty ids share one key that
  // points at the last of them.
  for (uint32_t i = 0; i < n; ++i) idx->by_id_.insert_or_assign(idx->ids_[i], i);
  return std::shared_ptr<const DiskAnnIndex>(std::move(idx));
}

// UINT32_MAX stands for an id that is not in the index.
uint32_t DiskAnnIndex::node_of(std::string_view id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? UINT32_MAX : it->second;
}

// Records are packed nodes_per_sector_ per group, and each group spans sectors_per_node sectors.
// With 4 per group, node 9 is group 2, slot 1, at node_offset + 2*sectors_per_node*kDiskAnnSector
// + record_size. The span is empty past the map and cut short at its end.
std::span<const uint8_t> DiskAnnIndex::record(uint32_t node) const {
  const uint64_t group = node / nodes_per_sector_;
  const uint64_t slot = node % nodes_per_sector_;
  uint64_t off = add_sat(h_.node_offset,
                         add_sat(mul_sat(mul_sat(group, h_.sectors_per_node), kDiskAnnSector),
                                 mul_sat(slot, h_.record_size)));
  if (off >= map_len_) return {};
  return {map_ + off, std::min<uint64_t>(h_.record_size, map_len_ - off)};
}

// An empty row makes PqTable::distance sum nothing, so such a node scores 0.
std::span<const uint8_t> DiskAnnIndex::code_row(uint32_t node) const {
  if (node >= code_rows_ || h_.chunks == 0) return {};
  return {codes_.data() + static_cast<size_t>(node) * h_.chunks, h_.chunks};
}

// out always has dim entries: the record's leading floats, then zeros where the record is too
// short.
void DiskAnnIndex::record_vector(uint32_t node, std::vector<float>& out) const {
  std::span<const uint8_t> rec = record(node);
  const size_t have = std::min<uint64_t>(h_.dim, rec.size() / 4);
  out.assign(h_.dim, 0.0f);
  if (have) std::memcpy(out.data(), rec.data(), have * 4);
}

// An estimate of the heap this index holds (codes, id strings, and the map at two pointers of
// overhead per entry); the mapped file is not counted.
size_t DiskAnnIndex::resident_bytes() const {
  size_t b = codes_.capacity();
  for (const std::string& id : ids_) b += sizeof(std::string) + id.capacity();
  b += by_id_.size() * (sizeof(std::string_view) + sizeof(uint32_t) + 2 * sizeof(void*));
  return b;
}

DiskAnnIndex::SearchResult DiskAnnIndex::search_raw(std::span<const float> q, uint64_t k,
                                                    uint64_t list_size,
                                                    uint64_t beam_width,
                                                    std::span<const uint32_t> seeds) const {
  SearchResult out;
  const size_t n = ids_.size();
  // Returns no hits when k is 0, the index has no nodes, or the entry node lies outside the
  // header's node count.
  if (k == 0 || n == 0 || h_.entry_node >= h_.node_count) return out;
  const uint64_t w = beam_width == 0 ? 1 : beam_width;
  // The candidate list never holds more than max(list_size, k) entries.
  const size_t cap = static_cast<size_t>(std::max(list_size, k));
  const bool ip = ip_like(h_.metric);
  const PqTable table(codebook_, q, h_.metric);
  auto pq = [&](uint32_t u) { return table.distance(code_row(u)); };

  struct Cand {
    float dist;
    uint32_t node;
  };
  std::vector<Cand> list;
  list.reserve(std::min<size_t>(cap, n) + 1);
  size_t cursor = 0;
  // Keeps list sorted ascending by PQ distance, and an equal distance goes after the existing
  // ones. When the list is full, a candidate that is not strictly closer than the last is dropped
  // (so a NaN never enters), otherwise the last is evicted. cursor is the first unexpanded entry;
  // an insert before it moves cursor back so that closer candidates are expanded first.
  auto insert = [&](float d, uint32_t u) {
    auto it = std::upper_bound(list.begin(), list.end(), d,
                               [](float x, const Cand& c) { return x < c.dist; });
    size_t at = static_cast<size_t>(it - list.begin());
    if (list.size() >= cap) {
      if (!(d < list.back().dist)) return;
      list.pop_back();
    }
    list.insert(list.begin() + at, Cand{d, u});
    if (at < cursor) cursor = at;
  };

  SearchScratch& scratch = search_scratch();
  VisitedMarks& marks = scratch.marks;
  std::vector<uint32_t>& fresh = scratch.fresh;
  std::vector<float>& fresh_dist = scratch.fresh_dist;
  // Distances of the nodes in `fresh`, four code rows at a time (each row's
  // sum in chunk order, as one at a time); their rows were requested when
  // they were listed.
  auto fresh_distances = [&] {
    fresh_dist.resize(fresh.size());
    size_t f = 0;
    for (; f + 4 <= fresh.size(); f += 4) {
      std::span<const uint8_t> rows[4] = {code_row(fresh[f]), code_row(fresh[f + 1]),
                                          code_row(fresh[f + 2]), code_row(fresh[f + 3])};
      table.distance4(rows, &fresh_dist[f]);
    }
    for (; f < fresh.size(); ++f) fresh_dist[f] = pq(fresh[f]);
  };
  auto list_fresh = [&](uint32_t v) {
    fresh.push_back(v);
    std::span<const uint8_t> code = code_row(v);
    if (!code.empty()) __builtin_prefetch(code.data());
  };
  // The entry and every seed are marked before they are listed, so no node is listed twice;
  // visited counts each node marked.
  marks.start(n);
  const uint32_t entry = h_.entry_node;
  marks.test_and_set(entry);
  uint64_t visited = 1;
  fresh.clear();
  list_fresh(entry);
  for (uint32_t s : seeds) {
    // Seeds out of range, repeated, or equal to the entry are skipped.
    if (s >= h_.node_count || s >= n || !marks.test_and_set(s)) continue;
    ++visited;
    list_fresh(s);
  }
  fresh_distances();
  for (size_t i = 0; i < fresh.size(); ++i) insert(fresh_dist[i], fresh[i]);

  std::vector<Cand> results;
  results.reserve(static_cast<size_t>(std::min<uint64_t>(k, 1u << 20)));
  std::vector<float>& vec = scratch.record;
  const uint64_t dim = h_.dim;
  const uint64_t nb_at = dim * 4;
  // Returns squared L2 or negated dot product against the record's vector. The copying path
  // compares over lim = min(dim, max(query length, floats present)) with the record zero-padded.
  // For L2 the record's components past the query's end add their squares; e.g. dim 4, query of 2,
  // full record gives both 2 and adds v2² + v3². Inner product uses only the overlap.
  auto full_distance = [&](std::span<const uint8_t> rec) {
    const size_t avail = static_cast<size_t>(std::min<uint64_t>(dim, rec.size() / 4));
    // A whole, aligned vector of the query's length is read in place (the
    // same floats as from a copy).
    if (avail == dim && q.size() == dim && reinterpret_cast<uintptr_t>(rec.data()) % 4 == 0) {
      const float* v = reinterpret_cast<const float*>(rec.data());
      return ip ? -dot(q.data(), v, dim) : l2sq(q.data(), v, dim);
    }
    const size_t lim = static_cast<size_t>(std::min<uint64_t>(dim, std::max(q.size(), avail)));
    vec.assign(lim, 0.0f);
    if (avail) std::memcpy(vec.data(), rec.data(), std::min(avail, lim) * 4);
    const size_t both = std::min(lim, q.size());
    if (ip) return -dot(q.data(), vec.data(), both);
    float s = l2sq(q.data(), vec.data(), both);
    for (size_t i = both; i < lim; ++i) s += vec[i] * vec[i];
    return s;
  };

  std::vector<uint32_t> taken;
  // The worst result held (the first of the largest distances; a NaN is
  // never it), found again only when the results change.
  size_t worst = SIZE_MAX;
  auto find_worst = [&] {
    worst = SIZE_MAX;
    for (size_t i = 0; i < results.size(); ++i) {
      if (std::isnan(results[i].dist)) continue;
      if (worst == SIZE_MAX || results[i].dist > results[worst].dist) worst = i;
    }
  };
  // Each round expands up to w candidates from cursor; inserts can move cursor back, and the loop
  // ends only when no unexpanded candidate remains.
  while (true) {
    taken.clear();
    while (taken.size() < w && cursor < list.size()) taken.push_back(list[cursor++].node);
    if (taken.empty()) break;
    // The records of this round are on their way while the first is read.
    for (uint32_t u : taken) {
      std::span<const uint8_t> rec = record(u);
      for (size_t off = 0; off < rec.size(); off += 64) __builtin_prefetch(rec.data() + off);
    }
    for (uint32_t u : taken) {
      std::span<const uint8_t> rec = record(u);
      const float d = full_distance(rec);
      // results keeps the k smallest exact distances seen, and replaces the held worst only with a
      // strictly smaller distance.
      if (results.size() < k) {
        results.push_back({d, u});
        if (results.size() == k) find_worst();
      } else if (worst != SIZE_MAX && results[worst].dist > d) {
        results[worst] = {d, u};
        find_worst();
      }
      uint64_t count = 0;
      // The neighbour count is the four bytes after the vector, capped at max_degree; a record too
      // short for it yields no neighbours.
      if (rec.size() >= nb_at + 4) count = std::min<uint64_t>(load32(rec.data() + nb_at), h_.max_degree);
      // The new neighbours' code rows are requested together, then their
      // distances summed four rows at a time (each row's sum in chunk
      // order, as one at a time), then inserted in list order.
      fresh.clear();
      for (uint64_t j = 0; j < count; ++j) {
        const uint64_t at = nb_at + 4 + 4 * j;
        uint32_t v = at + 4 <= rec.size() ? load32(rec.data() + at) : 0;
        // test_and_set is true only the first time a node is marked, so each neighbour enters the
        // list at most once per search.
        if (v >= n || !marks.test_and_set(v)) continue;
        ++visited;
        list_fresh(v);
      }
      fresh_distances();
      for (size_t i = 0; i < fresh.size(); ++i) insert(fresh_dist[i], fresh[i]);
    }
    if (cursor >= list.size()) break;
  }

  // Ascending distance with NaNs last; the sort is stable, so ties keep the order in which results
  // were found.
  std::stable_sort(results.begin(), results.end(), [](const Cand& a, const Cand& b) {
    return a.dist < b.dist || (std::isnan(b.dist) && !std::isnan(a.dist));
  });
  if (results.size() > k) results.resize(k);
  out.hits.reserve(results.size());
  for (const Cand& c : results) {
    // L2 scores go from squared to plain distance and are clamped at 0 first; inner-product scores
    // stay negated.
    float d = ip ? c.dist : std::sqrt(std::max(c.dist, 0.0f));
    out.hits.push_back({c.node, d});
  }
  out.visited = visited;
  return out;
}

}  // namespace tesk::engine
