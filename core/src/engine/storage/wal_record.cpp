/*
 * Turns write-ahead log records into single JSON lines and parses them back. `assign` builds the
 * text as a list of string views over the object's own buffers (`head_`, the reused `pieces_` and
 * a constant tail), so a writer can send the parts without joining them; the views stay tied to
 * those buffers until the next `assign` or `release_if_large`. Batches of at least `kParallelDocs`
 * documents are serialised in pieces on the global pool, each piece into its own buffer.
 * `read_wal_record` accepts the `op` tag before or after the payload, saving payload text seen
 * early and reading it once the tag is known.
 */
#include "tesk/engine/storage/wal_record.h"

#include <optional>

#include "tesk/model_json.h"
#include "tesk/thread_pool.h"

namespace tesk::engine {

const char* wal_op_name(WalRecord::Op op) {
  switch (op) {
    case WalRecord::Op::Insert: return "insert";
    case WalRecord::Op::Upsert: return "upsert";
    case WalRecord::Op::Update: return "update";
    case WalRecord::Op::Delete: return "delete";
  }
  // Reached only by a value outside the four enumerators, which is named "insert".
  return "insert";
}

namespace {

// Batches at least this large are serialised in pieces on the worker pool.
// Below it, waking a worker costs about what it saves (measured: a batch of
// 64 vectors of 128 dimensions took longer on two threads than on one).
constexpr size_t kParallelDocs = 256;
// Target documents per parallel piece, before the per-thread cap below lowers the piece count.
constexpr size_t kDocsPerPiece = 32;

// The compact text of docs, comma-separated: exactly what a compact array
// holds between its brackets.
void append_docs_json(std::string& out, std::span<const Doc> docs) {
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i > 0) out.push_back(',');
    JsonWriter w(out, false);
    write_doc(w, docs[i]);
  }
}

}  // namespace

void WalRecordText::assign(const WalRecordView& record) {
  head_.clear();
  parts_.clear();
  head_ += "{\"op\":";
  append_json_string(head_, wal_op_name(record.op));
  // Closes the array and the object and ends the line, so each record takes exactly one line of a
  // segment.
  static constexpr std::string_view kTail = "]}\n";
  if (record.op == WalRecord::Op::Delete) {
    head_ += ",\"ids\":[";
    for (size_t i = 0; i < record.ids.size(); ++i) {
      if (i > 0) head_.push_back(',');
      append_json_string(head_, record.ids[i]);
    }
    // Delete records and small batches keep the whole line in `head_`, which becomes the only part
    // at the `parts_.empty()` check below.
    head_ += kTail;
  } else if (record.docs.size() < kParallelDocs) {
    head_ += ",\"docs\":[";
    append_docs_json(head_, record.docs);
    head_ += kTail;
  } else {
    head_ += ",\"docs\":[";
    const std::span<const Doc> docs = record.docs;
    ThreadPool& pool = global_pool();
    const size_t threads = pool.size();
    // Several pieces per thread even out documents of unequal size.
    size_t pieces = std::min((docs.size() + kDocsPerPiece - 1) / kDocsPerPiece, 8 * (threads + 1));
    const size_t per = (docs.size() + pieces - 1) / pieces;
    pieces = (docs.size() + per - 1) / per;
    // `pieces_` only grows. Slots past `pieces` keep text from earlier records but are never added
    // to `parts_`.
    if (pieces_.size() < pieces) pieces_.resize(pieces);
    std::vector<std::string>& text = pieces_;
    // Each task writes only `text[p]`, so tasks share no output buffer. Piece 0 has no leading
    // comma, so the pieces in order form exactly the comma-separated list.
    pool.run_with_caller(pieces, [&text, &docs, per](size_t p) {
      const size_t begin = p * per;
      const size_t end = std::min(docs.size(), begin + per);
      std::string& out = text[p];
      out.clear();
      if (p > 0) out.push_back(',');
      append_docs_json(out, docs.subspan(begin, end - begin));
    });
    // Here `head_` ends at the opening '[': the documents stay in their pieces and are never
    // copied into one buffer.
    parts_.push_back(head_);
    for (size_t p = 0; p < pieces; ++p) parts_.push_back(pieces_[p]);
    parts_.push_back(kTail);
  }
  if (parts_.empty()) parts_.push_back(head_);
  size_ = 0;
  for (std::string_view p : parts_) size_ += p.size();
}

// Frees the buffers once their total capacity passes 16 MiB (16 << 20 bytes), so one huge batch
// does not keep that memory. Below the limit they are kept for reuse. After a release `parts_` is
// empty and `size_` is 0, so the text must be assigned again before use.
void WalRecordText::release_if_large() {
  size_t held = head_.capacity();
  for (const std::string& p : pieces_) held += p.capacity();
  if (held <= (16u << 20)) return;
  parts_.clear();
  size_ = 0;
  std::string().swap(head_);
  std::vector<std::string>().swap(pieces_);
}

void append_wal_record_json(std::string& out, const WalRecordView& record) {
  WalRecordText text;
  text.assign(record);
  out.reserve(out.size() + text.size());
  for (std::string_view p : text.parts()) out += p;
  // The last part always ends with the "\n" of `kTail` or of the head, so this leaves the record
  // without its line break.
  out.pop_back();  // the line feed
}

std::string wal_record_to_json(const WalRecordView& record) {
  std::string out;
  append_wal_record_json(out, record);
  return out;
}

namespace {

// The offending value is parsed only to describe its type in the message.
[[noreturn]] void invalid_type(const Json& v, const char* expected) {
  throw JsonError{"invalid type: " + JsonReader::describe(v) + ", expected " + expected};
}

std::vector<Doc> read_docs(JsonReader& r) {
  if (r.peek() != '[') invalid_type(r.parse_value(), "a sequence");
  std::vector<Doc> docs;
  r.begin_array();
  while (r.next_element()) docs.push_back(read_doc(r));
  return docs;
}

std::vector<std::string> read_ids(JsonReader& r) {
  if (r.peek() != '[') invalid_type(r.parse_value(), "a sequence");
  std::vector<std::string> ids;
  r.begin_array();
  while (r.next_element()) ids.push_back(r.parse_string());
  return ids;
}

WalRecord::Op parse_op(JsonReader& r) {
  std::string name = r.parse_string();
  if (name == "insert") return WalRecord::Op::Insert;
  if (name == "upsert") return WalRecord::Op::Upsert;
  if (name == "update") return WalRecord::Op::Update;
  if (name == "delete") return WalRecord::Op::Delete;
  throw JsonError{"unknown variant `" + name +
                  "`, expected one of `insert`, `upsert`, `update`, `delete`"};
}

}  // namespace

// Example: {"docs":[...],"op":"delete","ids":["a"]}. The docs text is saved as pending, `op`
// becomes Delete, and "ids" is read at once. The pending docs are then dropped because Delete
// wants ids.
WalRecord read_wal_record(JsonReader& r) {
  if (r.peek() != '{') invalid_type(r.parse_value(), "internally tagged enum WalRecord");
  WalRecord rec;
  std::optional<WalRecord::Op> op;
  // Payloads met before the tag: their text, read once the tag is known.
  struct Pending {
    bool is_docs;
    size_t begin, end;
  };
  std::vector<Pending> pending;
  // Counts payloads read under the op's key, both direct and replayed from `pending`. A second one
  // is reported as a duplicate field.
  int payload_seen = 0;
  // Dereferences `op`, so it is called only after the tag is known.
  auto payload_key = [&]() { return *op == WalRecord::Op::Delete ? "ids" : "docs"; };
  auto read_payload = [&](JsonReader& in) {
    if (++payload_seen > 1) throw JsonError{std::string("duplicate field `") + payload_key() + "`"};
    if (*op == WalRecord::Op::Delete) {
      rec.ids = read_ids(in);
    } else {
      rec.docs = read_docs(in);
    }
  };

  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    if (key == "op") {
      if (op) throw JsonError{"duplicate field `op`"};
      op = parse_op(r);
    } else if (key == "docs" || key == "ids") {
      bool is_docs = key == "docs";
      if (op) {
        // Docs belong to every op except Delete, and ids belong to Delete.
        if (is_docs == (*op != WalRecord::Op::Delete)) {
          read_payload(r);
        } else {
          r.skip_value();  // the other variant's payload key is ignored
        }
      } else {
        r.peek();
        // Saves the value's byte range in `r.text()` and skips it, because the tag that decides
        // how to read it may still come later.
        size_t begin = r.pos();
        r.skip_value();
        pending.push_back({is_docs, begin, r.pos()});
      }
    } else {
      r.skip_value();
    }
  }
  if (!op) throw JsonError{"missing field `op`"};
  rec.op = *op;
  bool want_docs = *op != WalRecord::Op::Delete;
  for (const Pending& p : pending) {
    if (p.is_docs != want_docs) continue;
    // A separate reader over just the saved value, so the main reader's position is not disturbed.
    JsonReader sub(r.text().substr(p.begin, p.end - p.begin));
    read_payload(sub);
  }
  // Example: {"op":"delete"} fails with "missing field `ids`".
  if (payload_seen == 0) throw JsonError{std::string("missing field `") + payload_key() + "`"};
  return rec;
}

Result<WalRecord> wal_record_from_json(std::string_view text) {
  return read_whole<WalRecord>(text, [](JsonReader& r) { return read_wal_record(r); });
}

}  // namespace tesk::engine
