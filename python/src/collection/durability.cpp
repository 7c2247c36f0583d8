// The write path: log first, then apply, then an automatic checkpoint when
// one is due — all inside one writer-lock hold, so the log order is the
// apply order.
#include <mutex>

#include "args.h"
#include "collection/ops.h"

namespace tesk::py_api {

// Both the Python-raising check below and the Status-returning paths share this wording.
std::string stale_message(const std::string& path) {
  return "collection state is stale: " + debug_quote(path) + " was reopened or destroyed";
}

void require_writable(const PyCollection& h) {
  if (h.read_only) raise_py(PyExc_ValueError, "collection is read-only");
}

void require_current(const PyCollection& h) {
  if (h.state->stale) raise_py(PyExc_RuntimeError, stale_message(h.path));
}

// Resets the operation and byte counters only after the checkpoint succeeds. After a failure they
// keep growing, so the next write tries again.
Status checkpoint_and_reset(PyCollection& h) {
  SharedState& s = *h.state;
  if (s.stale) return Error::internal(stale_message(h.path));
  if (!s.wal) return Error::invalid_argument("collection is read-only");
  TESK_RETURN_IF_ERROR(s.wal->checkpoint(s.coll));
  h.ops_since_checkpoint->store(0);
  h.bytes_since_checkpoint->store(0);
  return Status::OK();
}

namespace {

Status maybe_checkpoint_locked(PyCollection& h) {
  // The count includes the current write. With max_wal_ops 1000, the thousandth write since the
  // last reset is due.
  uint64_t ops = h.ops_since_checkpoint->fetch_add(1) + 1;
  uint64_t bytes = h.bytes_since_checkpoint->load();
  bool size_due = (h.max_wal_ops && ops >= *h.max_wal_ops) ||
                  (h.max_wal_bytes && bytes >= *h.max_wal_bytes);
  // In Manual mode only the size limits trigger a checkpoint. Otherwise checkpoint_interval 0 is
  // treated as 1, which checkpoints after every write.
  bool due = h.durability == DurabilityMode::Manual
                 ? size_due
                 : ops >= std::max<uint64_t>(h.checkpoint_interval, 1) || size_due;
  if (!due) return Status::OK();
  return checkpoint_and_reset(h);
}

}  // namespace

Status write_with_wal_nogil(PyCollection& h, engine::WalRecord record) {
  if (h.read_only) return Error::invalid_argument("collection is read-only");
  SharedState& s = *h.state;
  // The writer lock is held across append, apply and checkpoint, which keeps log order equal to
  // apply order.
  std::unique_lock<std::shared_mutex> lk(s.rw);
  // Staleness is checked again under the lock, since another thread may have marked the state
  // stale before it was taken.
  if (s.stale) return Error::internal(stale_message(h.path));
  if (!s.wal) return Error::invalid_argument("collection is read-only");
  // The second argument is true only for DurabilityMode::Always.
  auto written = s.wal->append(record, h.durability == DurabilityMode::Always);
  // A failed append returns before the apply, so the collection stays unchanged.
  if (!written.ok()) return std::move(written).error();
  h.bytes_since_checkpoint->fetch_add(*written);
  switch (record.op) {
    case engine::WalRecord::Op::Insert: s.coll.insert(std::move(record.docs)); break;
    case engine::WalRecord::Op::Upsert: s.coll.upsert(std::move(record.docs)); break;
    case engine::WalRecord::Op::Update: s.coll.update(std::move(record.docs)); break;
    case engine::WalRecord::Op::Delete: s.coll.remove(record.ids); break;
  }
  // The write is already logged and applied here, yet a failed checkpoint makes the call return
  // that error.
  return maybe_checkpoint_locked(h);
}

}  // namespace tesk::py_api
