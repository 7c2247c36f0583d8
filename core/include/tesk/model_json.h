// JSON forms of the records: these are file formats (snapshot files and log
// lines), so the key orders and reader errors here are fixed.
#pragma once

#include <string>
#include <string_view>

#include "tesk/error.h"
#include "tesk/json.h"
#include "tesk/model.h"

namespace tesk {

inline constexpr const char* kUntaggedStoredVectorError =
    "data did not match any variant of untagged enum StoredVector";

// Writers.
void write_stored_vector(JsonWriter& w, const StoredVector& v);
void write_doc(JsonWriter& w, const Doc& d);
// write_doc in two halves, for writers whose vectors are not all in
// d.vectors: the head opens the document and its "vectors" object, the
// caller writes the vector members (keys ascending), the tail closes the
// object and writes the fields.
void write_doc_head(JsonWriter& w, const Doc& d);
void write_doc_tail(JsonWriter& w, const Doc& d);
void write_field_schema(JsonWriter& w, const FieldSchema& f);
// The index metadata member of a schema record ("index_param" and its value).
void write_index_param(JsonWriter& w, const std::optional<Json>& p);

std::string stored_vector_to_json(const StoredVector& v, bool pretty = false);
std::string doc_to_json(const Doc& d, bool pretty = false);

// Pull readers; they throw JsonError, which the Result wrappers below (and
// other record readers built on them) turn into errors.
StoredVector read_stored_vector(JsonReader& r);
Doc read_doc(JsonReader& r);
DataType read_data_type(JsonReader& r);
FieldSchema read_field_schema(JsonReader& r);
// Pieces for other record readers: a u32, a JSON value read as absent
// when null, and the "invalid type" error.
uint32_t read_record_u32(JsonReader& r);
std::optional<Json> read_record_optional_value(JsonReader& r);
[[noreturn]] void record_invalid_type(const Json& v, const char* expected);
// A JSON value that already sits in memory.
std::optional<StoredVector> stored_vector_from_value(const Json& v);

// Whole-text readers; the error is InvalidArgument with the reader's text.
Result<StoredVector> stored_vector_from_json(std::string_view text);
Result<Doc> doc_from_json(std::string_view text);

// Runs a pull-reader over a whole text, mapping JsonError to InvalidArgument.
template <typename T, typename F>
Result<T> read_whole(std::string_view text, F&& read) {
  try {
    JsonReader r(text);
    T value = read(r);
    r.expect_end();
    return value;
  } catch (JsonError& e) {
    return Error::invalid_argument(std::move(e.message));
  }
}

// Helper for record readers: tracks which keys were seen, reports the
// "duplicate field `{}`" and "missing field `{}`" errors.
class FieldTracker {
 public:
  explicit FieldTracker(std::initializer_list<const char*> names) : names_(names) {}
  // Index of key among the known names, or -1. Throws on a repeat.
  int see(const std::string& key);
  // Throws "missing field `{}`" for the first required name not seen.
  void require(std::initializer_list<int> required) const;
  bool seen(int i) const { return (mask_ >> i) & 1u; }

 private:
  std::vector<const char*> names_;
  uint64_t mask_ = 0;
};

}  // namespace tesk
