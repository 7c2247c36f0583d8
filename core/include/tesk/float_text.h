// Shortest round-trip decimal text of 32-bit floats, the hot path of every
// vector written to the log and the snapshot files.
//
// The digits are those of std::to_chars(v) in its shortest form (the fewest
// significant digits that read back to v; among those the closest to v, ties
// to the even digit), found with the Schubfach method: a few 64x64-bit
// multiplications against a table of powers of ten instead of to_chars'
// general machinery. The tests compare both on every exponent; an exhaustive
// comparison over all 2^32 patterns is in the same test file (disabled by
// default, it takes minutes).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tesk {

// A finite, non-zero float's magnitude as digits x 10^exponent, with the
// trailing zeros of `digits` removed (1 <= digits < 10^9).
struct DecimalF32 {
  uint32_t digits = 0;
  int exponent = 0;
};
DecimalF32 shortest_decimal_f32(float v);

// Longest text write_f32 produces ("-1.17549435e-38" and the like).
inline constexpr size_t kMaxF32Text = 24;

// Writes a finite float in the system's layout and returns the end: plain
// decimal notation ("1.0", "0.25", "123.5", "-0.0", "0.000001") while the
// decimal point falls after at most 13 integer digits and before at most 5
// leading fractional zeros, scientific otherwise ("1e20", "1.5e-7"). At most
// kMaxF32Text bytes.
char* write_f32(char* out, float v);

}  // namespace tesk
