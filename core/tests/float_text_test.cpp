#include "tesk/float_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace tesk;

namespace {

// The reference: std::to_chars' shortest digits, laid out with plain string
// operations.
std::string reference_text(float v) {
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string s(sci, res.ptr);
  std::string sign;
  if (s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  size_t e = s.find('e');
  std::string digits;
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') digits.push_back(s[i]);
  }
  int exp10 = std::stoi(s.substr(e + 1));
  int length = static_cast<int>(digits.size());
  int point = exp10 + 1;
  int k = point - length;
  if (k >= 0 && point <= 13) return sign + digits + std::string(k, '0') + ".0";
  if (point > 0 && point <= 13) return sign + digits.substr(0, point) + "." + digits.substr(point);
  if (point > -6 && point <= 0) return sign + "0." + std::string(-point, '0') + digits;
  std::string m = digits.substr(0, 1);
  if (length > 1) m += "." + digits.substr(1);
  return sign + m + "e" + std::to_string(point - 1);
}

std::string ours(float v) {
  char buf[kF32WriteRoom];
  char* end = write_f32(buf, v);
  EXPECT_LE(static_cast<size_t>(end - buf), kMaxF32Text);
  return std::string(buf, end);
}

float from_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

TEST(FloatText, LayoutOfKnownValues) {
  struct Case {
    float v;
    const char* text;
  } cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {-2.5f, "-2.5"},
      {0.1f, "0.1"},
      {123.456f, "123.456"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1.5e13f, "1.5e13"},
      {1e-5f, "0.00001"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {-std::numeric_limits<float>::denorm_min(), "-1e-45"},
  };
  for (const auto& c : cases) EXPECT_EQ(ours(c.v), c.text) << reference_text(c.v);
}

// Every biased exponent, with the significands at both ends of its range and
// random ones between: every table entry and both rounding-interval shapes
// (the narrower lower half at powers of two) are met.
TEST(FloatText, SameBytesAsToCharsOnEveryExponent) {
  std::mt19937 rng(42);
  for (uint32_t biased = 0; biased < 255; ++biased) {
    for (uint32_t i = 0; i < 4000; ++i) {
      uint32_t fraction;
      if (i < 16) {
        fraction = i;
      } else if (i < 32) {
        fraction = (1u << 23) - 1 - (i - 16);
      } else {
        fraction = rng() & ((1u << 23) - 1);
      }
      for (uint32_t sign : {0u, 1u}) {
        float v = from_bits((sign << 31) | (biased << 23) | fraction);
        ASSERT_EQ(ours(v), reference_text(v)) << std::hex << ((biased << 23) | fraction);
      }
    }
  }
}

TEST(FloatText, DigitsReadBackToTheSameFloat) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    float v = from_bits(rng() & 0x7F7FFFFFu);  // finite patterns
    std::string s = ours(v);
    float back = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_EQ(r.ec, std::errc());
    ASSERT_EQ(back, v) << s;
  }
}

// All 2^31 non-negative finite-or-not patterns against the reference (the
// negative ones differ only by the sign). Minutes of work: run it by hand
// after touching the formatter:
//   tesk_core_tests --gtest_also_run_disabled_tests --gtest_filter='*Exhaustive*'
TEST(FloatText, DISABLED_ExhaustiveAgainstToChars) {
  for (uint64_t bits = 0; bits < 0x7F800000u; ++bits) {
    float v = from_bits(static_cast<uint32_t>(bits));
    char buf[kF32WriteRoom];
    char* end = write_f32(buf, v);
    std::string expect = reference_text(v);
    if (std::string_view(buf, static_cast<size_t>(end - buf)) != expect) {
      FAIL() << std::hex << bits << ": " << std::string(buf, end) << " vs " << expect;
    }
  }
}

namespace {

// The list writer against write_f32 element by element, with the eight-wide
// digits on and off.
void expect_list_matches(const std::vector<float>& values) {
  std::string expect;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) expect += ',';
    expect += std::isfinite(values[i]) ? ours(values[i]) : "null";
  }
  for (bool wide : {true, false}) {
    std::string buf(values.size() * (kMaxF32Text + 1) + kF32WriteRoom, '\0');
    char* end = write_f32_list(buf.data(), values.data(), values.size(), ",", wide);
    ASSERT_EQ(std::string_view(buf.data(), static_cast<size_t>(end - buf.data())), expect)
        << "wide " << wide;
  }
}

}  // namespace

// Lists of every length up to a few blocks of eight, mixing the values the
// eight-wide path takes with those it leaves to the scalar one (zeros,
// subnormals, small integers, infinities, NaN) and every exponent.
TEST(FloatText, ListEqualsElementByElement) {
  std::mt19937 rng(11);
  const float specials[] = {0.0f,
                            -0.0f,
                            1.0f,
                            -3.0f,
                            16777216.0f,
                            1e-45f,
                            1e-40f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN()};
  for (size_t length = 0; length <= 40; ++length) {
    for (int round = 0; round < 50; ++round) {
      std::vector<float> values(length);
      for (float& v : values) {
        v = (rng() % 16 == 0) ? specials[rng() % std::size(specials)]
                              : from_bits(rng() & 0xFF7FFFFFu);
      }
      expect_list_matches(values);
    }
  }
  // Whole blocks of one exponent each, both signs: every table entry through
  // the eight-wide path.
  for (uint32_t biased = 1; biased < 255; ++biased) {
    std::vector<float> values(64);
    for (size_t i = 0; i < values.size(); ++i) {
      uint32_t fraction = i < 8 ? static_cast<uint32_t>(i) : rng() & ((1u << 23) - 1);
      values[i] = from_bits(((i & 1u) << 31) | (biased << 23) | fraction);
    }
    expect_list_matches(values);
  }
}

// The comma-separated list lays out eight values at once while every text
// fits sixteen bytes with its comma: each value at a limit of that layout
// (13 integer digits, 5 leading zeros, 15 characters with the sign, or just
// past them) in every place of a block of ordinary values.
TEST(FloatText, ListAtTheLimitsOfTheEightWideLayout) {
  const float limits[] = {
      1e12f,           -1e12f,         9.876543e12f,  -9.876543e12f,  1e13f,
      1.5e-5f,         -1.5e-5f,       1.2345678e-5f, -1.2345678e-5f, 1.2345678e-6f,
      -0.00012345678f, 0.00012345678f, 123456.79f,    -123456.79f,    1e-7f,
      -3.4028235e38f,  0.1f,           -0.5f,         1.0f,           0.0f};
  for (float limit : limits) {
    for (size_t at = 0; at < 16; ++at) {
      std::vector<float> values(16);
      for (size_t i = 0; i < values.size(); ++i)
        values[i] = (i % 2 ? -0.731f : 1.618034f) * (i + 1);
      values[at] = limit;
      expect_list_matches(values);
    }
  }
}

// Separators of other lengths (a pretty array's line break and indentation,
// one longer than the block the writer copies at once).
TEST(FloatText, ListWithLongerSeparators) {
  std::mt19937 rng(5);
  std::vector<float> values(37);
  for (float& v : values) v = from_bits(rng() & 0xBF7FFFFFu);
  for (std::string separator : {std::string(",\n        "), std::string(40, ';'), std::string()}) {
    std::string expect;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) expect += separator;
      expect += ours(values[i]);
    }
    std::string buf(values.size() * (kMaxF32Text + separator.size()) + kF32WriteRoom, '\0');
    char* end = write_f32_list(buf.data(), values.data(), values.size(), separator);
    EXPECT_EQ(std::string_view(buf.data(), static_cast<size_t>(end - buf.data())), expect);
  }
}

// All positive finite patterns through the list writer, against write_f32.
//   tesk_core_tests --gtest_also_run_disabled_tests --gtest_filter='*ExhaustiveList*'
TEST(FloatText, DISABLED_ExhaustiveListAgainstSingleValues) {
  std::vector<float> values(4096);
  std::string expect, buf(values.size() * (kMaxF32Text + 1) + kF32WriteRoom, '\0');
  for (uint64_t base = 0; base < 0x7F800000u; base += values.size()) {
    expect.clear();
    for (size_t i = 0; i < values.size(); ++i) {
      values[i] = from_bits(static_cast<uint32_t>(base + i));
      if (i > 0) expect += ',';
      char one[kF32WriteRoom];
      expect.append(one, write_f32(one, values[i]));
    }
    char* end = write_f32_list(buf.data(), values.data(), values.size());
    ASSERT_EQ(std::string_view(buf.data(), static_cast<size_t>(end - buf.data())), expect)
        << std::hex << base;
  }
}
