// The few Unicode facilities the tokenizers need: UTF-8 decoding, the
// alphanumeric and white-space classes, and full lower-casing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tesk::engine {

// Decodes the code point at s[pos] and advances pos past it. A malformed or
// truncated sequence decodes as U+FFFD and advances one byte, so any byte
// string can be walked (stored texts are valid UTF-8; this only keeps a
// damaged one from derailing the walk).
char32_t next_code_point(std::string_view s, size_t& pos);
void append_utf8(std::string& out, char32_t c);

// Alphabetic (derived property) or numeric (general category Nd, Nl, No).
bool is_alphanumeric(char32_t c);
// The White_Space property.
bool is_white_space(char32_t c);
bool is_cased(char32_t c);
bool is_case_ignorable(char32_t c);

// Full lower-casing of a string: the unconditional multi-character mappings
// (U+0130 → "i̇") and the final-sigma rule, with no language tailoring.
std::string to_lower(std::string_view s);

namespace unicode_data {
struct CodeRange {
  char32_t lo, hi;
};
struct LowerPair {
  char32_t cp, lower;
};
struct LowerMulti {
  char32_t cp;
  char32_t lower[3];
  uint8_t len;
};
extern const CodeRange kAlnum[];
extern const CodeRange kCased[];
extern const CodeRange kCaseIgnorable[];
extern const LowerPair kLower[];
extern const LowerMulti kLowerMulti[];
extern const size_t kAlnumSize, kCasedSize, kCaseIgnorableSize, kLowerSize, kLowerMultiSize;
}  // namespace unicode_data

}  // namespace tesk::engine
