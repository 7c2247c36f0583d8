/*
 * Serializes and parses JSON text. JsonWriter appends to a string it is given and keeps a stack of
 * frames. Each frame records whether its open container already has members, so commas and, in
 * pretty mode, two-space indentation per level land in the right place; key() sets a flag so the
 * value after it adds no second separator. Floats are written in shortest round-trip form, and
 * non-finite values become null. JsonReader walks a string_view by position and offers a pull
 * interface as well as a whole-value parse into Json; it throws JsonError with a line and column,
 * which json_parse turns into an Error result.
 */
#include "tesk/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "tesk/float_text.h"
#include "tesk/unicode.h"

namespace tesk {

namespace {

// Lays out the shortest round-trip digits of v: plain decimal notation while
// the decimal exponent stays within (min_kk, max_kk], scientific outside it.
// Bulk data (every vector element) goes through here, so the text is written
// straight into a buffer: at most kMaxFloatText bytes at o, returns the end.
constexpr size_t kMaxFloatText = 32;

template <typename F>
char* format_float(char* o, F v, int max_kk, int min_kk) {
  // Scientific to_chars output supplies the shortest round-trip digits and the exponent in one
  // call; the rest of the function only rearranges them. For example, 1234.5 arrives as
  // "1.2345e+03".
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  // Mantissa digits without the point: "d.ddd" or "d".
  char digits[40];
  int length = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[length++] = *p;
    ++p;
  }
  // Exponent: 'e', a sign, at least two digits.
  ++p;
  bool exp_neg = p < end && *p == '-';
  if (p < end && (*p == '-' || *p == '+')) ++p;
  int exp10 = 0;
  while (p < end) exp10 = exp10 * 10 + (*p++ - '0');
  if (exp_neg) exp10 = -exp10;
  // value = digits × 10^k, and 10^(kk-1) <= value < 10^kk.
  int kk = exp10 + 1;
  int k = kk - length;
  // Integer values in range print their digits, then k zeros, then ".0". For example, 100.0 scans
  // as "1e+02": digits "1", kk 3, k 2, so the output is "100.0". Zero scans as "0e+00" with kk 1
  // and k 0, giving "0.0".
  if (0 <= k && kk <= max_kk) {
    std::memcpy(o, digits, static_cast<size_t>(length));
    o += length;
    std::memset(o, '0', static_cast<size_t>(kk - length));
    o += kk - length;
    *o++ = '.';
    *o++ = '0';
  } else if (0 < kk && kk <= max_kk) {
    // The decimal point falls inside the digits. 1234.5 gives digits "12345", kk 4 and k -1, so
    // the output is "1234", a point, then "5".
    std::memcpy(o, digits, static_cast<size_t>(kk));
    o += kk;
    *o++ = '.';
    std::memcpy(o, digits + kk, static_cast<size_t>(length - kk));
    o += length - kk;
  } else if (min_kk < kk && kk <= 0) {
    *o++ = '0';
    *o++ = '.';
    // Small magnitudes get "0." and -kk zeros before the digits. 0.00012 scans as "1.2e-04" with
    // kk -3, so the output is "0.000" followed by "12".
    std::memset(o, '0', static_cast<size_t>(-kk));
    o += -kk;
    std::memcpy(o, digits, static_cast<size_t>(length));
    o += length;
  } else {
    *o++ = digits[0];
    // Scientific layout: one leading digit, and a point only when more digits follow. With max_kk
    // 16, 1e20 has kk 21 and prints as "1e20".
    if (length > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, static_cast<size_t>(length - 1));
      o += length - 1;
    }
    *o++ = 'e';
    // The exponent is kk-1, written with a minus sign when negative but with no plus sign and no
    // leading zeros.
    o = std::to_chars(o, o + 8, kk - 1).ptr;
  }
  return o;
}

template <typename F>
void append_float(std::string& out, F v, int max_kk, int min_kk) {
  char buf[kMaxFloatText];
  char* o = format_float(buf, v, max_kk, min_kk);
  out.append(buf, static_cast<size_t>(o - buf));
}

}  // namespace

void append_f64(std::string& out, double v) {
  // JSON has no NaN or infinity, so non-finite doubles are written as null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Plain notation covers kk in (-5, 16], which means magnitudes from 1e-5 up to just below 1e16;
  // anything outside that uses scientific form.
  append_float(out, v, 16, -5);
}

void append_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[kF32WriteRoom];
  // write_f32 fills buf, and its return value is taken as the number of bytes to append.
  out.append(buf, write_f32(buf, v));
}

void append_json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// ---------------------------------------------------------------- writer

void JsonWriter::newline_indent() {
  // A line feed and up to 64 levels of indentation in one copy.
  static constexpr char kLine[] =
      "\n                                                                "
      "                                                                ";
  // Indentation is two spaces per open container, so three open frames copy seven characters: a
  // line feed and six spaces. sizeof kLine counts the terminating NUL, which is why the test is
  // strict; deeper nesting appends the spaces separately.
  size_t n = stack_.size() * 2;
  if (n + 1 < sizeof kLine) {
    out_.append(kLine, n + 1);
  } else {
    out_.push_back('\n');
    out_.append(n, ' ');
  }
}

// Called before every value. A value right after key() already has its separator, and a top-level
// value needs none. Otherwise a comma goes before every member but the first, and pretty mode
// starts a new line.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (f.count++ > 0) out_.push_back(',');
  if (pretty_) newline_indent();
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({true, 0});
}

void JsonWriter::end_object() {
  // The frame is popped before indenting, so the closing brace lines up with the parent level. An
  // empty object closes on the same line as "{}".
  Frame f = stack_.back();
  stack_.pop_back();
  if (pretty_ && f.count > 0) newline_indent();
  out_.push_back('}');
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({false, 0});
}

void JsonWriter::end_array() {
  Frame f = stack_.back();
  stack_.pop_back();
  if (pretty_ && f.count > 0) newline_indent();
  out_.push_back(']');
}

void JsonWriter::key(std::string_view k) {
  // Requires an open object frame. The key writes the member separator itself and sets after_key_,
  // so the value that follows does not add a second one.
  Frame& f = stack_.back();
  if (f.count++ > 0) out_.push_back(',');
  if (pretty_) newline_indent();
  append_json_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void JsonWriter::i64(int64_t v) {
  before_value();
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out_.append(b, r.ptr);
}

void JsonWriter::u64(uint64_t v) {
  before_value();
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out_.append(b, r.ptr);
}

void JsonWriter::f64(double v) {
  before_value();
  append_f64(out_, v);
}

void JsonWriter::f32(float v) {
  before_value();
  append_f32(out_, v);
}

void JsonWriter::f32_array(std::span<const float> values) {
  begin_array();
  if (!values.empty()) {
    // Each element is a separator (comma, line feed, indentation) and at
    // most kMaxF32Text bytes of number; write them all through one pointer
    // (the last number may touch kF32WriteRoom bytes).
    size_t indent = pretty_ ? stack_.size() * 2 : 0;
    // The worst case per element is a comma, a line feed, the indent and kMaxF32Text bytes of
    // number. The indent is measured after begin_array, so it is already the element level; with
    // two open frames that is four spaces.
    size_t per = 2 + indent + kMaxF32Text;
    size_t old = out_.size();
    // The string is grown once to the worst-case size so numbers can be written through a raw
    // pointer. The extra kF32WriteRoom bytes at the end absorb the last number's write, and the
    // string is trimmed back to the real length afterwards.
    out_.resize(old + values.size() * per + kF32WriteRoom);
    char* o = out_.data() + old;
    if (!pretty_) {
      o = write_f32_list(o, values.data(), values.size());
    } else {
      // One value a line: the first after a line break, the others after
      // a comma and one.
      std::string separator = ",\n";
      separator.append(indent, ' ');
      // The first element takes the separator without its comma, that is only the line feed and
      // the indent.
      std::memcpy(o, separator.data() + 1, separator.size() - 1);
      o += separator.size() - 1;
      o = write_f32_list(o, values.data(), values.size(), separator);
    }
    out_.resize(static_cast<size_t>(o - out_.data()));
    // Elements bypass before_value, so the count is set here; without it end_array would treat the
    // array as empty and skip the closing line break.
    stack_.back().count = values.size();
  }
  end_array();
}

void JsonWriter::f64_or_null(const std::optional<double>& v) {
  if (v) {
    f64(*v);
  } else {
    null();
  }
}

void JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}

// Recurses through the Json tree with the same writer calls, so separators and indentation stay
// consistent. Discarded and binary values are written as null, and object members follow the Json
// type's iteration order.
void JsonWriter::value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      null();
      break;
    case Json::value_t::boolean: boolean(v.get<bool>()); break;
    case Json::value_t::number_integer: i64(v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: u64(v.get<uint64_t>()); break;
    case Json::value_t::number_float: f64(v.get<double>()); break;
    case Json::value_t::string: string(v.get_ref<const std::string&>()); break;
    case Json::value_t::array:
      begin_array();
      for (const auto& e : v) value(e);
      end_array();
      break;
    case Json::value_t::object:
      begin_object();
      for (const auto& [k, e] : v.items()) {
        key(k);
        value(e);
      }
      end_object();
      break;
    case Json::value_t::binary: null(); break;
  }
}

std::string json_dump(const Json& v, bool pretty) {
  std::string out;
  JsonWriter w(out, pretty);
  w.value(v);
  return out;
}

// ---------------------------------------------------------------- reader

void JsonReader::fail(std::string message) { throw JsonError{std::move(message)}; }

void JsonReader::fail_syntax(const char* what) {
  size_t line = 1, col = 0;
  size_t end = pos_ < s_.size() ? pos_ + 1 : s_.size();
  for (size_t i = 0; i < end; ++i) {
    if (s_[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  fail(std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(col));
}

void JsonReader::skip_ws() {
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    // Only JSON's four whitespace characters are skipped.
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      ++pos_;
    } else {
      break;
    }
  }
}

char JsonReader::peek() {
  skip_ws();
  return pos_ < s_.size() ? s_[pos_] : '\0';
}

bool JsonReader::at_end() {
  skip_ws();
  return pos_ >= s_.size();
}

void JsonReader::expect_end() {
  if (!at_end()) fail_syntax("trailing characters");
}

void JsonReader::expect_char(char c, const char* what) {
  skip_ws();
  if (pos_ >= s_.size()) fail_syntax("EOF while parsing a value");
  if (s_[pos_] != c) fail_syntax(what);
  ++pos_;
}

void JsonReader::enter() {
  // Each nested container raises the depth, and going past max_depth_ throws before any of its
  // contents are parsed.
  if (++depth_ > max_depth_) fail_syntax("recursion limit exceeded");
}

void JsonReader::begin_object() {
  skip_ws();
  if (pos_ >= s_.size()) fail_syntax("EOF while parsing a value");
  if (s_[pos_] != '{') fail_syntax("expected `{`");
  ++pos_;
  enter();
  // first_ keeps one flag per open container. The flag stays true until the first member is read,
  // and it decides whether a comma is required before the next one.
  first_.push_back(true);
}

// Pull protocol: after begin_object, call this repeatedly. A true result leaves the reader at the
// member's value, which the caller must consume before the next call. A false result consumes the
// closing brace and pops the container.
bool JsonReader::next_key(std::string& key) {
  skip_ws();
  if (pos_ >= s_.size()) fail_syntax("EOF while parsing an object");
  if (s_[pos_] == '}') {
    if (!first_.back() && s_[pos_ - 1] == ',') fail_syntax("trailing comma");
    ++pos_;
    first_.pop_back();
    leave();
    return false;
  }
  if (!first_.back()) {
    if (s_[pos_] != ',') fail_syntax("expected `,` or `}`");
    ++pos_;
    skip_ws();
    // Catches a comma followed by optional whitespace and then the closing brace, as in {"a":1 ,
    // }.
    if (pos_ < s_.size() && s_[pos_] == '}') fail_syntax("trailing comma");
  }
  first_.back() = false;
  skip_ws();
  if (pos_ >= s_.size()) fail_syntax("EOF while parsing an object");
  if (s_[pos_] != '"') fail_syntax("key must be a string");
  ++pos_;
  key.clear();
  parse_string_into(key);
  expect_char(':', "expected `:`");
  return true;
}

void JsonReader::begin_array() {
  skip_ws();
  if (pos_ >= s_.size()) fail_syntax("EOF while parsing a value");
  if (s_[pos_] != '[') fail_syntax("expected `[`");
  ++pos_;
  enter();
  first_.push_back(true);
}

// Works like next_key for arrays. A true result means an element follows and must be consumed, and
// ']' ends the loop.
bool JsonReader::next_element() {
  skip_ws();
  if (pos_ >= s_.size()) fail_syntax("EOF while parsing a list");
  if (s_[pos_] == ']') {
    ++pos_;
    first_.pop_back();
    leave();
    return false;
  }
  if (!first_.back()) {
    if (s_[pos_] != ',') fail_syntax("expected `,` or `]`");
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') fail_syntax("trailing comma");
  }
  first_.back() = false;
  return true;
}

// Consumes the literal only when the next four bytes are exactly "null". Otherwise only leading
// whitespace is consumed.
bool JsonReader::try_null() {
  skip_ws();
  if (s_.substr(pos_, 4) == "null") {
    pos_ += 4;
    return true;
  }
  return false;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// pos_ is just past the opening quote.
void JsonReader::parse_string_into(std::string& out) {
  // run marks the start of bytes that are copied verbatim; it is flushed at each escape and at the
  // closing quote.
  size_t run = pos_;
  while (true) {
    if (pos_ >= s_.size()) fail_syntax("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      out.append(s_.data() + run, pos_ - run);
      ++pos_;
      return;
    }
    if (c == '\\') {
      out.append(s_.data() + run, pos_ - run);
      ++pos_;
      if (pos_ >= s_.size()) fail_syntax("EOF while parsing a string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto read4 = [&]() -> uint32_t {
            if (pos_ + 4 > s_.size()) fail_syntax("EOF while parsing a string");
            uint32_t v = 0;
            for (int i = 0; i < 4; ++i) {
              int h = hex_value(s_[pos_ + static_cast<size_t>(i)]);
              if (h < 0) fail_syntax("invalid escape");
              v = (v << 4) | static_cast<uint32_t>(h);
            }
            pos_ += 4;
            return v;
          };
          uint32_t cp = read4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 2 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              pos_ += 2;
              uint32_t lo = read4();
              if (lo < 0xDC00 || lo > 0xDFFF) fail_syntax("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              fail_syntax("lone leading surrogate in hex escape");
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail_syntax("lone leading surrogate in hex escape");
          }
          unicode::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default: fail_syntax("invalid escape");
      }
      run = pos_;
      continue;
    }
    // Raw control bytes must be escaped in JSON, so an unescaped one is a syntax error.
    if (c < 0x20) fail_syntax("control character (\\u0000-\\u001F) found while parsing a string");
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    size_t n = 0;
    // Non-ASCII bytes are validated as UTF-8, and a result at or above kInvalidBase counts as
    // invalid. Valid sequences stay in the run and are copied unchanged, advanced by n bytes.
    if (unicode::decode_utf8(s_, pos_, n) >= unicode::kInvalidBase) {
      fail_syntax("invalid unicode code point");
    }
    pos_ += n;
  }
}

std::string JsonReader::parse_string() {
  skip_ws();
  if (pos_ >= s_.size()) fail_syntax("EOF while parsing a value");
  // A value that is not a string is still parsed so the message can name it. For example, 42
  // yields "invalid type: integer `42`, expected a string".
  if (s_[pos_] != '"') {
    Json v = parse_value();
    fail("invalid type: " + describe(v) + ", expected a string");
  }
  ++pos_;
  std::string out;
  parse_string_into(out);
  return out;
}

// The grammar is checked first: no leading zeros, and at least one digit after a point and after
// an exponent. Plain integers then try uint64 if non-negative or int64 if negative. Anything else,
// including integers too large for those types such as 2^64, is read as a double.
Json JsonReader::parse_number_value() {
  skip_ws();
  size_t start = pos_;
  bool neg = false;
  if (pos_ < s_.size() && s_[pos_] == '-') {
    neg = true;
    ++pos_;
  }
  if (pos_ >= s_.size()) fail_syntax("EOF while parsing a value");
  if (s_[pos_] == '0') {
    ++pos_;
    if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') fail_syntax("invalid number");
  } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
  } else {
    fail_syntax(neg ? "invalid number" : "expected value");
  }
  bool is_float = false;
  if (pos_ < s_.size() && s_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') fail_syntax("invalid number");
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') fail_syntax("invalid number");
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
  }
  const char* b = s_.data() + start;
  const char* e = s_.data() + pos_;
  if (!is_float) {
    if (!neg) {
      uint64_t u;
      auto r = std::from_chars(b, e, u);
      if (r.ec == std::errc() && r.ptr == e) return Json(u);
    } else if (pos_ - start > 2 || s_[start + 1] != '0') {
      int64_t i;
      auto r = std::from_chars(b, e, i);
      if (r.ec == std::errc() && r.ptr == e) return Json(i);
    }
  }
  double d = 0;
  auto r = std::from_chars(b, e, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is an error.
    size_t epos = std::string_view(b, static_cast<size_t>(e - b)).find_first_of("eE");
    // A negative exponent means underflow, so "1e-400" becomes 0.0 and "-1e-400" becomes -0.0.
    // "1e400" overflows and is an error.
    bool tiny = epos != std::string_view::npos && b[epos + 1] == '-';
    if (!tiny) fail_syntax("number out of range");
    d = neg ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    fail_syntax("invalid number");
  }
  return Json(d);
}

Json JsonReader::parse_value() { return parse_value_depth(0); }

Json JsonReader::parse_value_depth(int depth) {
  (void)depth;
  skip_ws();
  if (pos_ >= s_.size()) fail_syntax("EOF while parsing a value");
  char c = s_[pos_];
  // The first byte selects the parse. Literals must match fully, so "nul" fails. Containers
  // recurse through the next_element and next_key protocol.
  switch (c) {
    case 'n':
      if (s_.substr(pos_, 4) != "null") fail_syntax("expected ident");
      pos_ += 4;
      return Json(nullptr);
    case 't':
      if (s_.substr(pos_, 4) != "true") fail_syntax("expected ident");
      pos_ += 4;
      return Json(true);
    case 'f':
      if (s_.substr(pos_, 5) != "false") fail_syntax("expected ident");
      pos_ += 5;
      return Json(false);
    case '"': {
      ++pos_;
      std::string s;
      parse_string_into(s);
      return Json(std::move(s));
    }
    case '[': {
      begin_array();
      Json arr = Json::array();
      auto& vec = arr.get_ref<Json::array_t&>();
      while (next_element()) vec.push_back(parse_value_depth(depth + 1));
      return arr;
    }
    case '{': {
      begin_object();
      Json obj = Json::object();
      auto& map = obj.get_ref<Json::object_t&>();
      std::string k;
      while (next_key(k)) map[k] = parse_value_depth(depth + 1);
      return obj;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return parse_number_value();
      fail_syntax("expected value");
  }
}

// The skipped value is still fully parsed, so malformed content is rejected even when it is
// discarded.
void JsonReader::skip_value() { (void)parse_value(); }

// Builds the text used in type-mismatch messages. Scalars include their value, while arrays and
// objects are named only as "sequence" and "map".
std::string JsonReader::describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float: {
      std::string s = "floating point `";
      append_f64(s, v.get<double>());
      return s + "`";
    }
    case Json::value_t::string: {
      std::string s = "string ";
      append_json_string(s, v.get_ref<const std::string&>());
      return s;
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Result<Json> json_parse(std::string_view text) {
  try {
    JsonReader r(text);
    Json v = r.parse_value();
    // The whole text must be exactly one value plus surrounding whitespace. A JsonError from
    // either step becomes an invalid_argument Error carrying the same message.
    r.expect_end();
    return v;
  } catch (JsonError& e) {
    return Error::invalid_argument(std::move(e.message));
  }
}

}  // namespace tesk
