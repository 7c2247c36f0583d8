// The shared state of one open collection and the Python handle on it.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "collection/lifecycle.h"
#include "tesk/engine/collection.h"
#include "tesk/engine/storage/wal.h"

namespace tesk::py_api {

namespace py = pybind11;

// One per path and process, shared by every handle on that path and kept by
// the collection registry until destroy.
struct SharedState {
  std::string path;
  // Reader/writer lock over everything below.
  std::shared_mutex rw;
  engine::Collection coll;
  // The durable side of a writable state: cached manifest, open log segment,
  // checkpoint mutex. Absent for a state loaded read-only.
  std::unique_ptr<engine::Wal> wal;
  // Set when the registry entry is replaced (create_and_open, reload) or
  // removed (destroy): a stale state still answers reads, but writing
  // through it would fork the directory's history.
  std::atomic<bool> stale{false};

  SharedState(std::string p, engine::Collection c) : path(std::move(p)), coll(std::move(c)) {}
};

enum class DurabilityMode { Always, Interval, Manual };

struct PyCollection {
  std::string path;
  DurabilityMode durability = DurabilityMode::Always;
  uint64_t checkpoint_interval = 100;
  std::optional<uint64_t> max_wal_ops;
  std::optional<uint64_t> max_wal_bytes;
  bool read_only = false;
  std::shared_ptr<SharedState> state;
  std::shared_ptr<std::atomic<uint64_t>> ops_since_checkpoint =
      std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> bytes_since_checkpoint =
      std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<LockFile> process_lock;
  std::shared_ptr<std::atomic<uint32_t>> default_index_concurrency =
      std::make_shared<std::atomic<uint32_t>>(0);
};

// Collection registry (path string → shared state).
std::shared_ptr<SharedState> registry_lookup(const std::string& path);
// Inserts, replacing (and marking stale) any earlier entry.
void registry_insert(const std::string& path, std::shared_ptr<SharedState> state);
// Removes (and marks stale) the entry, if any.
void registry_remove(const std::string& path);

}  // namespace tesk::py_api
