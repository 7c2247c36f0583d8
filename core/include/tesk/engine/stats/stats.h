// Query telemetry of a collection and the statistics snapshot built from it.
//
// The telemetry block is shared (std::shared_ptr) by the collection and the
// queries running on it under the reader lock, so every member is safe to
// update concurrently: counters are sequentially consistent atomics (the
// maximum is raised by a compare-and-swap loop) and each recent-value window
// has its own mutex. A snapshot reads the counters one after another without a
// common lock, so it may mix counters from slightly different moments.
//
// Nothing here is persisted: a reopened collection starts from zero.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tesk/json.h"

namespace tesk::engine {

// Every window keeps the last 128 values.
inline constexpr size_t kRecentWindowCapacity = 128;

// A bounded queue of recent candidate counts behind its own mutex.
struct RecentWindow {
  mutable std::mutex mu;
  std::deque<uint64_t> values;
};

struct WindowStats {
  uint64_t size = 0;
  uint64_t avg = 0;  // floor(sum / size), the sum wrapping at 64 bits
  uint64_t max = 0;
  bool operator==(const WindowStats&) const = default;
};

// Appends `value`, then drops values from the front until at most `capacity`
// remain.
void push_recent(RecentWindow& window, uint64_t value, size_t capacity = kRecentWindowCapacity);
// (0, 0, 0) for an empty window. std::mutex cannot be left poisoned: a push
// that fails to allocate leaves the queue as it was, so a window is always
// whole when read.
WindowStats window_stats(const RecentWindow& window);

// The candidate-gathering path a vector query took.
enum class QueryPath { Hnsw, Ivf, Linear, DiskAnn };
inline constexpr size_t kQueryPathCount = 4;

struct QueryTelemetry {
  std::atomic<uint64_t> query_count{0};
  std::atomic<uint64_t> fts_query_count{0};
  std::atomic<uint64_t> ann_queries_with_filter_count{0};
  std::atomic<uint64_t> ann_queries_with_radius_count{0};
  std::atomic<uint64_t> ann_queries_with_refiner_count{0};
  std::atomic<uint64_t> ann_prefetch_query_count{0};
  std::atomic<uint64_t> ann_candidates_scanned_total{0};
  std::atomic<uint64_t> ann_candidates_scanned_max{0};
  // Per path, indexed by QueryPath: its query count and its own window.
  std::array<std::atomic<uint64_t>, kQueryPathCount> path_query_count{};
  std::array<RecentWindow, kQueryPathCount> path_window;

  RecentWindow recent_window;  // every vector query

  uint64_t query_count_of(QueryPath p) const { return path_query_count[size_t(p)].load(); }
  const RecentWindow& window_of(QueryPath p) const { return path_window[size_t(p)]; }

  // Records the candidates gathered by one vector query on `path`: the path's
  // query counter += 1, the scanned total += candidates, the maximum raised,
  // and the count pushed into the recent window and the path's window.
  // query_count is not touched (every query counts itself once, up front).
  void record_candidates(QueryPath path, uint64_t candidates);
  // Raises ann_candidates_scanned_max to `candidates` when larger.
  void raise_candidates_max(uint64_t candidates);
};

// The statistics snapshot of a collection. The four wal_* members are 0 here;
// the handle fills them from the manifest and its own counters.
struct CollectionStats {
  std::string collection_name;
  uint64_t doc_count = 0;
  bool read_only = false;
  uint64_t wal_active_seq = 0;
  uint64_t wal_checkpoint_seq = 0;
  uint64_t wal_ops_since_checkpoint = 0;
  uint64_t wal_bytes_since_checkpoint = 0;
  uint64_t indexed_field_count = 0;
  uint64_t hnsw_index_count = 0;
  uint64_t ivf_index_count = 0;
  uint64_t diskann_index_count = 0;
  uint64_t ivf_centroid_count = 0;
  uint64_t ivf_posting_count = 0;
  uint64_t hnsw_graph_node_count = 0;
  uint64_t hnsw_graph_edge_count = 0;
  uint64_t query_count = 0;
  uint64_t fts_query_count = 0;
  uint64_t ann_hnsw_query_count = 0;
  uint64_t ann_ivf_query_count = 0;
  uint64_t ann_linear_query_count = 0;
  uint64_t ann_queries_with_filter_count = 0;
  uint64_t ann_queries_with_radius_count = 0;
  uint64_t ann_queries_with_refiner_count = 0;
  uint64_t ann_prefetch_query_count = 0;
  uint64_t ann_candidates_scanned_total = 0;
  uint64_t ann_candidates_scanned_max = 0;
  uint64_t ann_diskann_query_count = 0;
  uint64_t ann_recent_window_size = 0;
  uint64_t ann_recent_candidates_avg = 0;
  uint64_t ann_recent_candidates_max = 0;
  uint64_t ann_hnsw_recent_candidates_avg = 0;
  uint64_t ann_hnsw_recent_candidates_max = 0;
  uint64_t ann_ivf_recent_candidates_avg = 0;
  uint64_t ann_ivf_recent_candidates_max = 0;
  uint64_t ann_linear_recent_candidates_avg = 0;
  uint64_t ann_linear_recent_candidates_max = 0;
  uint64_t ann_diskann_recent_candidates_avg = 0;
  uint64_t ann_diskann_recent_candidates_max = 0;
  bool operator==(const CollectionStats&) const = default;
};


}  // namespace tesk::engine
