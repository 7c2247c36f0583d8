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
#include <string_view>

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
// Room write_f32 needs at its output: it writes fixed-size pieces, some
// bytes of which may lie past the end it returns.
inline constexpr size_t kF32WriteRoom = 32;

// Writes a finite float in the system's layout and returns the end: plain
// decimal notation ("1.0", "0.25", "123.5", "-0.0", "0.000001") while the
// decimal point falls after at most 13 integer digits and before at most 5
// leading fractional zeros, scientific otherwise ("1e20", "1.5e-7"). The text
// is at most kMaxF32Text bytes; `out` must have kF32WriteRoom bytes of room.
char* write_f32(char* out, float v);

// Writes `count` floats with `separator` between them ("1.5,-0.25,null"), a
// non-finite one as null, and returns the end: exactly the texts write_f32
// gives. Where the processor allows and `wide` is set, eight values' digits
// are found at once, and with the "," separator eight values whose texts are
// short (most vector values) are also laid out at once. `out` must have
// count * (kMaxF32Text + separator.size()) + kF32WriteRoom bytes of room.
char* write_f32_list(char* out, const float* values, size_t count, std::string_view separator = ",",
                     bool wide = true);

}  // namespace tesk
