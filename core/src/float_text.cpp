#include "tesk/float_text.h"

#include <cmath>
#include <cstring>

namespace tesk {

namespace {

// g(m) = floor(10^m * 2^(62 - floor(log2 10^m))) + 1 for m = -31 .. 45: the
// power of ten as a 63-bit fraction, rounded up (exact integer values of
// Python's big integers; the +1 makes every product an over-estimate, which
// the rounding below absorbs in the discarded low word).
constexpr int kMinPow10 = -31;
constexpr uint64_t kPow10[] = {
    0x40E7599625A1FE7B, 0x51212FFBAF0A7E19, 0x65697BFA9ACD1DA0, 0x7EC3DAF941806507,
    0x4F3A68DBC8F03F25, 0x63090312BB2C4EEE, 0x7BCB43D769F762A9, 0x4D5F0A66A23A9DAA,
    0x60B6CD004AC94514, 0x78E480405D7B9659, 0x4B8ED0283A6D3DF8, 0x5E72843249088D76,
    0x760F253EDB4AB0D3, 0x49C97747490EAE84, 0x5C3BD5191B525A25, 0x734ACA5F6226F0AE,
    0x480EBE7B9D58566D, 0x5A126E1A84AE6C08, 0x709709A125DA070A, 0x465E6604B7A84466,
    0x57F5FF85E5925580, 0x6DF37F675EF6EAE0, 0x44B82FA09B5A52CC, 0x55E63B88C230E77F,
    0x6B5FCA6AF2BD215F, 0x431BDE82D7B634DB, 0x53E2D6238DA3C212, 0x68DB8BAC710CB296,
    0x4189374BC6A7EF9E, 0x51EB851EB851EB86, 0x6666666666666667, 0x4000000000000001,
    0x5000000000000001, 0x6400000000000001, 0x7D00000000000001, 0x4E20000000000001,
    0x61A8000000000001, 0x7A12000000000001, 0x4C4B400000000001, 0x5F5E100000000001,
    0x7735940000000001, 0x4A817C8000000001, 0x5D21DBA000000001, 0x746A528800000001,
    0x48C2739500000001, 0x5AF3107A40000001, 0x71AFD498D0000001, 0x470DE4DF82000001,
    0x58D15E1762800001, 0x6F05B59D3B200001, 0x4563918244F40001, 0x56BC75E2D6310001,
    0x6C6B935B8BBD4001, 0x43C33C1937564801, 0x54B40B1F852BDA01, 0x69E10DE76676D081,
    0x422CA8B0A00A4251, 0x52B7D2DCC80CD2E5, 0x6765C793FA10079E, 0x409F9CBC7C4A04C3,
    0x50C783EB9B5C85F3, 0x64F964E68233A770, 0x7E37BE2022C0914C, 0x4EE2D6D415B85ACF,
    0x629B8C891B267183, 0x7B426FAB61F00DE4, 0x4D0985CB1D3608AF, 0x604BE73DE4838ADA,
    0x785EE10D5DA46D91, 0x4B3B4CA85A86C47B, 0x5E0A1FD271287599, 0x758CA7C70D7292FF,
    0x4977E8DC68679BE0, 0x5BD5E313828182D7, 0x72CB5BD86321E38D, 0x47BF19673DF52E38,
    0x59AEDFC10D7279C6,
};

constexpr int kMinExponent = -149;         // of the significand's last bit
constexpr uint32_t kHiddenBit = 1u << 23;  // smallest normal significand

// floor(log10 2^e), floor(log10(3/4 * 2^e)) and floor(log2 10^e) for the
// small exponents met here (fixed-point approximations, exact in range).
int floor_log10_pow2(int e) {
  return static_cast<int>((int64_t{e} * 661971961083) >> 41);
}
int floor_log10_three_quarters_pow2(int e) {
  return static_cast<int>((int64_t{e} * 661971961083 - 274743187321) >> 41);
}
int floor_log2_pow10(int e) {
  return static_cast<int>((int64_t{e} * 913124641741) >> 38);
}

// floor(g * cp / 2^95), with the lowest bit set when that division is not
// exact in the bits kept (round to odd): comparisons against even numbers
// stay exact.
uint32_t round_to_odd(uint64_t g, uint64_t cp) {
  auto hi = static_cast<uint64_t>((static_cast<unsigned __int128>(g) * cp) >> 64);
  return static_cast<uint32_t>((hi >> 31) | (((hi & 0xFFFFFFFFu) + 0xFFFFFFFFu) >> 32));
}

DecimalF32 strip_zeros(uint32_t digits, int exponent) {
  while (digits % 10 == 0) {
    digits /= 10;
    ++exponent;
  }
  return {digits, exponent};
}

// The shortest decimal in the rounding interval of c * 2^q.
DecimalF32 to_decimal(int q, uint32_t c) {
  const uint32_t out = c & 1;  // odd significand: the interval excludes its ends
  const uint64_t cb = uint64_t{c} << 2;
  const uint64_t cbr = cb + 2;
  uint64_t cbl;
  int k;
  if (c != kHiddenBit || q == kMinExponent) {
    cbl = cb - 2;
    k = floor_log10_pow2(q);
  } else {
    // The lower neighbour is closer at a power of two.
    cbl = cb - 1;
    k = floor_log10_three_quarters_pow2(q);
  }
  const int h = q + floor_log2_pow10(-k) + 33;
  const uint64_t g = kPow10[-k - kMinPow10];
  // Four times the value and both interval ends, scaled by 10^-k.
  const uint32_t vb = round_to_odd(g, cb << h);
  const uint32_t vbl = round_to_odd(g, cbl << h);
  const uint32_t vbr = round_to_odd(g, cbr << h);
  const uint32_t s = vb >> 2;
  if (s >= 10) {
    // One digit fewer: the multiples of ten around s. (A normal float has
    // s >= 10^6; small subnormals have s of two digits and may still round
    // to one.)
    uint32_t sp10 = 10 * static_cast<uint32_t>((uint64_t{s} * 1717986919) >> 34);
    uint32_t tp10 = sp10 + 10;
    bool upin = vbl + out <= (sp10 << 2);
    bool wpin = (tp10 << 2) + out <= vbr;
    if (upin != wpin) return strip_zeros(upin ? sp10 : tp10, k);
  }
  const uint32_t t = s + 1;
  bool uin = vbl + out <= (s << 2);
  bool win = (t << 2) + out <= vbr;
  if (uin != win) return strip_zeros(uin ? s : t, k);
  // Both or neither in the interval: the closer one, the even one on a tie.
  int64_t cmp = int64_t{vb} - int64_t{(s + t) << 1};
  return strip_zeros(cmp < 0 || (cmp == 0 && (s & 1) == 0) ? s : t, k);
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Digits of d < 10^9, without a division per digit.
int digit_count(uint32_t d) {
  return 1 + (d >= 10) + (d >= 100) + (d >= 1000) + (d >= 10000) + (d >= 100000) + (d >= 1000000) +
         (d >= 10000000) + (d >= 100000000);
}

// The decimal digits of d, exactly n of them, at o.
void write_digits(char* o, uint32_t d, int n) {
  char* p = o + n;
  while (d >= 100) {
    uint32_t r = d % 100;
    d /= 100;
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * r, 2);
  }
  if (d >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * d, 2);
  } else {
    *--p = static_cast<char>('0' + d);
  }
}

// Layout bounds of the plain notation: the decimal point after at most
// kMaxIntDigits digits, or at most -kMinPoint leading zeros after "0.".
constexpr int kMaxIntDigits = 13;
constexpr int kMinPoint = -6;

}  // namespace

DecimalF32 shortest_decimal_f32(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const uint32_t fraction = bits & (kHiddenBit - 1);
  const int biased = static_cast<int>((bits >> 23) & 0xFF);
  if (biased != 0) {
    const uint32_t c = kHiddenBit | fraction;
    const int q = biased - 150;
    // A small integer is its own shortest form.
    if (q < 0 && q > -24) {
      uint32_t f = c >> -q;
      if ((f << -q) == c) return strip_zeros(f, 0);
    }
    return to_decimal(q, c);
  }
  return to_decimal(kMinExponent, fraction);
}

char* write_f32(char* o, float v) {
  if (std::signbit(v)) *o++ = '-';
  if (v == 0.0f) {
    std::memcpy(o, "0.0", 3);
    return o + 3;
  }
  const DecimalF32 d = shortest_decimal_f32(v);
  const int length = digit_count(d.digits);
  const int point = d.exponent + length;  // value = 0.DIGITS x 10^point
  if (d.exponent >= 0 && point <= kMaxIntDigits) {
    write_digits(o, d.digits, length);
    o += length;
    std::memset(o, '0', static_cast<size_t>(d.exponent));
    o += d.exponent;
    std::memcpy(o, ".0", 2);
    return o + 2;
  }
  if (point > 0 && point <= kMaxIntDigits) {
    // Digits on both sides of the point: write them one place to the right
    // and pull the integer part over the gap.
    write_digits(o + 1, d.digits, length);
    std::memmove(o, o + 1, static_cast<size_t>(point));
    o[point] = '.';
    return o + length + 1;
  }
  if (point > kMinPoint && point <= 0) {
    std::memcpy(o, "0.", 2);
    o += 2;
    std::memset(o, '0', static_cast<size_t>(-point));
    o += -point;
    write_digits(o, d.digits, length);
    return o + length;
  }
  // Scientific: d[.ddd]e<exp>.
  write_digits(o + 1, d.digits, length);
  o[0] = o[1];
  if (length > 1) {
    o[1] = '.';
    o += length + 1;
  } else {
    o += 1;
  }
  *o++ = 'e';
  int e = point - 1;
  if (e < 0) {
    *o++ = '-';
    e = -e;
  }
  if (e >= 10) {
    std::memcpy(o, kDigitPairs + 2 * e, 2);
    return o + 2;
  }
  *o++ = static_cast<char>('0' + e);
  return o;
}

}  // namespace tesk
