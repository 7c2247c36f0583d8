#include "tesk/float_text.h"

#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// floor(p / 2^95), with the lowest bit set when that division is not exact
// in the bits kept (round to odd): comparisons against even numbers stay
// exact.
uint32_t round_to_odd(unsigned __int128 p) {
  auto hi = static_cast<uint64_t>(p >> 64);
  return static_cast<uint32_t>((hi >> 31) | (((hi & 0xFFFFFFFFu) + 0xFFFFFFFFu) >> 32));
}

DecimalF32 strip_zeros(DecimalF32 d) {
  while (d.digits % 10 == 0) {
    d.digits /= 10;
    ++d.exponent;
  }
  return d;
}

// The shortest decimal in the rounding interval of c * 2^q; its digits may
// still end in zeros.
inline DecimalF32 to_decimal(int q, uint32_t c) {
  const uint32_t out = c & 1;  // odd significand: the interval excludes its ends
  const uint64_t cb = uint64_t{c} << 2;
  // The interval's ends lie `lower` and 2 quarter-units below and above.
  int lower;
  int k;
  if (c != kHiddenBit || q == kMinExponent) {
    lower = 2;
    k = floor_log10_pow2(q);
  } else {
    // The lower neighbour is closer at a power of two.
    lower = 1;
    k = floor_log10_three_quarters_pow2(q);
  }
  const int h = q + floor_log2_pow10(-k) + 33;
  const uint64_t g = kPow10[-k - kMinPow10];
  // Four times the value and both interval ends, scaled by 10^-k: one
  // product, the ends g * ((cb -+ step) << h) reached by adding g << h
  // shifted, which is exact.
  using u128 = unsigned __int128;
  const u128 center = u128{g} * (cb << h);
  const u128 unit = u128{g} << h;
  const uint32_t vb = round_to_odd(center);
  const uint32_t vbl = round_to_odd(center - unit * static_cast<unsigned>(lower));
  const uint32_t vbr = round_to_odd(center + (unit << 1));
  const uint32_t s = vb >> 2;
  // One digit fewer: the multiples of ten around s, if exactly one of them
  // is in the interval. (A normal float has s >= 10^6; small subnormals have
  // s of two digits and may still round to one.) Both outcomes are computed
  // and one picked, with no branch: which one wins is as good as random.
  const uint32_t sp10 = 10 * static_cast<uint32_t>((uint64_t{s} * 1717986919) >> 34);
  const uint32_t tp10 = sp10 + 10;
  const bool upin = vbl + out <= (sp10 << 2);
  const bool wpin = (tp10 << 2) + out <= vbr;
  const bool shorter = (s >= 10) & (upin != wpin);
  const uint32_t shorter_digits = upin ? sp10 : tp10;
  const uint32_t t = s + 1;
  const bool uin = vbl + out <= (s << 2);
  const bool win = (t << 2) + out <= vbr;
  // Both or neither in the interval: the closer one, the even one on a tie.
  const int64_t cmp = int64_t{vb} - int64_t{(s + t) << 1};
  const bool closer_s = (cmp < 0) | ((cmp == 0) & ((s & 1) == 0));
  const bool pick_s = (uin & !win) | (!(uin ^ win) & closer_s);
  const uint32_t digits = pick_s ? s : t;
  return {shorter ? shorter_digits : digits, k};
}

// Whether the normal float c * 2^q is an integer below 2^23 (q < 0), which
// is its own shortest form. One test, not two: values of 1 and more pass the
// range test as often as not, and a branch on it would be mispredicted that
// often.
inline bool is_small_integer(int q, uint32_t c) {
  const unsigned shift = static_cast<unsigned>(-q) & 31;
  return (static_cast<unsigned>(-q - 1) < 23u) & ((c & ((1u << shift) - 1)) == 0);
}

// The magnitude of a finite, non-zero float (sign bit clear) as digits x
// 10^exponent, the digits possibly ending in zeros.
inline DecimalF32 decimal_of(uint32_t bits) {
  const uint32_t fraction = bits & (kHiddenBit - 1);
  const int biased = static_cast<int>(bits >> 23);
  if (biased != 0) {
    const uint32_t c = kHiddenBit | fraction;
    const int q = biased - 150;
    if (is_small_integer(q, c)) return {c >> -q, 0};
    return to_decimal(q, c);
  }
  return to_decimal(kMinExponent, fraction);
}

constexpr uint32_t kPow10u32[] = {1,      10,      100,      1000,      10000,
                                  100000, 1000000, 10000000, 100000000, 1000000000};

// Decimal digits of 1 <= d < 10^9, from its bit length.
inline int digit_count(uint32_t d) {
  int t = ((32 - __builtin_clz(d)) * 1233) >> 12;
  return t + 1 - (d < kPow10u32[t]);
}

// The eight decimal digits of d < 10^8 as one byte each (0..9), the most
// significant in the lowest byte: 4+4 digits in two 32-bit lanes, then 2+2
// in four 16-bit lanes, then single digits in eight bytes, each step one
// multiply by a reciprocal for all lanes at once.
inline uint64_t eight_digits(uint32_t d) {
  uint64_t merged = uint64_t{d / 10000} | (uint64_t{d % 10000} << 32);
  uint64_t div100 = ((merged * 10486) >> 20) & ((0x7FULL << 32) | 0x7FULL);
  merged -= div100 * 100;
  merged = (merged << 16) | div100;
  uint64_t div10 = ((merged * 103) >> 10) & 0x000F000F000F000FULL;
  merged -= div10 * 10;
  return (merged << 8) | div10;
}

// Layout bounds of the plain notation: the decimal point after at most
// kMaxIntDigits digits, or at most -kMinPoint leading zeros after "0.".
constexpr int kMaxIntDigits = 13;
constexpr int kMinPoint = -6;

constexpr uint64_t kZeroChars = 0x3030303030303030ULL;

// A magnitude's digits as text: sixteen bytes (lo, hi) holding exactly nine
// digits (the shortest digits scaled up, so the first is never zero), then
// zeros; n of the nine are significant, and the value is 0.DIGITS x 10^point.
struct DigitText {
  uint64_t lo, hi;
  int n, point;
};

inline DigitText digit_text(DecimalF32 d) {
  const int length = digit_count(d.digits);
  const uint32_t nine = d.digits * kPow10u32[9 - length];
  const uint32_t first = nine / 100000000;
  const uint64_t rest = eight_digits(nine - first * 100000000);
  const uint64_t text = rest + kZeroChars;
  return {uint64_t{'0' + first} | (text << 8), (text >> 56) | (kZeroChars << 8),
          // nine less the zero digits at the end
          9 - (rest == 0 ? 8 : __builtin_clzll(rest) / 8), d.exponent + length};
}

// Writes the digits in the system's layout. The plain layouts are the
// sixteen bytes with a point put in or a "0.00" prefix put before, by shifts
// and masks, then stored whole: no loop and no branch on the number of digits
// or the point's place. The store may reach past the returned end, up to 16
// bytes from `o`.
inline char* lay_out(char* o, const DigitText& t) {
  using u128 = unsigned __int128;
  const int n = t.n;
  const int point = t.point;
  if (point > kMinPoint && point <= kMaxIntDigits) {
    const u128 digits = (u128{t.hi} << 64) | t.lo;
    // DIGITS[0, point) "." DIGITS[point, max(n, point + 1)): the zeros after
    // the digits fill an integer's places and its ".0".
    const int at = point > 0 ? point : 0;
    const u128 below = (u128{1} << (8 * at)) - 1;
    const u128 with_point = (digits & below) | (u128{'.'} << (8 * at)) | ((digits & ~below) << 8);
    const int fraction = n - point;
    const int with_point_length = point + 1 + (fraction > 1 ? fraction : 1);
    // "0." and -point zeros, then DIGITS[0, n).
    const int prefix = point <= 0 ? 2 - point : 2;
    const u128 shifted =
        (digits << (8 * prefix)) | (u128{0x3030303030302E30ULL} & ((u128{1} << (8 * prefix)) - 1));
    const int shifted_length = prefix + n;
    const u128 out = point > 0 ? with_point : shifted;
    std::memcpy(o, &out, 16);
    return o + (point > 0 ? with_point_length : shifted_length);
  }
  char digits[16];
  std::memcpy(digits, &t.lo, 8);
  std::memcpy(digits + 8, &t.hi, 8);
  // Scientific: d[.ddd]e<exp>.
  o[0] = digits[0];
  if (n > 1) {
    o[1] = '.';
    std::memcpy(o + 2, digits + 1, 8);
    o += n + 1;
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
    o[0] = static_cast<char>('0' + e / 10);
    o[1] = static_cast<char>('0' + e % 10);
    return o + 2;
  }
  *o++ = static_cast<char>('0' + e);
  return o;
}

#if defined(__x86_64__)
#define TESK_FLOAT_TEXT_WIDE 1
// GCC's AVX-512 headers trip -Wuninitialized on their own placeholders, and
// -Wpsabi on vector arguments of these file-local helpers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wpsabi"

bool cpu_has_wide_digits() {
  static const bool ok = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                         __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512bw");
  return ok;
}

#define TESK_WIDE_TARGET __attribute__((target("avx512f,avx512dq,avx512cd,avx512bw")))

// round_to_odd(g * (cbx << h)) in each lane: floor(g * cbx / 2^(64 - h))
// from the 32-bit halves of g, then the scalar rounding.
TESK_WIDE_TARGET inline __m512i odd_high(__m512i g, __m512i g_hi, __m512i up, __m512i down,
                                         __m512i cbx) {
  const __m512i low32 = _mm512_set1_epi64(0xFFFFFFFF);
  const __m512i lo_part = _mm512_mul_epu32(g, cbx);
  const __m512i upper =
      _mm512_add_epi64(_mm512_mul_epu32(g_hi, cbx), _mm512_srli_epi64(lo_part, 32));
  const __m512i hi = _mm512_or_si512(_mm512_sllv_epi64(upper, up),
                                     _mm512_srlv_epi64(_mm512_and_si512(lo_part, low32), down));
  const __mmask8 inexact = _mm512_test_epi64_mask(hi, low32);
  const __m512i r = _mm512_srli_epi64(hi, 31);
  return _mm512_and_si512(_mm512_mask_or_epi64(r, inexact, r, _mm512_set1_epi64(1)), low32);
}

// The digit text of eight values, one per 64-bit lane (DigitText's fields).
struct WideDigits {
  __m512i lo, hi, n, point;
};

// decimal_of and digit_text for eight normal floats that are not small
// integers (sign bits clear), one per 64-bit lane: the same arithmetic step
// for step (some products narrower, with the same results), so the same
// digits. The scalar product g * (cb << h) >> 64 is taken as
// (g * cb) >> (64 - h), g * cb from 32-bit halves (cb < 2^26 and
// 33 <= h <= 36 for normal floats).
TESK_WIDE_TARGET inline WideDigits digits_x8(const uint32_t* bits) {
  const __m512i b =
      _mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits)));
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i fraction = _mm512_and_si512(b, _mm512_set1_epi64(kHiddenBit - 1));
  const __m512i c = _mm512_or_si512(fraction, _mm512_set1_epi64(kHiddenBit));
  const __m512i q = _mm512_sub_epi64(_mm512_srli_epi64(b, 23), _mm512_set1_epi64(150));
  // At a power of two the lower neighbour is closer.
  const __mmask8 pow2 = _mm512_cmpeq_epi64_mask(fraction, _mm512_setzero_si512());
  // The floors of the logarithms with 32-bit factors (one 32x32-bit product
  // each): the same values as the scalar forms for the exponents of normal
  // floats.
  const __m512i k = _mm512_mask_blend_epi64(
      pow2, _mm512_srai_epi64(_mm512_mul_epi32(q, _mm512_set1_epi64(315653)), 20),
      _mm512_srai_epi64(_mm512_sub_epi64(_mm512_mul_epi32(q, _mm512_set1_epi64(631305)),
                                         _mm512_set1_epi64(261663)),
                        21));
  const __m512i neg_k = _mm512_sub_epi64(_mm512_setzero_si512(), k);
  const __m512i h = _mm512_add_epi64(
      _mm512_add_epi64(q,
                       _mm512_srai_epi64(_mm512_mul_epi32(neg_k, _mm512_set1_epi64(1741647)), 19)),
      _mm512_set1_epi64(33));
  const __m512i g = _mm512_i64gather_epi64(_mm512_sub_epi64(neg_k, _mm512_set1_epi64(kMinPow10)),
                                           reinterpret_cast<const long long*>(kPow10), 8);
  const __m512i g_hi = _mm512_srli_epi64(g, 32);
  const __m512i up = _mm512_sub_epi64(h, _mm512_set1_epi64(32));    // 1..4
  const __m512i down = _mm512_sub_epi64(_mm512_set1_epi64(64), h);  // 28..31
  const __m512i cb = _mm512_slli_epi64(c, 2);
  const __m512i vb = odd_high(g, g_hi, up, down, cb);
  const __m512i vbl =
      odd_high(g, g_hi, up, down,
               _mm512_sub_epi64(cb, _mm512_mask_blend_epi64(pow2, _mm512_set1_epi64(2), one)));
  const __m512i vbr = odd_high(g, g_hi, up, down, _mm512_add_epi64(cb, _mm512_set1_epi64(2)));
  const __m512i odd = _mm512_and_si512(c, one);
  const __m512i s = _mm512_srli_epi64(vb, 2);
  const __m512i s10 = _mm512_srli_epi64(_mm512_mul_epu32(s, _mm512_set1_epi64(1717986919)), 34);
  const __m512i sp10 = _mm512_add_epi64(_mm512_slli_epi64(s10, 3), _mm512_slli_epi64(s10, 1));
  const __m512i tp10 = _mm512_add_epi64(sp10, _mm512_set1_epi64(10));
  const __m512i vbl_odd = _mm512_add_epi64(vbl, odd);
  const __mmask8 upin = _mm512_cmple_epu64_mask(vbl_odd, _mm512_slli_epi64(sp10, 2));
  const __mmask8 wpin =
      _mm512_cmple_epu64_mask(_mm512_add_epi64(_mm512_slli_epi64(tp10, 2), odd), vbr);
  const __mmask8 shorter =
      _kand_mask8(_mm512_cmpge_epu64_mask(s, _mm512_set1_epi64(10)), _kxor_mask8(upin, wpin));
  const __m512i shorter_digits = _mm512_mask_blend_epi64(upin, tp10, sp10);
  const __m512i t = _mm512_add_epi64(s, one);
  const __mmask8 uin = _mm512_cmple_epu64_mask(vbl_odd, _mm512_slli_epi64(s, 2));
  const __mmask8 win = _mm512_cmple_epu64_mask(_mm512_add_epi64(_mm512_slli_epi64(t, 2), odd), vbr);
  const __m512i mid = _mm512_slli_epi64(_mm512_add_epi64(s, t), 1);
  const __mmask8 closer_s =
      _kor_mask8(_mm512_cmplt_epu64_mask(vb, mid),
                 _kand_mask8(_mm512_cmpeq_epi64_mask(vb, mid), _mm512_testn_epi64_mask(s, one)));
  const __mmask8 pick_s =
      _kor_mask8(_kandn_mask8(win, uin), _kandn_mask8(_kxor_mask8(uin, win), closer_s));
  const __m512i digits =
      _mm512_mask_blend_epi64(shorter, _mm512_mask_blend_epi64(pick_s, t, s), shorter_digits);

  // digit_text
  const __m512i pow10_lo = _mm512_setr_epi64(1, 10, 100, 1000, 10000, 100000, 1000000, 10000000);
  const __m512i pow10_hi = _mm512_setr_epi64(100000000, 1000000000, 0, 0, 0, 0, 0, 0);
  const __m512i bit_length = _mm512_sub_epi64(_mm512_set1_epi64(64), _mm512_lzcnt_epi64(digits));
  const __m512i tl = _mm512_srli_epi64(_mm512_mul_epu32(bit_length, _mm512_set1_epi64(1233)), 12);
  const __mmask8 below =
      _mm512_cmplt_epu64_mask(digits, _mm512_permutex2var_epi64(pow10_lo, tl, pow10_hi));
  const __m512i length =
      _mm512_mask_sub_epi64(_mm512_add_epi64(tl, one), below, _mm512_add_epi64(tl, one), one);
  const __m512i scale =
      _mm512_permutex2var_epi64(pow10_lo, _mm512_sub_epi64(_mm512_set1_epi64(9), length), pow10_hi);
  const __m512i nine = _mm512_mul_epu32(digits, scale);
  const __m512i first =
      _mm512_srli_epi64(_mm512_mul_epu32(nine, _mm512_set1_epi64(0x55E63B89)), 57);
  const __m512i rest =
      _mm512_sub_epi64(nine, _mm512_mul_epu32(first, _mm512_set1_epi64(100000000)));
  const __m512i hi4 = _mm512_srli_epi64(_mm512_mul_epu32(rest, _mm512_set1_epi64(0xD1B71759)), 45);
  const __m512i lo4 = _mm512_sub_epi64(rest, _mm512_mul_epu32(hi4, _mm512_set1_epi64(10000)));
  // Each step's parts fit 16-bit lanes: x / 100 = (x * 5243) >> 19 for
  // x < 10^4 and x / 10 = (x * 103) >> 10 for x < 100, as 16-bit products.
  __m512i merged = _mm512_or_si512(hi4, _mm512_slli_epi64(lo4, 32));
  const __m512i div100 = _mm512_srli_epi16(_mm512_mulhi_epu16(merged, _mm512_set1_epi32(5243)), 3);
  merged = _mm512_sub_epi64(merged, _mm512_mullo_epi16(div100, _mm512_set1_epi32(100)));
  merged = _mm512_or_si512(_mm512_slli_epi64(merged, 16), div100);
  const __m512i div10 = _mm512_srli_epi16(_mm512_mullo_epi16(merged, _mm512_set1_epi16(103)), 10);
  merged = _mm512_sub_epi64(merged, _mm512_mullo_epi16(div10, _mm512_set1_epi16(10)));
  const __m512i eight = _mm512_or_si512(_mm512_slli_epi64(merged, 8), div10);
  // lzcnt of zero is 64: eight zero digits, as the scalar form counts them.
  const __m512i n =
      _mm512_sub_epi64(_mm512_set1_epi64(9), _mm512_srli_epi64(_mm512_lzcnt_epi64(eight), 3));
  const __m512i zeros = _mm512_set1_epi64(static_cast<long long>(kZeroChars));
  const __m512i text = _mm512_add_epi64(eight, zeros);
  const __m512i lo =
      _mm512_or_si512(_mm512_add_epi64(first, _mm512_set1_epi64('0')), _mm512_slli_epi64(text, 8));
  const __m512i hi = _mm512_or_si512(_mm512_srli_epi64(text, 56), _mm512_slli_epi64(zeros, 8));
  const __m512i point = _mm512_add_epi64(k, length);
  return {lo, hi, n, point};
}

TESK_WIDE_TARGET void store_digit_text(const WideDigits& d, DigitText* out) {
  alignas(64) uint64_t lo_v[8], hi_v[8];
  alignas(64) int64_t n_v[8], point_v[8];
  _mm512_store_si512(lo_v, d.lo);
  _mm512_store_si512(hi_v, d.hi);
  _mm512_store_si512(n_v, d.n);
  _mm512_store_si512(point_v, d.point);
  for (int i = 0; i < 8; ++i) {
    out[i] = {lo_v[i], hi_v[i], static_cast<int>(n_v[i]), static_cast<int>(point_v[i])};
  }
}

TESK_WIDE_TARGET void digit_text_x8(const uint32_t* bits, DigitText* out) {
  store_digit_text(digits_x8(bits), out);
}

bool cpu_has_wide_layout() {
  static const bool ok = cpu_has_wide_digits() && __builtin_cpu_supports("avx512vbmi");
  return ok;
}

#define TESK_LAYOUT_TARGET __attribute__((target("avx512f,avx512dq,avx512cd,avx512bw,avx512vbmi")))

// Byte b of the packed word of value (first_value + lane), in every byte
// of the lane.
TESK_LAYOUT_TARGET inline __m512i lane_field(__m512i words, int first_value, int b) {
  const __m512i at =
      _mm512_add_epi8(_mm512_setr_epi32(0, 0, 0, 0, 0x04040404, 0x04040404, 0x04040404, 0x04040404,
                                        0x08080808, 0x08080808, 0x08080808, 0x08080808, 0x0C0C0C0C,
                                        0x0C0C0C0C, 0x0C0C0C0C, 0x0C0C0C0C),
                      _mm512_set1_epi8(static_cast<char>(4 * first_value + b)));
  return _mm512_permutexvar_epi8(at, words);
}

// The texts of four values, one per lane: `digits` holds each value's
// sixteen digit characters in its lane, `words` the packed sign, point and
// length of all eight values.
TESK_LAYOUT_TARGET inline __m512i lane_text(__m512i digits, __m512i words, int first_value) {
  // The other characters, in the second table of the permute (index 64 on).
  constexpr char kMinus = 64, kDot = 65, kComma = 66, kZero = 67;
  const __m512i specials =
      _mm512_zextsi128_si512(_mm_setr_epi8('-', '.', ',', '0', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  const __m512i j = _mm512_set4_epi32(0x0F0E0D0C, 0x0B0A0908, 0x07060504, 0x03020100);
  const __m512i lane_base = _mm512_setr_epi32(
      0, 0, 0, 0, 0x10101010, 0x10101010, 0x10101010, 0x10101010, 0x20202020, 0x20202020,
      0x20202020, 0x20202020, 0x30303030, 0x30303030, 0x30303030, 0x30303030);
  const __m512i s = lane_field(words, first_value, 0);
  const __m512i p = lane_field(words, first_value, 1);
  const __m512i l = lane_field(words, first_value, 2);
  const __m512i k = _mm512_sub_epi8(j, s);
  const __mmask64 int_lane = _mm512_cmpgt_epi8_mask(p, _mm512_setzero_si512());
  // Digit positions: k, then k - 1 past the point; or k - 2 + point after
  // "0." and the leading zeros.
  const __mmask64 past_point = _mm512_cmpgt_epi8_mask(k, p);
  __m512i pos = _mm512_mask_sub_epi8(k, past_point, k, _mm512_set1_epi8(1));
  pos = _mm512_mask_add_epi8(pos, ~int_lane, k, _mm512_sub_epi8(p, _mm512_set1_epi8(2)));
  __m512i idx = _mm512_add_epi8(pos, lane_base);
  // The point at k == point, or "0." and the zeros up to k < 2 - point (the
  // dot, set after the zeros, takes k == 1).
  const __mmask64 dot = _mm512_mask_cmpeq_epi8_mask(int_lane, k, p) |
                        _mm512_mask_cmpeq_epi8_mask(~int_lane, k, _mm512_set1_epi8(1));
  const __mmask64 zero =
      _mm512_mask_cmplt_epi8_mask(~int_lane, k, _mm512_sub_epi8(_mm512_set1_epi8(2), p));
  const __mmask64 minus = _mm512_cmplt_epi8_mask(k, _mm512_setzero_si512());
  const __mmask64 comma = _mm512_cmpeq_epi8_mask(j, l);
  idx = _mm512_mask_mov_epi8(idx, zero, _mm512_set1_epi8(kZero));
  idx = _mm512_mask_mov_epi8(idx, dot, _mm512_set1_epi8(kDot));
  idx = _mm512_mask_mov_epi8(idx, minus, _mm512_set1_epi8(kMinus));
  idx = _mm512_mask_mov_epi8(idx, comma, _mm512_set1_epi8(kComma));
  return _mm512_permutex2var_epi8(digits, idx, specials);
}

// Lays out eight values (digits d, sign bits in `sign`, one per 64-bit lane)
// each followed by a comma, and returns the end of the eighth value's text
// (its comma lies past it), or nullptr, writing nothing, when a value is not
// in the plain layout or its text and comma exceed sixteen bytes. Each
// value's text is put together in a 16-byte lane by one byte permute of its
// digits and the layout's other characters, exactly as lay_out() places
// them; the lanes are then stored one after the other, each store
// overwriting the previous lane's bytes past its comma.
TESK_LAYOUT_TARGET char* lay_out_x8(char* o, const WideDigits& d, __m512i sign) {
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i point = d.point;
  const __mmask8 int_part = _mm512_cmpgt_epi64_mask(point, _mm512_setzero_si512());
  // plain: point > 0: point + 1 + max(n - point, 1); point <= 0: 2 - point + n.
  const __m512i fraction = _mm512_max_epi64(_mm512_sub_epi64(d.n, point), one);
  const __m512i with_point = _mm512_add_epi64(_mm512_add_epi64(point, one), fraction);
  const __m512i leading = _mm512_add_epi64(_mm512_sub_epi64(_mm512_set1_epi64(2), point), d.n);
  const __m512i len =
      _mm512_add_epi64(sign, _mm512_mask_blend_epi64(int_part, leading, with_point));
  const __mmask8 fits = _mm512_cmpgt_epi64_mask(point, _mm512_set1_epi64(kMinPoint)) &
                        _mm512_cmple_epi64_mask(point, _mm512_set1_epi64(kMaxIntDigits)) &
                        _mm512_cmple_epi64_mask(len, _mm512_set1_epi64(15));
  if (fits != 0xFF) return nullptr;

  // Per value: sign, point and length in bytes 0, 1 and 2 of a 32-bit word.
  const __m256i packed = _mm512_cvtepi64_epi32(_mm512_or_si512(
      _mm512_or_si512(sign, _mm512_slli_epi64(_mm512_and_si512(point, _mm512_set1_epi64(0xFF)), 8)),
      _mm512_slli_epi64(len, 16)));
  const __m512i words = _mm512_zextsi256_si512(packed);
  // Values 0-3 and 4-7, each value's sixteen digit characters in a lane.
  const __m512i first_half =
      _mm512_permutex2var_epi64(d.lo, _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11), d.hi);
  const __m512i second_half =
      _mm512_permutex2var_epi64(d.lo, _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15), d.hi);
  const __m512i a = lane_text(first_half, words, 0);
  const __m512i b = lane_text(second_half, words, 4);
  alignas(64) int64_t len_v[8];
  _mm512_store_si512(len_v, len);
  auto put = [&](__m128i lane, int v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), lane);
    o += len_v[v] + 1;
  };
  put(_mm512_castsi512_si128(a), 0);
  put(_mm512_extracti32x4_epi32(a, 1), 1);
  put(_mm512_extracti32x4_epi32(a, 2), 2);
  put(_mm512_extracti32x4_epi32(a, 3), 3);
  put(_mm512_castsi512_si128(b), 4);
  put(_mm512_extracti32x4_epi32(b, 1), 5);
  put(_mm512_extracti32x4_epi32(b, 2), 6);
  put(_mm512_extracti32x4_epi32(b, 3), 7);
  return o - 1;
}

// Whether all eight magnitudes are normal floats that are not small
// integers: the values digit_text_x8 takes.
inline bool wide_digits_apply(const uint32_t* bits) {
  bool all = true;
  for (int i = 0; i < 8; ++i) {
    const uint32_t m = bits[i];
    const int biased = static_cast<int>(m >> 23);
    const uint32_t c = kHiddenBit | (m & (kHiddenBit - 1));
    all &= (biased != 0) & (biased != 255) & !is_small_integer(biased - 150, c);
  }
  return all;
}
#pragma GCC diagnostic pop
#endif

}  // namespace

DecimalF32 shortest_decimal_f32(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return strip_zeros(decimal_of(bits & 0x7FFFFFFFu));
}

char* write_f32(char* o, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  *o = '-';
  o += bits >> 31;
  bits &= 0x7FFFFFFFu;
  if (bits == 0) {
    std::memcpy(o, "0.0", 3);
    return o + 3;
  }
  return lay_out(o, digit_text(decimal_of(bits)));
}

namespace {

char* write_f32_or_null(char* o, float v) {
  if (std::isfinite(v)) return write_f32(o, v);
  std::memcpy(o, "null", 4);
  return o + 4;
}

}  // namespace

#ifdef TESK_FLOAT_TEXT_WIDE
// (The same warnings as above, from the helpers inlined here.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wpsabi"
// The whole blocks of eight of a comma-separated list, each block laid out
// by lay_out_x8 where it can be, else value by value; returns the end and
// sets `done` to the values written.
TESK_LAYOUT_TARGET char* write_comma_list_x8(char* o, const float* values, size_t count,
                                             size_t& done) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    uint32_t bits[8];
    std::memcpy(bits, values + i, sizeof bits);
    uint32_t magnitude[8];
    for (int j = 0; j < 8; ++j) magnitude[j] = bits[j] & 0x7FFFFFFFu;
    if (wide_digits_apply(magnitude)) {
      const WideDigits d = digits_x8(magnitude);
      const __m512i sign = _mm512_srli_epi64(
          _mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits))), 31);
      if (char* end = lay_out_x8(o + (i > 0), d, sign)) {
        if (i > 0) *o = ',';
        o = end;
        continue;
      }
      DigitText text[8];
      store_digit_text(d, text);
      for (size_t j = 0; j < 8; ++j) {
        if (i + j > 0) *o++ = ',';
        *o = '-';
        o += bits[j] >> 31;
        o = lay_out(o, text[j]);
      }
      continue;
    }
    for (size_t j = 0; j < 8; ++j) {
      if (i + j > 0) *o++ = ',';
      o = write_f32_or_null(o, values[i + j]);
    }
  }
  done = i;
  return o;
}
#pragma GCC diagnostic pop
#endif

char* write_f32_list(char* o, const float* values, size_t count, std::string_view separator,
                     bool wide) {
  // A separator that fits is copied as one fixed-size block (its tail is
  // overwritten by the value after it).
  char sep[32] = {};
  const bool short_separator = separator.size() <= sizeof sep;
  if (short_separator) std::memcpy(sep, separator.data(), separator.size());
  const size_t sep_length = separator.size();
  auto put_separator = [&](size_t i) {
    if (i == 0) return;
    if (short_separator) {
      std::memcpy(o, sep, sizeof sep);
    } else {
      std::memcpy(o, separator.data(), sep_length);
    }
    o += sep_length;
  };
  size_t i = 0;
#ifdef TESK_FLOAT_TEXT_WIDE
  if (wide && separator == "," && cpu_has_wide_layout()) {
    o = write_comma_list_x8(o, values, count, i);
  } else if (wide && cpu_has_wide_digits()) {
    // The digits of the next block are found before this block is laid
    // out: the two are independent, so the processor overlaps the vector
    // work of one with the scalar work of the other.
    DigitText text[2][8];
    uint32_t bits[2][8];
    bool ready[2] = {false, false};
    auto prepare = [&](size_t at, int buf) {
      std::memcpy(bits[buf], values + at, sizeof bits[buf]);
      uint32_t magnitude[8];
      for (int j = 0; j < 8; ++j) magnitude[j] = bits[buf][j] & 0x7FFFFFFFu;
      ready[buf] = wide_digits_apply(magnitude);
      if (ready[buf]) digit_text_x8(magnitude, text[buf]);
    };
    int cur = 0;
    if (count >= 8) prepare(0, cur);
    for (; i + 8 <= count; i += 8) {
      if (i + 16 <= count) prepare(i + 8, cur ^ 1);
      if (!ready[cur]) {
        for (size_t j = 0; j < 8; ++j) {
          put_separator(i + j);
          o = write_f32_or_null(o, values[i + j]);
        }
      } else {
        for (size_t j = 0; j < 8; ++j) {
          put_separator(i + j);
          *o = '-';
          o += bits[cur][j] >> 31;
          o = lay_out(o, text[cur][j]);
        }
      }
      cur ^= 1;
    }
  }
#else
  (void)wide;
#endif
  for (; i < count; ++i) {
    put_separator(i);
    o = write_f32_or_null(o, values[i]);
  }
  return o;
}

}  // namespace tesk
