/*
 * Exercises query telemetry and collection statistics. It covers the bounded recent-value window
 * helpers, and the counters and per-path windows fed by record_diskann_query and
 * QueryTelemetry::record_candidates. It also covers the mapping from index metadata JSON to an
 * index kind, and the index counts that Collection::stats derives from schema metadata. A stats()
 * snapshot gathers both the telemetry counters and the metadata counts, so each test drives one
 * source and compares snapshot fields. The last test records from several threads while another
 * thread takes snapshots. It checks that each snapshot is consistent and that the totals come out
 * exact once the writers finish.
 */
#include "tesk/engine/stats/stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tesk/engine/collection.h"
#include "tesk/engine/index/families.h"

using namespace tesk;
using namespace tesk::engine;

namespace {

// Builds a four-dimensional fp32 vector column whose optional JSON parameter is the index metadata
// that stats() inspects.
VectorSchema vec_col(const std::string& name, std::optional<Json> param) {
  return {name, DataType::VectorFp32, 4, std::move(param)};
}

}  // namespace

TEST(Stats, WindowKeepsLastValuesAndAveragesDown) {
  RecentWindow w;
  EXPECT_EQ(window_stats(w), (WindowStats{0, 0, 0}));
  push_recent(w, 1);
  push_recent(w, 2);
  // WindowStats reads as size, floored average and maximum. Values 1 and 2 give size 2, average
  // 3/2 = 1 and maximum 2.
  EXPECT_EQ(window_stats(w), (WindowStats{2, 1, 2}));  // 3 / 2 rounds down

  RecentWindow small;
  // The third argument caps the window at 3, so pushing 4 drops the oldest value 5. The sum 14
  // over 3 values floors to 4, and the maximum is 9.
  for (uint64_t v : {5, 9, 1, 4}) push_recent(small, v, 3);
  EXPECT_EQ(window_stats(small), (WindowStats{3, 4, 9}));  // 9, 1, 4

  // The sum wraps at 64 bits: (2^64 - 1 + 3) mod 2^64 = 2.
  RecentWindow wrap;
  push_recent(wrap, UINT64_MAX);
  push_recent(wrap, 3);
  // The maximum is taken from the values themselves, so only the average shows the wrapped sum.
  EXPECT_EQ(window_stats(wrap), (WindowStats{2, 1, UINT64_MAX}));
}

TEST(Stats, FreshCollectionReportsZeros) {
  CollectionSchema s;
  s.name = "books";
  Collection c(s);
  CollectionStats expected;
  expected.collection_name = "books";
  EXPECT_EQ(c.stats(), expected);
  // Each collection starts with its own telemetry; nothing carries over.
  c.record_diskann_query(5);
  Collection reopened(s);
  EXPECT_EQ(reopened.stats(), expected);
}

TEST(Stats, DiskAnnWindowArithmetic) {
  Collection c(CollectionSchema{});
  // Candidates 1..200 give a scanned total of 200*201/2 = 20100. The window keeps the last 128
  // values, 73..200, which sum to 17472, and 17472/128 floors to 136.
  for (uint64_t i = 1; i <= 200; ++i) c.record_diskann_query(i);
  CollectionStats s = c.stats();
  EXPECT_EQ(s.query_count, 200u);
  EXPECT_EQ(s.ann_diskann_query_count, 200u);
  EXPECT_EQ(s.ann_recent_window_size, 128u);
  EXPECT_EQ(s.ann_recent_candidates_max, 200u);
  EXPECT_EQ(s.ann_recent_candidates_avg, 136u);  // floor((73 + ... + 200) / 128)
  EXPECT_EQ(s.ann_diskann_recent_candidates_avg, 136u);
  EXPECT_EQ(s.ann_diskann_recent_candidates_max, 200u);
  EXPECT_EQ(s.ann_candidates_scanned_total, 20100u);
  EXPECT_EQ(s.ann_candidates_scanned_max, 200u);
  // DiskANN queries feed only their own path and the shared window, so every other path stays at
  // zero.
  EXPECT_EQ(s.ann_hnsw_query_count + s.ann_ivf_query_count + s.ann_linear_query_count, 0u);
  EXPECT_EQ(s.ann_linear_recent_candidates_max, 0u);
}

TEST(Stats, RecordCandidatesFeedsThePathsWindow) {
  Collection c(CollectionSchema{});
  QueryTelemetry& t = *c.telemetry;
  t.record_candidates(QueryPath::Hnsw, 10);
  t.record_candidates(QueryPath::Hnsw, 20);
  t.record_candidates(QueryPath::Ivf, 7);
  t.record_candidates(QueryPath::Linear, 3);
  // The shared window holds 10, 20, 7 and 3, which sum to 40 and average 10. The HNSW path window
  // holds 10 and 20, which average 15.
  CollectionStats s = c.stats();
  EXPECT_EQ(s.query_count, 0u);  // counted by the query itself, not here
  EXPECT_EQ(s.ann_hnsw_query_count, 2u);
  EXPECT_EQ(s.ann_ivf_query_count, 1u);
  EXPECT_EQ(s.ann_linear_query_count, 1u);
  EXPECT_EQ(s.ann_diskann_query_count, 0u);
  EXPECT_EQ(s.ann_candidates_scanned_total, 40u);
  EXPECT_EQ(s.ann_candidates_scanned_max, 20u);
  EXPECT_EQ(s.ann_recent_window_size, 4u);
  EXPECT_EQ(s.ann_recent_candidates_avg, 10u);
  EXPECT_EQ(s.ann_hnsw_recent_candidates_avg, 15u);
  EXPECT_EQ(s.ann_hnsw_recent_candidates_max, 20u);
  EXPECT_EQ(s.ann_ivf_recent_candidates_avg, 7u);
  EXPECT_EQ(s.ann_linear_recent_candidates_max, 3u);
}

TEST(Stats, IndexKindFromMeta) {
  struct Case {
    Json meta;
    std::optional<std::string_view> kind;
  };
  // String types match exactly and case-sensitively, and vamana folds into diskann. Integer codes
  // 1, 2, 5, 6, 12 and 13 map to kinds. Other integers, the float 1.0, booleans, null, a missing
  // key and a non-object all give no kind.
  const Case cases[] = {
      {Json::object({{"type", "hnsw"}}), "hnsw"},
      {Json::object({{"type", "ivf"}}), "ivf"},
      {Json::object({{"type", "vamana"}}), "diskann"},
      {Json::object({{"type", "diskann"}}), "diskann"},
      {Json::object({{"type", "hnsw_rabitq"}}), std::nullopt},
      {Json::object({{"type", "flat"}}), std::nullopt},
      {Json::object({{"type", "HNSW"}}), std::nullopt},
      {Json::object({{"type", 1}}), "hnsw"},
      {Json::object({{"type", 2}}), "ivf"},
      {Json::object({{"type", 5}}), "diskann"},
      {Json::object({{"type", 6}}), "diskann"},
      {Json::object({{"type", 12}}), "diskann"},
      {Json::object({{"type", 13}}), "diskann"},
      {Json::object({{"type", 4}}), std::nullopt},
      {Json::object({{"type", 14}}), std::nullopt},
      {Json::object({{"type", -1}}), std::nullopt},
      {Json::object({{"type", 1.0}}), std::nullopt},
      {Json::object({{"type", true}}), std::nullopt},
      {Json::object({{"type", nullptr}}), std::nullopt},
      {Json::object({{"m", 16}}), std::nullopt},
      {Json::array({"type", 1}), std::nullopt},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(index_kind_from_meta(tc.meta), tc.kind) << json_dump(tc.meta);
  }
}

TEST(Stats, CountsFromIndexMetadata) {
  CollectionSchema s;
  s.name = "c";
  // Scalar indexes are not counted.
  s.fields.push_back({"f", DataType::String, false, Json::object({{"type", 11}, {"built", true}})});
  // Eight vector columns carry object metadata and count as indexed fields; absent and not_object
  // drop out. The IVF centroids come from the two-entry coarse_centroids. Postings count only the
  // ids inside array entries, 2 + 0 + 1 = 3. The string entry and ivf_bare's string postings add
  // nothing.
  s.vectors = {
      vec_col("ivf", Json::object({{"type", 2},
                                   {"coarse_centroids",
                                    Json::array({Json::array({1.0}), Json::array({2.0})})},
                                   {"postings", Json::array({Json::array({"1", "2"}), Json::array(),
                                                             Json::array({"3"}), "not a list"})}})),
      vec_col("ivf_bare", Json::object({{"type", "ivf"}, {"postings", "x"}})),
      vec_col("hnsw",
              Json::object(
                  {{"type", 1},
                   {"graph", Json::object({{"adj", Json::object({{"0", Json::array({"1", "2"})},
                                                                 {"1", Json::array({"0"})},
                                                                 {"2", 7}})}})}})),
      vec_col("hnsw_str", Json::object({{"type", "hnsw"}, {"graph", Json::array()}})),
      vec_col("vamana",
              Json::object(
                  {{"type", 6},
                   {"graph", Json::object({{"adj", Json::object({{"0", Json::array({"1"})}})}})}})),
      vec_col("vamana_str", Json::object({{"type", "vamana"}})),
      vec_col("rabitq", Json::object({{"type", "hnsw_rabitq"}})),
      vec_col("built_only", Json::object({{"built", true}, {"concurrency", 0}})),
      vec_col("absent", std::nullopt),
      vec_col("not_object", Json::array({1})),
  };
  Collection c(s);
  Doc a;
  a.id = "a";
  c.insert({a, a, a});
  c.option.read_only = true;

  CollectionStats st = c.stats();
  EXPECT_EQ(st.collection_name, "c");
  EXPECT_EQ(st.doc_count, 3u);  // duplicated ids count each time
  EXPECT_TRUE(st.read_only);
  EXPECT_EQ(st.indexed_field_count, 8u);
  EXPECT_EQ(st.ivf_index_count, 2u);
  EXPECT_EQ(st.ivf_centroid_count, 2u);
  EXPECT_EQ(st.ivf_posting_count, 3u);
  // Each kind counts two columns: hnsw and hnsw_str, ivf and ivf_bare, vamana and vamana_str. The
  // hnsw_rabitq and built_only columns count as no kind.
  EXPECT_EQ(st.hnsw_index_count, 2u);
  EXPECT_EQ(st.hnsw_graph_node_count, 3u);  // keys of adj, whatever their values
  EXPECT_EQ(st.hnsw_graph_edge_count, 3u);  // lengths of the array values only
  EXPECT_EQ(st.diskann_index_count, 2u);    // Vamana graphs are not counted as HNSW
  // The four WAL fields are checked together through their sum.
  EXPECT_EQ(st.wal_active_seq + st.wal_checkpoint_seq + st.wal_ops_since_checkpoint +
                st.wal_bytes_since_checkpoint,
            0u);
}

// Several threads record queries while another takes snapshots. The totals
// must come out exact and every snapshot must be sane on its own terms.
TEST(Stats, ConcurrentRecordingAndSnapshots) {
  Collection c(CollectionSchema{});
  constexpr int kThreads = 4;
  constexpr uint64_t kPerThread = 5000;
  std::atomic<bool> done{false};
  std::atomic<int> snapshots{0};

  // Each snapshot must hold on its own: the window stays within capacity, and the average is no
  // more than the maximum. Across snapshots the scanned total must never go down.
  std::thread reader([&] {
    uint64_t last_total = 0;
    // At least one snapshot, even when the writers finish before this
    // thread is first scheduled (a loaded machine).
    do {
      CollectionStats s = c.stats();
      EXPECT_LE(s.ann_recent_window_size, kRecentWindowCapacity);
      EXPECT_LE(s.ann_recent_candidates_avg, s.ann_recent_candidates_max);
      EXPECT_GE(s.ann_candidates_scanned_total, last_total);
      last_total = s.ann_candidates_scanned_total;
      snapshots.fetch_add(1);
    } while (!done.load());
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      QueryTelemetry& tel = *c.telemetry;
      for (uint64_t i = 1; i <= kPerThread; ++i) {
        // Values i*4 + t are distinct across threads and run from 4 + t to 20000 + t. The largest
        // is 20003, from thread 3 at i = 5000.
        uint64_t candidates = i * kThreads + static_cast<uint64_t>(t);
        // i % 4 gives each path 1250 iterations per thread, or 5000 over four threads.
        // record_diskann_query counts the query itself, while the other three branches bump
        // query_count by hand.
        switch (i % 4) {
          case 0: c.record_diskann_query(candidates); break;
          case 1:
            ++tel.query_count;
            tel.record_candidates(QueryPath::Hnsw, candidates);
            break;
          case 2:
            ++tel.query_count;
            tel.record_candidates(QueryPath::Ivf, candidates);
            break;
          default:
            ++tel.query_count;
            ++tel.ann_queries_with_filter_count;
            tel.record_candidates(QueryPath::Linear, candidates);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  // done is stored only after every writer has joined, so the reader keeps taking snapshots for as
  // long as recording runs.
  done.store(true);
  reader.join();
  EXPECT_GT(snapshots.load(), 0);

  // This recomputes the writers' values. Four threads times 4*(5000*5001/2) gives 200040000, and
  // the offsets t add (0+1+2+3)*5000 = 30000, for 200070000.
  uint64_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (uint64_t i = 1; i <= kPerThread; ++i) total += i * kThreads + static_cast<uint64_t>(t);
  }
  CollectionStats s = c.stats();
  EXPECT_EQ(s.query_count, kThreads * kPerThread);
  EXPECT_EQ(s.ann_diskann_query_count, kThreads * kPerThread / 4);
  EXPECT_EQ(s.ann_hnsw_query_count, kThreads * kPerThread / 4);
  EXPECT_EQ(s.ann_ivf_query_count, kThreads * kPerThread / 4);
  EXPECT_EQ(s.ann_linear_query_count, kThreads * kPerThread / 4);
  EXPECT_EQ(s.ann_queries_with_filter_count, kThreads * kPerThread / 4);
  EXPECT_EQ(s.ann_candidates_scanned_total, total);
  EXPECT_EQ(s.ann_candidates_scanned_max, kPerThread * kThreads + kThreads - 1);
  // Twenty thousand recorded values far exceed the window, so it ends full.
  EXPECT_EQ(s.ann_recent_window_size, kRecentWindowCapacity);
}
