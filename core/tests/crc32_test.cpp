/*
 * Checks crc32 against fixed expected values for inputs from empty to every byte value, then
 * checks that a checksum can be continued: starting from a prefix's CRC and feeding the rest gives
 * the CRC of the whole string.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tesk/crc32.h"

using namespace tesk;

namespace {
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

// Expected values are zlib.crc32 of the same inputs.
TEST(Crc32, MatchesZlibValues) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  struct Case {
    std::string in;
    uint32_t want;
  } cases[] = {
      {"", 0x0},
      {"a", 0xe8b7be43},
      {"abc", 0x352441c2},
      {"123456789", 0xcbf43926},
      {"The quick brown fox jumps over the lazy dog", 0x414fa339},
      {all_bytes, 0x29058c73},
      {std::string(1000, '\xff'), 0xe0533230},
  };
  for (const auto& c : cases) EXPECT_EQ(crc32(bytes_of(c.in)), c.want) << c.in.size();
}

TEST(Crc32, ContinuesAcrossSplitsAtEveryOffset) {
  std::string s = "The quick brown fox jumps over the lazy dog";
  for (size_t cut = 0; cut <= s.size(); ++cut) {
    // Each cut from 0 to the full length is tried, including an empty head and an empty tail, and
    // the substr temporaries live until the end of each full expression, so the spans stay valid.
    uint32_t head = crc32(bytes_of(s.substr(0, cut)));
    EXPECT_EQ(crc32(head, bytes_of(s.substr(cut))), 0x414fa339u) << cut;
  }
}
