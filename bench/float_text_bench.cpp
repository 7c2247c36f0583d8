// Shortest round-trip text of 32-bit floats on vector-like values: our
// formatter (digits and the system's layout) against std::to_chars' shortest
// form alone (no layout) and against the writer's former method (to_chars'
// scientific digits re-laid out), one value at a time; then the list writer
// over 128-value vectors as the log writes them, with eight values' digits
// at once and without. Prints nanoseconds per value and ratios.
//
// usage: tesk_float_text_bench [N_VALUES]
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tesk/float_text.h"

namespace {

// Measures per-value shortest text for floats three ways, and the list writer with and without its
// wide mode, over n normal and n uniform samples drawn from a fixed seed. best_ns_per_value runs
// one whole-vector pass five times, adds each pass's character count to a shared sink and returns
// the best pass divided by the value count; now gives steady-clock seconds. to_chars_layout takes
// std::to_chars' scientific digits and re-lays them as plain or exponent text. main prints one row
// per distribution and exits with 1 only if no character was ever counted.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <typename F>
double best_ns_per_value(const std::vector<float>& values, F&& f, size_t& sink) {
  double best = 1e30;
  for (int r = 0; r < 5; ++r) {
    double t0 = now();
    sink += f(values);
    best = std::min(best, now() - t0);
  }
  return best * 1e9 / static_cast<double>(values.size());
}

// The writer's former method: to_chars' scientific digits, re-laid out.
char* to_chars_layout(char* o, float v) {
  // Scientific form without a precision gives the shortest digits that round-trip, at most nine
  // for a float.
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[40];
  int length = 0;
  // Digits are gathered without the point; the loop stops at 'e'.
  while (p < end && *p != 'e') {
    if (*p != '.') digits[length++] = *p;
    ++p;
  }
  // Steps over the 'e' to the exponent's sign and digits.
  ++p;
  bool exp_neg = p < end && *p == '-';
  if (p < end && (*p == '-' || *p == '+')) ++p;
  int exp10 = 0;
  while (p < end) exp10 = exp10 * 10 + (*p++ - '0');
  if (exp_neg) exp10 = -exp10;
  // kk is where the point falls after the first digit: 1.5e2 gives digits 15, length 2, kk 3, k 1.
  int kk = exp10 + 1;
  int k = kk - length;
  // Whole numbers of up to 13 digits are padded with zeros and end in '.0': 1.5e2 prints 150.0,
  // and 0e+00 gives kk 1, k 0 and prints 0.0.
  if (0 <= k && kk <= 13) {
    std::memcpy(o, digits, static_cast<size_t>(length));
    o += length;
    std::memset(o, '0', static_cast<size_t>(kk - length));
    o += kk - length;
    *o++ = '.';
    *o++ = '0';
  } else if (0 < kk && kk <= 13) {
    std::memcpy(o, digits, static_cast<size_t>(kk));
    o += kk;
    *o++ = '.';
    std::memcpy(o, digits + kk, static_cast<size_t>(length - kk));
    o += length - kk;
  } else if (-6 < kk && kk <= 0) {
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', static_cast<size_t>(-kk));
    o += -kk;
    std::memcpy(o, digits, static_cast<size_t>(length));
    o += length;
  } else {
    *o++ = digits[0];
    if (length > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, static_cast<size_t>(length - 1));
      o += length - 1;
    }
    *o++ = 'e';
    o = std::to_chars(o, o + 8, kk - 1).ptr;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  std::mt19937 rng(1);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> gauss(n), uniform(n);
  for (float& x : gauss) x = normal(rng);
  for (float& x : uniform) x = unit(rng);

  size_t sink = 0;
  char buf[64];
  // Each lambda writes into the shared buf and returns the characters written, so its work reaches
  // sink.
  auto to_chars_only = [&](const std::vector<float>& v) {
    size_t total = 0;
    for (float x : v)
      total += static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, x).ptr - buf);
    return total;
  };
  auto former = [&](const std::vector<float>& v) {
    size_t total = 0;
    for (float x : v) total += static_cast<size_t>(to_chars_layout(buf, x) - buf);
    return total;
  };
  auto ours = [&](const std::vector<float>& v) {
    size_t total = 0;
    for (float x : v) total += static_cast<size_t>(tesk::write_f32(buf, x) - buf);
    return total;
  };
  // Room for 128 values of the longest length, each followed by a one-character separator, plus
  // tesk::kF32WriteRoom.
  std::vector<char> list_out(128 * (tesk::kMaxF32Text + 1) + tesk::kF32WriteRoom);
  auto list_of = [&](bool wide) {
    // wide is captured by value, so the two lambdas made for one row keep their own mode.
    return [&list_out, wide](const std::vector<float>& v) {
      size_t total = 0;
      // Only whole blocks of 128 are written; a final block of fewer values is skipped.
      for (size_t i = 0; i + 128 <= v.size(); i += 128) {
        total += static_cast<size_t>(
            tesk::write_f32_list(list_out.data(), v.data() + i, 128, ",", wide) - list_out.data());
      }
      return total;
    };
  };
  std::printf("%-8s %14s %20s %10s %15s %13s %14s %14s %10s\n", "values", "to_chars ns",
              "to_chars+layout ns", "ours ns", "ours/to_chars", "ours/former", "list ns",
              "list wide ns", "wide/list");
  for (auto [name, vals] : {std::pair{"normal", &gauss}, std::pair{"uniform", &uniform}}) {
    double a = best_ns_per_value(*vals, to_chars_only, sink);
    double b = best_ns_per_value(*vals, former, sink);
    double c = best_ns_per_value(*vals, ours, sink);
    double d = best_ns_per_value(*vals, list_of(false), sink);
    double e = best_ns_per_value(*vals, list_of(true), sink);
    std::printf("%-8s %14.1f %20.1f %10.1f %15.2f %13.2f %14.1f %14.1f %10.2f\n", name, a, b, c,
                c / a, c / b, d, e, e / d);
  }
  // Any counted character makes the status 0, and printing nothing makes it 1.
  return sink == 0;
}
