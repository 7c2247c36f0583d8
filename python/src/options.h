// Option classes of the collection operations and the Python face of the
// statistics snapshot. Each is an immutable value: read-only attributes, no
// setters (repr, equality, hashing and pickling: values.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "tesk/engine/stats/stats.h"
#include "tesk/model.h"

namespace tesk::py_api {

namespace py = pybind11;

// CollectionOption: only the three settings that take effect are kept.
struct PyCollectionOption {
  tesk::CollectionOption option;
};

struct PyIndexOption {
  uint32_t concurrency = 0;
};

struct PyOptimizeOption {
  uint32_t concurrency = 0;
  bool compact_docs = false;
  bool sort_by_id = false;
  bool prune_orphan_columns = false;
  bool rebuild_ann_metadata = true;
  bool checkpoint = true;
};

struct PyAddColumnOption {
  uint32_t concurrency = 0;
};

struct PyAlterColumnOption {
  uint32_t concurrency = 0;
};

struct PyCollectionStats {
  tesk::engine::CollectionStats stats;
};

// CollectionOption, IndexOption, OptimizeOption, AddColumnOption,
// AlterColumnOption, CollectionStats, in that order.
void register_option_classes(py::module_& m);

// The counters of CollectionStats after collection_name, doc_count and
// read_only, in their registration order (its pickled state lists them so).
struct StatsCounter {
  const char* name;
  uint64_t engine::CollectionStats::*member;
};
std::vector<StatsCounter> collection_stats_counters();

}  // namespace tesk::py_api
