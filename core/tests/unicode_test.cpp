/*
 * Checks the lenient UTF-8 decoder, the character-class predicates and the UTF-8 encoder. A byte
 * that does not begin a well-formed sequence decodes on its own to kInvalidBase plus the byte's
 * value, so it cannot be confused with a real code point. The byte after it then starts a fresh
 * decode. When such markers, or surrogates, are appended back as UTF-8, the encoder writes the
 * replacement character U+FFFD instead of the raw value.
 */
#include "tesk/unicode.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tesk::unicode;

namespace {

// Advances by the len that decode_utf8 reports for each character. Every case here expects invalid
// bytes to consume exactly one byte, so the loop always moves forward.
std::vector<char32_t> decode_all(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t pos = 0; pos < s.size();) {
    size_t len = 0;
    out.push_back(decode_utf8(s, pos, len));
    pos += len;
  }
  return out;
}

// Gives the expected decode of one rejected byte. For example, the truncated "\xe2\x82" yields
// bad(0xE2) followed by bad(0x82), because neither byte forms a complete character.
constexpr char32_t bad(unsigned char b) {
  return kInvalidBase + b;
}

}  // namespace

TEST(Unicode, DecodeIsLenient) {
  struct Case {
    std::string bytes;
    std::vector<char32_t> chars;
  };
  // The "\xff" "a" entry is written as two literals because a hex escape would otherwise swallow
  // the following a. The NUL case is built with an explicit length so that the zero byte is kept
  // in the string.
  const Case cases[] = {
      {"a\u00e9\u20ac\U0001F600", {U'a', 0xE9, 0x20AC, 0x1F600}},
      // Truncated sequences: each byte stands alone.
      {"\xe2\x82", {bad(0xE2), bad(0x82)}},
      {"\xf0\x9f\x98", {bad(0xF0), bad(0x9F), bad(0x98)}},
      // Overlong forms, surrogates and values past U+10FFFF are not text.
      {"\xc0\xaf", {bad(0xC0), bad(0xAF)}},
      {"\xe0\x80\xaf", {bad(0xE0), bad(0x80), bad(0xAF)}},
      {"\xed\xa0\x80", {bad(0xED), bad(0xA0), bad(0x80)}},
      {"\xf4\x90\x80\x80", {bad(0xF4), bad(0x90), bad(0x80), bad(0x80)}},
      {"\xff"
       "a",
       {bad(0xFF), U'a'}},
      {std::string("\0", 1), {0}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_all(c.bytes), c.chars) << c.bytes;
}

TEST(Unicode, Classes) {
  struct Case {
    char32_t c;
    bool alphabetic, numeric, whitespace, printable, extend;
  };
  // Each row gives the expected result of five predicates. is_alphanumeric has no column of its
  // own and is checked as the OR of the alphabetic and numeric columns. Whitespace and printable
  // are independent: the space is both, while tab and the no-break space are whitespace but not
  // printable.
  const Case cases[] = {
      {U'a', true, false, false, true, false},
      {U'Z', true, false, false, true, false},
      {U'7', false, true, false, true, false},
      {U'_', false, false, false, true, false},
      {U' ', false, false, true, true, false},
      {U'\t', false, false, true, false, false},
      {0x7F, false, false, false, false, false},
      {0xA0, false, false, true, false, false},     // no-break space
      {0xB2, false, true, false, true, false},      // superscript two (No)
      {0xE9, true, false, false, true, false},      // é
      {0x301, false, false, false, true, true},     // combining acute (Mn)
      {0x345, true, false, false, true, true},      // combining ypogegrammeni
      {0x663, false, true, false, true, false},     // Arabic-Indic three
      {0x200B, false, false, false, false, false},  // zero width space (Cf)
      {0x2028, false, false, true, false, false},   // line separator
      {0x3000, false, false, true, false, false},   // ideographic space
      {0x540D, true, false, false, true, false},    // 名
      {0x2167, true, true, false, true, false},     // Roman numeral eight (Nl)
      {0xE000, false, false, false, false, false},  // private use
      {0x1F600, false, false, false, true, false},  // emoji
      {0x10FFFF, false, false, false, false, false},
      {bad(0xFF), false, false, false, false, false},
  };
  for (const Case& c : cases) {
    // Streaming the code point in hex identifies which row failed.
    EXPECT_EQ(is_alphabetic(c.c), c.alphabetic) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(is_numeric(c.c), c.numeric) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(is_alphanumeric(c.c), c.alphabetic || c.numeric) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(is_whitespace(c.c), c.whitespace) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(is_printable(c.c), c.printable) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(is_grapheme_extend(c.c), c.extend) << std::hex << static_cast<uint32_t>(c.c);
  }
}

TEST(Unicode, AppendUtf8WritesOnlyText) {
  std::string out;
  // The first four values encode as themselves. The invalid-byte marker and the lone surrogate
  // 0xD800 each become U+FFFD, as the expected string shows.
  for (char32_t c : {char32_t{U'a'}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}, bad(0xFF),
                     char32_t{0xD800}}) {
    append_utf8(out, c);
  }
  EXPECT_EQ(out, "a\u00e9\u20ac\U0001F600\uFFFD\uFFFD");
}
