// JSON values and the text codec used for every file and log line.
//
// Values are nlohmann::json with std::map objects, so object keys always come
// out in ascending byte order and integers keep their signed/unsigned/float
// kind. Text is produced and parsed by our own writer and pull reader: the
// writer prints floats in the shortest round-trip form, the reader reports
// the error texts callers rely on ("missing field `id`", ...), detects
// duplicated record keys and lets record readers pull bulk arrays of numbers
// straight into typed buffers without building a DOM.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "tesk/error.h"

namespace tesk {

using Json = nlohmann::json;

// Deepest nesting of arrays/objects the reader accepts.
inline constexpr int kJsonMaxDepth = 512;

// Shortest round-trip text of a float ("1.0", "0.25", "1e20", "1.5e-7").
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);
void append_json_string(std::string& out, std::string_view s);

// Builds JSON text, compact or pretty (two-space indentation, one element
// per line, "[]"/"{}" for empty containers, no trailing newline).
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void i64(int64_t v);
  void u64(uint64_t v);
  void f64(double v);  // non-finite → null
  void f32(float v);   // non-finite → null
  // An array of f32 values, the same text as begin_array, f32 per element,
  // end_array; the fast path for dense vectors.
  void f32_array(std::span<const float> values);
  void f64_or_null(const std::optional<double>& v);
  void string(std::string_view s);
  void value(const Json& v);

  std::string& out() { return out_; }
  bool pretty() const { return pretty_; }
  // Number of open containers: the indentation level of the next line.
  size_t depth() const { return stack_.size(); }
  // For streaming writers of large values: writes the separator a value
  // needs here and returns the buffer, to which the caller appends exactly
  // one complete value laid out for depth().
  std::string& raw_value() {
    before_value();
    return out_;
  }

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  bool pretty_;
  // One entry per open container: count of elements written so far.
  struct Frame {
    bool is_object;
    size_t count;
  };
  std::vector<Frame> stack_;
  bool after_key_ = false;
};

std::string json_dump(const Json& v, bool pretty = false);

// Thrown inside the reader; converted to Error at the record-reader boundary.
struct JsonError {
  std::string message;
};

// A pull parser over a complete text.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text, int max_depth = kJsonMaxDepth)
      : s_(text), max_depth_(max_depth) {}

  // Next significant character without consuming it ('\0' at end).
  char peek();
  bool at_end();
  // Fails with "trailing characters" unless only white space is left.
  void expect_end();

  void begin_object();  // consumes '{'
  // Reads the next key of the current object; false at '}' (consumed).
  bool next_key(std::string& key);
  void begin_array();   // consumes '['
  // True when another element follows; false at ']' (consumed).
  bool next_element();

  Json parse_value();
  void skip_value();
  std::string parse_string();
  bool try_null();  // consumes "null" when present

  // A JSON number, classified as JSON holds it.
  Json parse_number_value();

  // Error helpers that produce the texts the record readers promise.
  [[noreturn]] void fail(std::string message);
  [[noreturn]] void fail_syntax(const char* what);
  static std::string describe(const Json& v);  // "integer `5`", "string \"a\""...

  size_t pos() const { return pos_; }
  std::string_view text() const { return s_; }

 private:
  void skip_ws();
  void expect_char(char c, const char* what);
  Json parse_value_depth(int depth);
  void parse_string_into(std::string& out);
  void enter();
  void leave() { --depth_; }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  int max_depth_;
  // Comma bookkeeping per open container.
  std::vector<bool> first_;
};

// Parses a whole text into a value (duplicate keys: the later one wins).
Result<Json> json_parse(std::string_view text);

}  // namespace tesk
