#include "tesk/engine/db/database.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

#include "tesk/engine/db/collection_files.h"
#include "tesk/engine/db/messages.h"
#include "tesk/engine/db/snapshot.h"
#include "tesk/engine/storage/snapshot_commit.h"

namespace tesk::engine {

bool DurabilitySettings::checkpoint_due(uint64_t ops, uint64_t bytes) const {
  bool size_due =
      (max_wal_ops && ops >= *max_wal_ops) || (max_wal_bytes && bytes >= *max_wal_bytes);
  if (mode == DurabilityMode::Manual) return size_due;
  return ops >= std::max<uint64_t>(checkpoint_interval, 1) || size_due;
}

Result<std::shared_ptr<Database>> Database::load(const std::string& path, bool read_only) {
  // A writer completes a snapshot commit that a crash interrupted; a reader
  // reads through it without writing.
  if (!read_only) TESK_RETURN_IF_ERROR(finish_snapshot_commit(path));
  auto loaded = load_from_path(path);
  if (!loaded.ok()) return std::move(loaded).error();
  std::shared_ptr<Database> db(new Database(path, std::move(loaded->collection)));
  db->load_warnings_ = std::move(loaded->warnings);
  if (read_only) {
    // A state loaded for readers ignores writes until a writer reloads it.
    db->coll_.option.read_only = true;
  } else {
    auto wal = Wal::open(path, loaded->manifest, loaded->manifest_on_disk, loaded->tail);
    if (!wal.ok()) return std::move(wal).error();
    db->wal_ = std::move(*wal);
  }
  db->remember_directory();
  return db;
}

Result<std::shared_ptr<Database>> Database::create(const std::string& path, Collection c) {
  std::shared_ptr<Database> db(new Database(path, std::move(c)));
  auto wal = Wal::create(db->coll_, path);
  if (!wal.ok()) return std::move(wal).error();
  db->wal_ = std::move(*wal);
  db->remember_directory();
  return db;
}

void Database::remember_directory() {
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    dir_dev_ = static_cast<uint64_t>(st.st_dev);
    dir_ino_ = static_cast<uint64_t>(st.st_ino);
  }
  std::lock_guard<std::mutex> lk(fingerprint_mu_);
  fingerprint_ = fingerprint_directory(path_);
}

bool Database::directory_removed() const {
  // One stat of the path per write: a removed directory, or one replaced by
  // a new collection under the same name, no longer has the identity the
  // state was loaded from. Writing on would put acknowledged records into an
  // unlinked file (or another collection's directory).
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return true;
  return static_cast<uint64_t>(st.st_dev) != dir_dev_ ||
         static_cast<uint64_t>(st.st_ino) != dir_ino_;
}

bool Database::changed_on_disk() const {
  DirFingerprint now = fingerprint_directory(path_);
  std::lock_guard<std::mutex> lk(fingerprint_mu_);
  return !(now == fingerprint_);
}

Status Database::check_writable() const {
  if (stale_) return Error::internal(stale_state_message(path_));
  if (!wal_) return Error::invalid_argument(kReadOnlyMessage);
  if (directory_removed()) return Error::internal(directory_removed_message(path_));
  return Status::OK();
}

Status Database::write(WalRecord record, const DurabilitySettings& settings,
                       WalCounters& counters) {
  std::unique_lock<std::shared_mutex> lk(rw_);
  TESK_RETURN_IF_ERROR(check_writable());
  return write_locked(std::move(record), settings, counters);
}

void Database::apply(WalRecord& record) {
  switch (record.op) {
    case WalRecord::Op::Insert: coll_.insert(std::move(record.docs)); break;
    case WalRecord::Op::Upsert: coll_.upsert(std::move(record.docs)); break;
    case WalRecord::Op::Update: coll_.update(std::move(record.docs)); break;
    case WalRecord::Op::Delete: coll_.remove(record.ids); break;
  }
}

Status Database::write_locked(WalRecord record, const DurabilitySettings& settings,
                              WalCounters& counters) {
  const bool full_sync = settings.mode == DurabilityMode::Always;
  // An insert that can be taken back exactly is applied while the device
  // writes its record out, before the sync (the writer lock keeps everyone
  // out until both are done), and taken back if the sync fails. Other
  // changes are applied once the record is durable.
  const bool apply_early =
      record.op == WalRecord::Op::Insert && coll_.insert_undoable() && !coll_.option.read_only;
  const uint32_t first_slot = coll_.docs.slot_count();
  bool applied = false;
  std::exception_ptr apply_failure;
  std::function<void()> apply_now = [&]() {
    applied = true;
    try {
      apply(record);
    } catch (...) {
      apply_failure = std::current_exception();
    }
  };
  auto written = wal_->append(record, full_sync, apply_early ? &apply_now : nullptr);
  if (!written.ok()) {
    if (applied) coll_.undo_insert(first_slot);
    return std::move(written).error();
  }
  counters.bytes.fetch_add(*written);
  {
    std::lock_guard<std::mutex> lk(fingerprint_mu_);
    fingerprint_.active_segment_size = wal_->active_segment_size();
  }
  if (!apply_early) apply(record);
  // The record is durable: a failure of its application (out of memory)
  // surfaces as it would have after a plain apply.
  if (apply_failure) std::rethrow_exception(apply_failure);
  uint64_t ops = counters.ops.fetch_add(1) + 1;
  if (settings.checkpoint_due(ops, counters.bytes.load())) {
    // The record is durable and applied: the write stands whatever the
    // checkpoint does. A failure leaves the counters as they are, so the
    // next write tries again.
    (void)checkpoint_locked(counters);
  }
  return Status::OK();
}

Result<uint64_t> Database::delete_by_filter(std::string_view filter,
                                            const DurabilitySettings& settings,
                                            WalCounters& counters) {
  std::unique_lock<std::shared_mutex> lk(rw_);
  auto ids = coll_.ids_matching_filter(filter);
  if (!ids.ok()) return std::move(ids).error();
  if (ids->empty()) return uint64_t{0};
  TESK_RETURN_IF_ERROR(check_writable());
  uint64_t n = ids->size();
  WalRecord record;
  record.op = WalRecord::Op::Delete;
  record.ids = std::move(*ids);
  TESK_RETURN_IF_ERROR(write_locked(std::move(record), settings, counters));
  return n;
}

Status Database::checkpoint_locked(WalCounters& counters, bool* committed) {
  if (committed) *committed = false;
  TESK_RETURN_IF_ERROR(check_writable());
  bool done = false;
  Status st = wal_->checkpoint(coll_, &done);
  if (committed) *committed = done;
  {
    // Also after a failure: some snapshot files may have been replaced, and
    // what the directory holds is still exactly what memory holds.
    DirFingerprint now = fingerprint_directory(path_);
    std::lock_guard<std::mutex> lk(fingerprint_mu_);
    fingerprint_ = std::move(now);
  }
  // Once committed, the log the counters measure is folded in.
  if (done) counters.reset();
  // The committed schema is the one in memory: an index file none of its
  // columns names belongs to no index any more, in memory or on disk.
  if (done && index_sweep_pending_.exchange(false)) {
    remove_unreferenced_index_files(path_, coll_.schema);
  }
  return st;
}

Status Database::checkpoint(WalCounters& counters) {
  std::shared_lock<std::shared_mutex> lk(rw_);
  return checkpoint_locked(counters);
}

Status Database::run_schema_change(const std::function<Status(Collection&)>& change,
                                   WalCounters& counters, bool checkpoint_after) {
  std::unique_lock<std::shared_mutex> lk(rw_);
  TESK_RETURN_IF_ERROR(check_writable());
  // Schema changes are not logged: until their checkpoint commits, the
  // directory holds the collection as it was. A change that fails, or whose
  // checkpoint fails before its commit point, is undone in memory too, so
  // that a failed call changed nothing, later writes are logged against the
  // schema on disk, and a reopen finds what memory held.
  CollectionUndo undo(coll_);
  // Also when the change fails: a failed build may have left its file.
  index_sweep_pending_.store(true);
  Status st = change(coll_);
  if (!st.ok()) {
    undo.restore();
    return st;
  }
  if (!checkpoint_after) return Status::OK();
  bool committed = false;
  st = checkpoint_locked(counters, &committed);
  // Past the commit point the change is on disk: the call succeeded, and
  // what failed afterwards (the clean-up) is completed by the next
  // checkpoint or open.
  if (committed) return Status::OK();
  undo.restore();
  return st;
}

std::vector<std::string> Database::take_load_warnings() {
  std::lock_guard<std::mutex> lk(warnings_mu_);
  return std::exchange(load_warnings_, {});
}

CollectionStats Database::stats() const {
  std::shared_lock<std::shared_mutex> lk(rw_);
  CollectionStats s = coll_.stats();
  // Readers never write the manifest: a missing one is derived in memory.
  std::optional<Manifest> m;
  if (wal_) {
    m = wal_->manifest();
  } else if (auto r = read_manifest(path_); r.ok()) {
    m = r->manifest;
  }
  if (m) {
    s.wal_active_seq = m->wal_active_seq;
    s.wal_checkpoint_seq = m->wal_checkpoint_seq;
  }
  return s;
}

}  // namespace tesk::engine
