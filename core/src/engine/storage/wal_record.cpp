#include "tesk/engine/storage/wal_record.h"

#include <optional>

#include "tesk/model_json.h"

namespace tesk::engine {

const char* wal_op_name(WalRecord::Op op) {
  switch (op) {
    case WalRecord::Op::Insert: return "insert";
    case WalRecord::Op::Upsert: return "upsert";
    case WalRecord::Op::Update: return "update";
    case WalRecord::Op::Delete: return "delete";
  }
  return "insert";
}

void append_wal_record_json(std::string& out, const WalRecordView& record) {
  JsonWriter w(out, false);
  w.begin_object();
  w.key("op");
  w.string(wal_op_name(record.op));
  if (record.op == WalRecord::Op::Delete) {
    w.key("ids");
    w.begin_array();
    for (const std::string& id : record.ids) w.string(id);
    w.end_array();
  } else {
    w.key("docs");
    w.begin_array();
    for (const Doc& d : record.docs) write_doc(w, d);
    w.end_array();
  }
  w.end_object();
}

std::string wal_record_to_json(const WalRecordView& record) {
  std::string out;
  append_wal_record_json(out, record);
  return out;
}

namespace {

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
  int payload_seen = 0;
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
        if (is_docs == (*op != WalRecord::Op::Delete)) {
          read_payload(r);
        } else {
          r.skip_value();  // the other variant's payload key is ignored
        }
      } else {
        r.peek();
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
    JsonReader sub(r.text().substr(p.begin, p.end - p.begin));
    read_payload(sub);
  }
  if (payload_seen == 0) throw JsonError{std::string("missing field `") + payload_key() + "`"};
  return rec;
}

Result<WalRecord> wal_record_from_json(std::string_view text) {
  return read_whole<WalRecord>(text, [](JsonReader& r) { return read_wal_record(r); });
}

}  // namespace tesk::engine
