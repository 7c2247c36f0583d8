// A handle on an open collection: what a program holds to read and write
// one collection directory.
//
// Handles are cheap to copy; copies share everything. Several handles of one
// process on the same path string share one Database (the in-memory
// collection) and one process lock, but each has its own durability
// settings, its own counters of operations and log bytes since its last
// checkpoint, and its own read-only refusal.
//
//   auto h = create_and_open("/data/c", schema, {}, {});   // lifecycle.h
//   h->insert(docs);                                     // logged, applied
//   h->read([&](const Collection& c) { return c.query(q, 10, metric); });
//   h->flush();                                          // checkpoint now
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tesk/engine/db/database.h"
#include "tesk/engine/db/lock_file.h"
#include "tesk/error.h"
#include "tesk/model.h"

namespace tesk::engine {

class CollectionHandle {
 public:
  CollectionHandle(std::string path, DurabilitySettings settings, bool read_only,
                   std::shared_ptr<Database> db, std::shared_ptr<LockFile> lock);

  const std::string& path() const { return path_; }
  const DurabilitySettings& settings() const { return settings_; }
  bool read_only() const { return read_only_; }
  Database& db() const { return *db_; }
  const WalCounters& counters() const { return *counters_; }

  // Document writes: one logged record each, also for an empty batch.
  // Dense dimensions and finiteness are checked first (under the reader
  // lock); then a read-only handle fails with InvalidArgument "collection is
  // read-only", a stale state or a removed directory with Internal.
  Status insert(std::vector<Doc> docs) { return write(WalRecord::Op::Insert, std::move(docs)); }
  Status upsert(std::vector<Doc> docs) { return write(WalRecord::Op::Upsert, std::move(docs)); }
  Status update(std::vector<Doc> docs) { return write(WalRecord::Op::Update, std::move(docs)); }
  Status remove(std::vector<std::string> ids);
  Status write(WalRecord::Op op, std::vector<Doc> docs);

  // Deletes the documents a (validated, non-blank) filter expression
  // selects; the number deleted.
  Result<uint64_t> delete_by_filter(std::string_view filter);

  std::optional<Doc> get(std::string_view id) const;
  // The found documents of `ids`, in the order of `ids` (a repeated id
  // repeats its document); unknown ids are left out.
  std::vector<Doc> fetch(const std::vector<std::string>& ids) const;
  // Documents stored, duplicate ids counted.
  uint64_t count() const;
  CollectionSchema schema() const;
  // The shared state's options; read_only is also set for a read-only handle.
  CollectionOption option() const;
  // Engine statistics, the manifest's sequence numbers and this handle's
  // counters; read_only is also set for a read-only handle.
  CollectionStats stats() const;

  // Runs f(const Collection&) under the reader lock.
  template <typename F>
  auto read(F&& f) const {
    return db_->read(std::forward<F>(f));
  }

  // Checkpoint now (under the reader lock).
  Status flush();
  // A schema-changing operation: runs under the writer lock, then
  // checkpoints (such changes are never logged). The entry point for index
  // and column operations; drop_index and drop_column use it.
  Status run_schema_change(const std::function<Status(Collection&)>& change,
                           bool checkpoint_after = true);
  // The refusals checked before any lock: a read-only handle
  // (InvalidArgument "collection is read-only"), then a stale state.
  Status check_can_write() const;
  Status drop_index(const std::string& column);
  Status drop_column(const std::string& column);

  uint32_t default_index_concurrency() const { return default_index_concurrency_->load(); }
  void set_default_index_concurrency(uint32_t n) { default_index_concurrency_->store(n); }

 private:

  std::string path_;
  DurabilitySettings settings_;
  bool read_only_ = false;
  std::shared_ptr<Database> db_;
  std::shared_ptr<WalCounters> counters_ = std::make_shared<WalCounters>();
  std::shared_ptr<LockFile> lock_;
  std::shared_ptr<std::atomic<uint32_t>> default_index_concurrency_ =
      std::make_shared<std::atomic<uint32_t>>(0);
};

}  // namespace tesk::engine
