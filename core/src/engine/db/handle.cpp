/*
 * Gives callers a view of a shared Database, adding this handle's durability settings, its own
 * read-only flag and the process lock it keeps alive. Reads run through Database::read with a
 * lambda over the collection. Writes are built into a WalRecord and passed to Database::write or
 * delete_by_filter, together with the handle's settings and counters_. Schema changes and flushes
 * check the handle's flag and staleness first.
 */
#include "tesk/engine/db/handle.h"

#include "tesk/engine/db/messages.h"
#include "tesk/engine/schema/schema_ops.h"

namespace tesk::engine {

// Holding lock_ keeps the process lock's descriptor open for as long as any handle sharing it
// exists.
CollectionHandle::CollectionHandle(std::string path, DurabilitySettings settings, bool read_only,
                                   std::shared_ptr<Database> db, std::shared_ptr<LockFile> lock)
    : path_(std::move(path)),
      settings_(settings),
      read_only_(read_only),
      db_(std::move(db)),
      lock_(std::move(lock)) {}

// Only the handle's flag and staleness are checked here; the directory identity is checked again
// by the Database under its writer lock.
Status CollectionHandle::check_can_write() const {
  if (read_only_) return Error::invalid_argument(kReadOnlyMessage);
  if (db_->stale()) return Error::internal(stale_state_message(path_));
  return Status::OK();
}

// Validation runs first under a read lock, so invalid vectors are reported before the read-only
// refusal.
Status CollectionHandle::write(WalRecord::Op op, std::vector<Doc> docs) {
  TESK_RETURN_IF_ERROR(
      db_->read([&](const Collection& c) { return c.validate_doc_vectors(docs); }));
  if (read_only_) return Error::invalid_argument(kReadOnlyMessage);
  WalRecord record;
  record.op = op;
  record.docs = std::move(docs);
  // Database::write checks staleness, the log writer and the directory identity again under the
  // writer lock.
  return db_->write(std::move(record), settings_, *counters_);
}

Status CollectionHandle::remove(std::vector<std::string> ids) {
  if (read_only_) return Error::invalid_argument(kReadOnlyMessage);
  WalRecord record;
  record.op = WalRecord::Op::Delete;
  record.ids = std::move(ids);
  return db_->write(std::move(record), settings_, *counters_);
}

Result<uint64_t> CollectionHandle::delete_by_filter(std::string_view filter) {
  if (read_only_) return Error::invalid_argument(kReadOnlyMessage);
  return db_->delete_by_filter(filter, settings_, *counters_);
}

std::optional<Doc> CollectionHandle::get(std::string_view id) const {
  return db_->read([&](const Collection& c) { return c.get(id); });
}

// Ids are looked up in the given order, missing ones are skipped, and a repeated id yields its
// document again.
std::vector<Doc> CollectionHandle::fetch(const std::vector<std::string>& ids) const {
  return db_->read([&](const Collection& c) {
    std::vector<Doc> out;
    for (const std::string& id : ids) {
      if (std::optional<Doc> d = c.get(id)) out.push_back(std::move(*d));
    }
    return out;
  });
}

uint64_t CollectionHandle::count() const {
  return db_->read([](const Collection& c) { return static_cast<uint64_t>(c.docs.size()); });
}

CollectionSchema CollectionHandle::schema() const {
  return db_->read([](const Collection& c) { return c.schema; });
}

// The shared option's read_only flag can be cleared when a writer opens the same path, so the
// handle's own flag is ORed in.
CollectionOption CollectionHandle::option() const {
  CollectionOption o = db_->read([](const Collection& c) { return c.option; });
  o.read_only = o.read_only || read_only_;
  return o;
}

// The per-checkpoint log counters come from this handle's counters_, not from the Database.
CollectionStats CollectionHandle::stats() const {
  CollectionStats s = db_->stats();
  s.read_only = s.read_only || read_only_;
  s.wal_ops_since_checkpoint = counters_->ops.load();
  s.wal_bytes_since_checkpoint = counters_->bytes.load();
  return s;
}

// The checkpoint runs under the Database's shared lock, so it can overlap reads.
Status CollectionHandle::flush() {
  TESK_RETURN_IF_ERROR(check_can_write());
  return db_->checkpoint(*counters_);
}

Status CollectionHandle::run_schema_change(const std::function<Status(Collection&)>& change,
                                           bool checkpoint_after) {
  TESK_RETURN_IF_ERROR(check_can_write());
  return db_->run_schema_change(change, *counters_, checkpoint_after);
}

// Going through run_schema_change means a failed drop is undone in memory, as well as a checkpoint
// that fails before its commit.
Status CollectionHandle::drop_index(const std::string& column) {
  return run_schema_change([&](Collection& c) { return engine::drop_index(c, column); });
}

Status CollectionHandle::drop_column(const std::string& column) {
  return run_schema_change([&](Collection& c) { return engine::drop_column(c, column); });
}

}  // namespace tesk::engine
