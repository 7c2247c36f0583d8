// One logged change: what the write-ahead log stores and replay applies.
//
// On disk a record is one line of compact JSON, the tag first:
//   {"op":"insert","docs":[...]}   (also "upsert", "update")
//   {"op":"delete","ids":[...]}
// Readers accept the tag anywhere in the object.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tesk/error.h"
#include "tesk/json.h"
#include "tesk/model.h"

namespace tesk::engine {

struct WalRecord {
  enum class Op { Insert, Upsert, Update, Delete };
  Op op = Op::Insert;
  std::vector<Doc> docs;         // insert, upsert, update
  std::vector<std::string> ids;  // delete
};

// A record to be written, borrowing its payload, so a write can be logged
// straight from the caller's documents without copying them.
struct WalRecordView {
  WalRecord::Op op = WalRecord::Op::Insert;
  std::span<const Doc> docs;
  std::span<const std::string> ids;

  WalRecordView() = default;
  WalRecordView(WalRecord::Op o, std::span<const Doc> d, std::span<const std::string> i)
      : op(o), docs(d), ids(i) {}
  WalRecordView(const WalRecord& r)  // NOLINT(google-explicit-constructor)
      : op(r.op), docs(r.docs), ids(r.ids) {}
};

// "insert", "upsert", "update", "delete".
const char* wal_op_name(WalRecord::Op op);

// A record's line (its compact JSON and the line feed) as consecutive
// parts. A large batch is serialised in pieces on the worker pool; the
// pieces stay where they were written, and the log hands them to one
// writev instead of first copying them together. The buffers are kept for
// the next record.
class WalRecordText {
 public:
  // Replaces the text with the record's line.
  void assign(const WalRecordView& record);
  // The parts in order; together they are the line.
  std::span<const std::string_view> parts() const { return parts_; }
  size_t size() const { return size_; }
  // Frees the buffers when a huge batch left them large.
  void release_if_large();

 private:
  std::string head_;                 // the record up to its pieces, or whole
  std::vector<std::string> pieces_;  // documents, each piece after the first led by ','
  std::vector<std::string_view> parts_;
  size_t size_ = 0;
};

// Appends the compact JSON of the record (no line feed).
void append_wal_record_json(std::string& out, const WalRecordView& record);
std::string wal_record_to_json(const WalRecordView& record);

// Pull reader (throws JsonError) and the whole-text form (InvalidArgument
// with the reader's message).
WalRecord read_wal_record(JsonReader& r);
Result<WalRecord> wal_record_from_json(std::string_view text);

}  // namespace tesk::engine
