/*
 * Provides UTF-8 decoding and encoding, character property tests and lowercasing. Property tests
 * binary-search sorted range tables from `unicode_data`, with a shortcut for ASCII. `to_lower`
 * maps each code point through the multi-character table first and then the one-to-one table. It
 * adds one context rule, the final form of capital sigma, which needs the code points on both
 * sides.
 */
#include "tesk/engine/unicode.h"

#include <algorithm>
#include <vector>

namespace tesk::engine {

namespace ud = unicode_data;

// Requires pos < s.size(). A malformed sequence moves `pos` by a single byte and yields U+FFFD, so
// decoding always advances and picks up again at the next byte.
char32_t next_code_point(std::string_view s, size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char b0 = p[pos];
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  // Example: "\xE2\x82" at the end of the text needs 3 bytes but only 2 remain, so the result is
  // U+FFFD and `pos` moves by 1.
  if (pos + len > n) {
    ++pos;
    return 0xFFFD;
  }
  for (size_t i = 1; i < len; ++i) {
    unsigned char b = p[pos + i];
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

// Chooses 1 to 4 bytes by the value's size. Example: U+00E9 becomes 0xC0|(0xE9>>6) = C3, then
// 0x80|(0xE9&0x3F) = A9.
void append_utf8(std::string& out, char32_t c) {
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

namespace {

// The table must be sorted by `hi`, with inclusive ranges that do not overlap. c lies in a range
// only if the first range ending at or above c also starts at or below it.
bool in_ranges(const ud::CodeRange* table, size_t size, char32_t c) {
  const ud::CodeRange* end = table + size;
  // First range whose upper end is at or above c.
  const ud::CodeRange* it =
      std::lower_bound(table, end, c, [](const ud::CodeRange& r, char32_t v) { return r.hi < v; });
  return it != end && it->lo <= c;
}

constexpr char32_t kCapitalSigma = 0x3A3;
constexpr char32_t kFinalSigma = 0x3C2;

}  // namespace

bool is_alphanumeric(char32_t c) {
  // OR-ing in 0x20 folds 'A'..'Z' onto 'a'..'z', so one range check covers both cases.
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return in_ranges(ud::kAlnum, ud::kAlnumSize, c);
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_cased(char32_t c) { return in_ranges(ud::kCased, ud::kCasedSize, c); }

bool is_case_ignorable(char32_t c) {
  return in_ranges(ud::kCaseIgnorable, ud::kCaseIgnorableSize, c);
}

namespace {

// Multi-character mappings take priority over one-to-one pairs. A code point in neither table is
// written out unchanged.
void append_lower_char(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c));
    return;
  }
  const ud::LowerMulti* mend = ud::kLowerMulti + ud::kLowerMultiSize;
  const ud::LowerMulti* m = std::lower_bound(
      ud::kLowerMulti, mend, c, [](const ud::LowerMulti& e, char32_t v) { return e.cp < v; });
  if (m != mend && m->cp == c) {
    for (uint8_t i = 0; i < m->len; ++i) append_utf8(out, m->lower[i]);
    return;
  }
  const ud::LowerPair* end = ud::kLower + ud::kLowerSize;
  const ud::LowerPair* it = std::lower_bound(
      ud::kLower, end, c, [](const ud::LowerPair& e, char32_t v) { return e.cp < v; });
  append_utf8(out, it != end && it->cp == c ? it->lower : c);
}

// Capital sigma at position i is final when a cased letter precedes it
// (across case-ignorable characters) and none follows it (likewise).
bool is_final_sigma(const std::vector<char32_t>& cps, size_t i) {
  // Scans back past case-ignorable characters to the nearest other one. If none is cased, the
  // sigma stays non-final.
  bool before = false;
  for (size_t j = i; j-- > 0;) {
    if (is_case_ignorable(cps[j])) continue;
    before = is_cased(cps[j]);
    break;
  }
  if (!before) return false;
  for (size_t j = i + 1; j < cps.size(); ++j) {
    if (is_case_ignorable(cps[j])) continue;
    return !is_cased(cps[j]);
  }
  // Nothing cased follows, for example at the end of "ΟΔΟΣ", so the result is ς.
  return true;
}

}  // namespace

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Pure ASCII needs no decoding and no sigma context, so it is lowered byte by byte.
  bool ascii = std::all_of(s.begin(), s.end(), [](char ch) { return (ch & 0x80) == 0; });
  if (ascii) {
    for (char ch : s) out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 0x20) : ch);
    return out;
  }
  std::vector<char32_t> cps;
  // All code points are decoded before any output, because the sigma rule looks both ways.
  // Malformed bytes become U+FFFD and are written out as EF BF BD.
  for (size_t pos = 0; pos < s.size();) cps.push_back(next_code_point(s, pos));
  for (size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] == kCapitalSigma && is_final_sigma(cps, i)) {
      append_utf8(out, kFinalSigma);
    } else {
      append_lower_char(out, cps[i]);
    }
  }
  return out;
}

}  // namespace tesk::engine
