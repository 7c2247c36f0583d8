/*
 * Classifies code points by character property, encodes code points as UTF-8 and writes strings in
 * a double-quoted, escaped debug form. Properties of code points below 0x80 are answered by direct
 * comparison, the rest by binary search in sorted range tables from the included file.
 * append_debug_quoted decodes one character at a time with decode_utf8 and then either writes a
 * named escape, a hex escape, the replacement character, or the character's original bytes.
 */
#include "tesk/unicode.h"

#include <algorithm>
#include <iterator>

namespace tesk::unicode {

namespace {

struct Range {
  char32_t lo;
  char32_t hi;
};

#include "unicode_tables.inc"

template <size_t N>
bool in_table(const Range (&table)[N], char32_t c) {
  // upper_bound with v < r.lo finds the first range starting after c, so only the range before it
  // can hold c, given sorted, disjoint ranges. Example with ranges [0x41,0x5A] and [0x61,0x7A] and
  // c = 0x62: it is the end, the previous range is [0x61,0x7A] and 0x62 <= 0x7A gives true.
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const Range& r) { return v < r.lo; });
  return it != std::begin(table) && c <= std::prev(it)->hi;
}

void append_hex_escape(std::string& out, char32_t c) {
  static const char* hex = "0123456789abcdef";
  out += "\\u{";
  int shift = 20;
  while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out.push_back(hex[(c >> shift) & 0xF]);
  out.push_back('}');
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  // Values at or above kInvalidBase and UTF-16 surrogates become U+FFFD, so the bytes written
  // always form valid UTF-8.
  if (c >= kInvalidBase || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_alphabetic(char32_t c) {
  // OR with 0x20 maps ASCII 'A'..'Z' onto 'a'..'z', so one range check covers both cases.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return in_table(kAlphabetic, c);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return in_table(kNumeric, c);
}

bool is_alphanumeric(char32_t c) {
  return is_alphabetic(c) || is_numeric(c);
}

bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return in_table(kWhiteSpace, c);
}

bool is_grapheme_extend(char32_t c) {
  // Below 0x300 the table is not searched and the answer is false.
  return c >= 0x300 && in_table(kGraphemeExtend, c);
}

bool is_printable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  return in_table(kPrintable, c);
}

void append_debug_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t pos = 0;
  while (pos < s.size()) {
    size_t len = 0;
    const char32_t c = decode_utf8(s, pos, len);
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (c >= kInvalidBase) {
          // Not text at all: show the replacement character, as a lossy
          // UTF-8 decoder would.
          append_utf8(out, c);
        } else if (is_grapheme_extend(c) || !is_printable(c)) {
          append_hex_escape(out, c);
        } else {
          // A printable character is copied as its original len bytes rather than re-encoded.
          out.append(s.substr(pos, len));
        }
    }
    pos += len;
  }
  out.push_back('"');
}

}  // namespace tesk::unicode
