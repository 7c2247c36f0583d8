// One open collection directory in memory: the engine collection behind its
// reader/writer lock, the durable write path and its checkpoints.
//
// A Database is shared by every handle of this process on one path string
// and kept by the registry of open paths (registry.h) until it is replaced
// or destroyed. Per-handle settings (durability mode, checkpoint thresholds,
// counters, read-only refusal) live in CollectionHandle (handle.h), which is
// what callers use; this class is the shared part.
//
// Locking. Reads (get, queries, statistics) take the reader lock; writes,
// schema changes and their automatic checkpoints take the writer lock, so
// records reach the log in the order they are applied. An explicit
// checkpoint (flush) runs under the reader lock; the Wal serialises
// concurrent checkpoints itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tesk/engine/collection.h"
#include "tesk/engine/db/dir_fingerprint.h"
#include "tesk/engine/storage/manifest.h"
#include "tesk/engine/db/wal_writer.h"
#include "tesk/engine/storage/wal_record.h"
#include "tesk/error.h"

namespace tesk::engine {

enum class DurabilityMode { Always, Interval, Manual };

// When records are synced and automatic checkpoints run.
struct DurabilitySettings {
  DurabilityMode mode = DurabilityMode::Always;
  uint64_t checkpoint_interval = 100;  // 0 acts as 1
  std::optional<uint64_t> max_wal_ops;
  std::optional<uint64_t> max_wal_bytes;

  // Whether an automatic checkpoint is due after `ops` write operations and
  // `bytes` log bytes since the last checkpoint.
  bool checkpoint_due(uint64_t ops, uint64_t bytes) const;
};

// Write operations and log bytes since the last checkpoint of one handle.
struct WalCounters {
  std::atomic<uint64_t> ops{0};
  std::atomic<uint64_t> bytes{0};
  void reset() {
    ops.store(0);
    bytes.store(0);
  }
};

class Database {
 public:
  // Loads the directory (snapshot plus log replay). A writable load also
  // takes over the log (Wal::open); a read-only one writes nothing and
  // leaves the collection's read_only option set.
  static Result<std::shared_ptr<Database>> load(const std::string& path, bool read_only);
  // Writes the first snapshot of a new collection (creating the directory).
  static Result<std::shared_ptr<Database>> create(const std::string& path, Collection c);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& path() const { return path_; }
  bool writable() const { return wal_ != nullptr; }
  bool stale() const { return stale_.load(); }
  // The registry replaced or removed this state: it keeps answering reads,
  // but writing through it would fork the directory's history.
  void mark_stale() { stale_.store(true); }

  // Runs f(const Collection&) under the reader lock and returns its value.
  template <typename F>
  auto read(F&& f) const {
    std::shared_lock<std::shared_mutex> lk(rw_);
    return f(static_cast<const Collection&>(coll_));
  }
  // Runs f(Collection&) under the writer lock, for changes that are not
  // logged and need no checkpoint (the open options).
  template <typename F>
  auto modify_unlogged(F&& f) {
    std::unique_lock<std::shared_mutex> lk(rw_);
    return f(coll_);
  }

  // The write path: log the record (full sync in "always" mode), apply it,
  // then checkpoint when one is due — all in one writer-lock hold. Once the
  // record is logged and applied the write has happened: a failing
  // automatic checkpoint is not reported (a retry by the caller would apply
  // the change twice); the counters keep their values, so it is retried at
  // the next write, and flush() reports it.
  Status write(WalRecord record, const DurabilitySettings& settings, WalCounters& counters);

  // Chooses the ids matching the filter and deletes them as one logged
  // "delete" under one writer-lock hold; the number deleted (a duplicated
  // id counts once per document). Nothing matching: nothing is logged.
  Result<uint64_t> delete_by_filter(std::string_view filter, const DurabilitySettings& settings,
                                    WalCounters& counters);

  // Explicit checkpoint under the reader lock; resets `counters` on success.
  Status checkpoint(WalCounters& counters);

  // A change that is not logged (schema evolution, index and column
  // operations): runs under the writer lock and is made durable by the
  // checkpoint that follows it. Nothing runs when the state cannot be
  // written. All or nothing: when the change fails, or its checkpoint fails
  // before the commit point, the collection in memory is put back as it was
  // (from a copy taken first) and the error returned; once the checkpoint
  // committed the call succeeds, even if its clean-up failed. After the
  // commit, index files that no column names any more are deleted. With
  // checkpoint_after false the change waits in memory for the next
  // checkpoint (optimize without its checkpoint flag).
  Status run_schema_change(const std::function<Status(Collection&)>& change, WalCounters& counters,
                           bool checkpoint_after = true);

  // Engine statistics with the manifest's sequence numbers (the cached one
  // of a writer; readers read the file without creating it).
  CollectionStats stats() const;

  // What the load of this state noticed but could not mend (missing log
  // segments), each handed out once: the open that loaded it passes them on.
  std::vector<std::string> take_load_warnings();

  // Whether the directory differs from what this process last loaded or
  // wrote: manifest bytes, active log segment size, snapshot files' size and
  // modification time. Reads a few small files and stats the rest.
  bool changed_on_disk() const;

 private:
  Database(std::string path, Collection c) : path_(std::move(path)), coll_(std::move(c)) {}

  // Refusals of a write, in the order callers see them: stale state,
  // read-only state, directory removed. Caller holds a lock.
  Status check_writable() const;
  bool directory_removed() const;
  void remember_directory();
  Status write_locked(WalRecord record, const DurabilitySettings& settings, WalCounters& counters);
  // Applies a logged change to the collection (its documents are moved).
  void apply(WalRecord& record);
  // `committed`: whether the checkpoint passed its commit point.
  Status checkpoint_locked(WalCounters& counters, bool* committed = nullptr);

  std::string path_;
  mutable std::shared_mutex rw_;
  Collection coll_;
  // The durable side of a writable state; absent for a read-only load.
  std::unique_ptr<Wal> wal_;
  std::atomic<bool> stale_{false};
  std::mutex warnings_mu_;
  std::vector<std::string> load_warnings_;
  // A schema change ran since the last sweep of index files: once a
  // checkpoint has committed the schema (memory and disk then agree), index
  // files no column names are deleted (a dropped or replaced DiskANN index,
  // a failed build's file).
  std::atomic<bool> index_sweep_pending_{false};
  // Identity of the directory when it was loaded or created: a write after
  // it was removed (or replaced by a new collection) must not go to an
  // unlinked log file or recreate the directory.
  uint64_t dir_dev_ = 0;
  uint64_t dir_ino_ = 0;
  // What this process last saw of or wrote to the directory.
  mutable std::mutex fingerprint_mu_;
  DirFingerprint fingerprint_;
};

}  // namespace tesk::engine
