// Option classes of the collection operations and the Python face of the
// statistics snapshot. Each is an immutable value: read-only attributes, no
// setters, no custom repr, equality or hashing.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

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

}  // namespace tesk::py_api
