/*
 * Lowercases UTF-8 text and answers whether a code point is cased or case-ignorable, using sorted
 * tables from the included file. to_lower takes an ASCII-only fast path; otherwise it decodes the
 * whole string into code points first, because the final-sigma rule needs to look at both sides of
 * each capital sigma. Every other code point goes through append_lower, which tries
 * multi-code-point mappings before single ones.
 */
#include "tesk/unicode_case.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "tesk/unicode.h"

namespace tesk::unicode {

namespace {

struct Range {
  char32_t lo;
  char32_t hi;
};
struct LowerPair {
  char32_t cp;
  char32_t lower;
};
struct LowerMulti {
  char32_t cp;
  char32_t lower[3];
  uint8_t len;
};

#include "unicode_case_tables.inc"

template <size_t N>
bool in_table(const Range (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const Range& r) { return v < r.lo; });
  return it != std::begin(table) && c <= std::prev(it)->hi;
}

constexpr char32_t kCapitalSigma = 0x3A3;
constexpr char32_t kFinalSigma = 0x3C2;

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c));
    return;
  }
  // kLowerMulti must be sorted by cp for lower_bound; a match here wins over kLower, and only the
  // first len entries of lower are written.
  auto m = std::lower_bound(std::begin(kLowerMulti), std::end(kLowerMulti), c,
                            [](const LowerMulti& e, char32_t v) { return e.cp < v; });
  if (m != std::end(kLowerMulti) && m->cp == c) {
    for (uint8_t i = 0; i < m->len; ++i) append_utf8(out, m->lower[i]);
    return;
  }
  auto p = std::lower_bound(std::begin(kLower), std::end(kLower), c,
                            [](const LowerPair& e, char32_t v) { return e.cp < v; });
  // A code point with no mapping in either table is written unchanged.
  append_utf8(out, p != std::end(kLower) && p->cp == c ? p->lower : c);
}

// A capital sigma is final when a cased letter precedes it and none follows
// it, looking past case-ignorable characters on both sides.
bool is_final_sigma(const std::vector<char32_t>& cps, size_t i) {
  bool cased_before = false;
  // Counting j down with j-- > 0 visits i-1 down to 0 without unsigned wrap-around.
  for (size_t j = i; j-- > 0;) {
    if (is_case_ignorable(cps[j])) continue;
    cased_before = is_cased(cps[j]);
    break;
  }
  if (!cased_before) return false;
  for (size_t j = i + 1; j < cps.size(); ++j) {
    if (is_case_ignorable(cps[j])) continue;
    return !is_cased(cps[j]);
  }
  // Reaching the end after a cased letter means the sigma ends the word, so it becomes final; a
  // lone "Σ" has no cased letter before it and lowercases to the ordinary small sigma.
  return true;
}

}  // namespace

bool is_cased(char32_t c) { return in_table(kCased, c); }

bool is_case_ignorable(char32_t c) { return in_table(kCaseIgnorable, c); }

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The fast path gives the same result as the full one because ASCII letters map one to one and
  // the sigma rule never applies to ASCII.
  if (std::all_of(s.begin(), s.end(), [](char ch) { return (ch & 0x80) == 0; })) {
    for (char ch : s) out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 0x20) : ch);
    return out;
  }
  std::vector<char32_t> cps;
  for (size_t pos = 0, len = 0; pos < s.size(); pos += len) cps.push_back(decode_utf8(s, pos, len));
  for (size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] == kCapitalSigma && is_final_sigma(cps, i)) {
      append_utf8(out, kFinalSigma);
    } else {
      append_lower(out, cps[i]);
    }
  }
  return out;
}

}  // namespace tesk::unicode
