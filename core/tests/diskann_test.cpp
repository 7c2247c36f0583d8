/*
 * Tests the DiskANN index file: the writer's exact byte layout, header serialisation and its
 * checksum, how opening reports damaged files, the beam search over a small graph, and PQ codebook
 * training. Most tests build the three-node `Small` input, write it with write_diskann_file into a
 * `TempDir`, read the bytes back, alter them and reopen with DiskAnnIndex::open. `with_header`
 * re-serialises an edited header so the checksum stays valid, which lets a case get past header
 * validation to the later section checks.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tesk/crc32.h"
#include "tesk/engine/index/diskann_index.h"
#include "tesk/engine/index/diskann_format.h"
#include "tesk/engine/index/diskann_pq.h"
#include "tesk/engine/index/vamana.h"

namespace tesk::engine {
namespace {

namespace fs = std::filesystem;

// Scratch directory from mkdtemp; the destructor deletes it and everything in it, so each test
// starts with an empty directory.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/tesk-diskann-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

// Reads the whole file; a missing file yields an empty vector.
std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Three nodes of dimension 2, one chunk with two centroids, R = 2.
struct Small {
  // One chunk spanning both dimensions with two centroids, {0,0} and {1,1}, so nodes 0 and 2 are
  // coded to centroid 0 and node 1 to centroid 1.
  PqCodebook cb;
  std::vector<std::vector<float>> vecs = {{0, 0}, {1, 1}, {0.5f, 0.25f}};
  std::vector<std::span<const float>> spans;
  std::vector<std::vector<uint8_t>> codes = {{0}, {1}, {0}};
  // Node 0 links to 1 and 2, node 1 back to 0, node 2 to nothing; the entry node is 2, so a search
  // that starts only from the entry reaches no other node.
  std::vector<std::vector<uint32_t>> nbs = {{1, 2}, {0}, {}};
  std::vector<std::string_view> ids = {"a", "bc", "d"};

  Small() {
    cb.dim = 2;
    cb.chunks = 1;
    cb.chunk_dim = 2;
    cb.last_dim = 2;
    cb.counts = {2};
    cb.centroids = {{0, 0, 1, 1}};
    for (auto& v : vecs) spans.push_back(v);
  }
  DiskAnnFileInput input() const {
    DiskAnnFileInput in;
    in.dim = 2;
    in.max_degree = 2;
    in.metric = 1;
    in.entry_node = 2;
    in.codebook = &cb;
    in.codes = codes;
    in.vectors = spans;
    in.neighbours = nbs;
    in.ids = ids;
    return in;
  }
};

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

TEST(DiskAnnFormat, GoldenSmallFile) {
  TempDir dir;
  Small s;
  const std::string path = dir.file("v.diskann");
  ASSERT_TRUE(write_diskann_file(path, s.input()).ok());
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  std::vector<uint8_t> got = read_bytes(path);
  // Bytes laid out independently (with zlib's crc32) from the format table:
  // header, 16 bytes of pivots at 4096, 3 codes at 4112, one 4096-byte
  // sector at 4115 (records of 20 bytes), ids at 8211.
  ASSERT_EQ(got.size(), 8227u);
  EXPECT_EQ(crc32(got), 2362972649u);
  // The last four bytes of the 4096-byte header hold its checksum.
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 0xFFC, got.begin() + 0x1000),
            (std::vector<uint8_t>{0x0f, 0xe3, 0x6c, 0xee}));
  EXPECT_EQ(std::string(got.begin(), got.begin() + 8), "TESKDANN");

  auto h = DiskAnnHeader::from_bytes(got);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->record_size, 20u);
  EXPECT_EQ(h->nodes_per_sector, 204u);
  EXPECT_EQ(h->node_offset, 4115u);
  EXPECT_EQ(h->ids_offset, 8211u);
  auto bytes = h->to_bytes();
  // to_bytes of the parsed header reproduces the file's first bytes exactly.
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got.begin()));
}

TEST(DiskAnnFormat, WriteFailuresLeaveNothingBehind) {
  TempDir dir;
  Small s;
  Status open_failed = write_diskann_file(dir.file("missing/v.diskann"), s.input());
  ASSERT_FALSE(open_failed.ok());
  EXPECT_EQ(open_failed.error().kind, ErrorKind::Internal);
  EXPECT_EQ(open_failed.error().message,
            "diskann write open: No such file or directory (os error 2)");
  // A directory in the target's place: the rename fails, the temporary
  // file is removed and the directory stays.
  fs::create_directories(dir.path / "busy.diskann" / "x");
  Status rename_failed = write_diskann_file(dir.file("busy.diskann"), s.input());
  ASSERT_FALSE(rename_failed.ok());
  EXPECT_EQ(rename_failed.error().message.rfind("diskann rename: ", 0), 0u);
  EXPECT_FALSE(fs::exists(dir.file("busy.diskann.tmp")));
  EXPECT_TRUE(fs::is_directory(dir.file("busy.diskann")));
}

TEST(DiskAnnFormat, HeaderRoundTripAndCountsCap) {
  DiskAnnHeader h;
  h.metric = 3;
  h.dim = 960;
  h.node_count = 12345;
  h.max_degree = 64;
  // The counts list is longer than the header can store: after the round trip it holds
  // kDiskAnnMaxChunks entries, while the chunks field keeps 1000.
  h.chunks = 1000;  // more than the header can describe
  h.pivots_offset = 4096;
  h.pivots_len = 0x0102030405060708ull;
  h.ids_len = UINT64_MAX;
  h.chunk_dim = 7;
  h.last_dim = 9;
  for (uint32_t k = 0; k < 1000; ++k) h.counts.push_back(k % 257);
  auto b = h.to_bytes();
  auto back = DiskAnnHeader::from_bytes(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pivots_len, h.pivots_len);
  EXPECT_EQ(back->ids_len, UINT64_MAX);
  EXPECT_EQ(back->counts.size(), kDiskAnnMaxChunks);
  EXPECT_EQ(back->counts[988], 988u % 257);
  // The checksum of the first 4092 bytes still holds: counts never spill
  // onto it.
  EXPECT_EQ(back->chunks, 1000u);
  // One flipped bit anywhere before the checksum, or in it, is refused.
  for (size_t at : {size_t{0}, size_t{0x30}, size_t{0x86}, size_t{0xFF9}, size_t{0xFFD}}) {
    auto bad = b;
    bad[at] ^= 0x10;
    EXPECT_FALSE(DiskAnnHeader::from_bytes(bad)) << at;
  }
  // One byte short of a full 4096-byte header is refused.
  EXPECT_FALSE(DiskAnnHeader::from_bytes(std::span<const uint8_t>(b.data(), 4095)));

  // 960 floats (3840) + a count (4) + 64 neighbours (256) = 4100 bytes. That exceeds one 4096-byte
  // sector, so each node takes two sectors.
  DiskAnnGeometry g = diskann_geometry(960, 64);
  EXPECT_EQ(g.record_size, 4100u);
  EXPECT_EQ(g.nodes_per_sector, 1u);
  EXPECT_EQ(g.sectors_per_node, 2u);
}

// Rewrites header fields of a valid file and fixes the checksum.
std::vector<uint8_t> with_header(std::vector<uint8_t> file, void (*edit)(DiskAnnHeader&)) {
  // The result is dereferenced without a check, so `file` must already be a valid index file.
  auto h = DiskAnnHeader::from_bytes(file);
  edit(*h);
  auto b = h->to_bytes();
  std::copy(b.begin(), b.end(), file.begin());
  return file;
}

TEST(DiskAnnOpen, DamagedFilesGiveTheirMessages) {
  TempDir dir;
  Small s;
  const std::string good = dir.file("good.diskann");
  ASSERT_TRUE(write_diskann_file(good, s.input()).ok());
  const std::vector<uint8_t> file = read_bytes(good);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Header failures name the quoted path, while pivot-section failures do not.
    std::string message;  // "{}" stands for the quoted path
  };
  std::vector<uint8_t> flipped = file;
  flipped[0x14] ^= 1;
  std::vector<uint8_t> magic = file;
  magic[0] = 'X';
  const std::vector<Case> cases = {
      {"short", std::vector<uint8_t>(file.begin(), file.begin() + 4095), "diskann bad header in {}"},
      {"empty", {}, "diskann bad header in {}"},
      {"magic", magic, "diskann bad header in {}"},
      {"bit", flipped, "diskann bad header in {}"},
      {"nodes", with_header(file, [](DiskAnnHeader& h) { h.node_count = 1u << 30; }),
       "diskann bad header in {}"},
      {"pivots", with_header(file, [](DiskAnnHeader& h) { h.pivots_offset = 9000; }),
       "diskann pivot section out of range"},
      {"pivot wrap",
       with_header(file, [](DiskAnnHeader& h) { h.pivots_len = UINT64_MAX - 100; }),
       "diskann pivot section out of range"},
      {"too few floats", with_header(file, [](DiskAnnHeader& h) { h.counts[0] = 3; }),
       "diskann pivot parse failed"},
      {"too many chunks",
       with_header(file,
                   [](DiskAnnHeader& h) {
                     h.chunks = 990;
                     h.counts.assign(990, 0);
                   }),
       "diskann pivot parse failed"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(std::string(c.name) + ".diskann");
    write_bytes(path, c.bytes);
    auto r = DiskAnnIndex::open(path);
    ASSERT_FALSE(r.ok()) << c.name;
    std::string want = c.message;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, quoted(path));
    EXPECT_EQ(r.error().message, want) << c.name;
  }
  auto missing = DiskAnnIndex::open(dir.file("none.diskann"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "diskann open " + quoted(dir.file("none.diskann")) +
                                         ": No such file or directory (os error 2)");
}

TEST(DiskAnnOpen, TruncatedAndCorruptedBodiesNeverFail) {
  TempDir dir;
  Small s;
  const std::string good = dir.file("good.diskann");
  ASSERT_TRUE(write_diskann_file(good, s.input()).ok());
  const std::vector<uint8_t> file = read_bytes(good);
  const std::string path = dir.file("cut.diskann");
  const std::vector<float> q = {0.1f, 0.2f, 0.3f};
  // Every cut after the pivots opens; rows, records and ids past the end
  // read as empty.
  for (size_t len = 4112; len <= file.size(); len += (len < 4130 || len > 8200) ? 1 : 97) {
    write_bytes(path, std::vector<uint8_t>(file.begin(), file.begin() + len));
    auto idx = DiskAnnIndex::open(path);
    ASSERT_TRUE(idx.ok()) << len;
    auto res = (*idx)->search_raw(q, 5, 10, 2);
    EXPECT_LE(res.hits.size(), 5u);
  }
  // Neighbour counts and numbers past every bound.
  std::vector<uint8_t> bad = file;
  const uint32_t huge = 0xFFFFFFFF;
  // A record starts with its two vector floats (8 bytes), so the neighbour count sits at offset 8
  // and the first neighbour at 12.
  std::memcpy(&bad[4115 + 8], &huge, 4);   // node 0: count
  std::memcpy(&bad[4115 + 12], &huge, 4);  // node 0: first neighbour
  bad[8211] = 0xFF;                        // first id length
  write_bytes(path, bad);
  auto idx = DiskAnnIndex::open(path);
  ASSERT_TRUE(idx.ok());
  // Seed 7 lies past the three nodes and must be ignored.
  auto res = (*idx)->search_raw(q, 5, 10, 2, std::vector<uint32_t>{0, 1, 7});
  EXPECT_LE(res.hits.size(), 5u);
  // The 0xFF length runs past the end of the id area, so the id reads as empty.
  EXPECT_EQ((*idx)->id(0), "");
}

TEST(DiskAnnSearch, RulesOfTheBeamSearch) {
  TempDir dir;
  Small s;
  const std::string path = dir.file("v.diskann");
  ASSERT_TRUE(write_diskann_file(path, s.input()).ok());
  auto opened = DiskAnnIndex::open(path);
  ASSERT_TRUE(opened.ok());
  const DiskAnnIndex& idx = **opened;
  EXPECT_EQ(idx.node_count(), 3u);
  EXPECT_EQ(idx.node_of("bc"), 1u);
  const std::vector<float> q = {1.0f, 1.0f};
  // With zero results asked for, no node is even visited.
  auto none = idx.search_raw(q, 0, 10, 2);
  EXPECT_TRUE(none.hits.empty());
  EXPECT_EQ(none.visited, 0u);
  // From entry 2 nothing is reachable (node 2 has no neighbours).
  auto alone = idx.search_raw(q, 10, 10, 2);
  ASSERT_EQ(alone.hits.size(), 1u);
  EXPECT_EQ(alone.visited, 1u);
  EXPECT_EQ(alone.hits[0].node, 2u);
  // Node 2 is {0.5, 0.25}. Its differences from {1, 1} are 0.5 and 0.75, giving sqrt(0.25 +
  // 0.5625).
  EXPECT_FLOAT_EQ(alone.hits[0].distance, std::sqrt(0.25f + 0.5625f));  // Euclidean
  // With a seed at node 0 all three are reached, nearest first.
  auto all = idx.search_raw(q, 10, 10, 0, std::vector<uint32_t>{0});
  // From node 0 the links reach 1 and 2. Node 1 equals the query, so it ranks first at distance 0.
  EXPECT_EQ(all.visited, 3u);
  ASSERT_GE(all.hits.size(), 3u);
  EXPECT_EQ(all.hits[0].node, 1u);
  EXPECT_EQ(all.hits[0].distance, 0.0f);

  // IP: minus the dot product, smallest first.
  Small ip;
  DiskAnnFileInput in = ip.input();
  in.metric = 2;
  // With entry 0 in the file, all three nodes are reachable.
  in.entry_node = 0;
  const std::string path_ip = dir.file("ip.diskann");
  ASSERT_TRUE(write_diskann_file(path_ip, in).ok());
  auto idx_ip = DiskAnnIndex::open(path_ip);
  ASSERT_TRUE(idx_ip.ok());
  auto r = (*idx_ip)->search_raw(q, 3, 10, 2);
  ASSERT_EQ(r.hits.size(), 3u);
  EXPECT_EQ(r.hits[0].node, 1u);
  // The dot products with {1, 1} are 2 for node 1, 0.75 for node 2 and 0 for node 0, negated and
  // sorted ascending.
  EXPECT_EQ(r.hits[0].distance, -2.0f);
  EXPECT_EQ(r.hits[1].distance, -0.75f);
  EXPECT_EQ(r.hits[2].distance, 0.0f);
}

TEST(DiskAnnPq, ChunkingTrainingAndTables) {
  std::vector<std::vector<float>> rows;
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  for (int i = 0; i < 40; ++i) {
    std::vector<float> v(7);
    for (float& x : v) x = g(rng);
    rows.push_back(v);
  }
  std::vector<std::span<const float>> spans(rows.begin(), rows.end());
  PqCodebook cb = PqCodebook::train(spans, 7, 3);
  // Seven dimensions in three chunks: two chunks of 2 and a last chunk of 3.
  EXPECT_EQ(cb.chunks, 3u);
  EXPECT_EQ(cb.chunk_dim, 2u);
  EXPECT_EQ(cb.last_dim, 3u);
  EXPECT_EQ(cb.counts, (std::vector<uint32_t>{40, 40, 40}));  // fewer samples than 256
  // With as many centroids as samples every sample is its own centroid.
  auto code = cb.encode(rows[11]);
  auto table = cb.adc_table(rows[11], 1);
  // Each chunk of the sample matches its own centroid exactly, so its table entry for its own code
  // is zero.
  for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(table[k][code[k]], 0.0f);
  // The chunk count is capped at the dimension (50 becomes 7) and raised to at least 1 (0 becomes
  // 1).
  EXPECT_EQ(PqCodebook::train(spans, 7, 50).chunks, 7u);
  EXPECT_EQ(PqCodebook::train(spans, 7, 0).chunks, 1u);
  auto all = cb.encode_all(spans);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(all[i], cb.encode(rows[i]));
  // The same training twice gives the same codebook (parallel chunks).
  EXPECT_EQ(PqCodebook::train(spans, 7, 3).centroids, cb.centroids);

  // A code at or beyond its chunk's count adds the largest float; a query
  // shorter than the vectors reads no chunk past its end.
  PqCodebook one;
  one.dim = 4;
  one.chunks = 2;
  one.chunk_dim = 2;
  one.last_dim = 2;
  one.counts = {1, 1};
  one.centroids = {{1, 1}, {2, 2}};
  // The query has one element against a dimension of 4. Only chunk 0 is compared, and only over
  // that element: |1 - 1| gives 0.
  PqTable t(one, std::vector<float>{1.0f}, 1);
  EXPECT_EQ(t.distance(std::vector<uint8_t>{0, 0}), 0.0f);
  // Code 1 is not below chunk 0's count of 1, so it adds FLT_MAX.
  EXPECT_EQ(t.distance(std::vector<uint8_t>{1, 0}), 3.4028235e38f);
  // An empty code reads no chunk and sums to 0.
  EXPECT_EQ(t.distance({}), 0.0f);
}

}  // namespace
}  // namespace tesk::engine
