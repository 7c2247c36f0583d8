/*
 * Splits text into tokens by decoding it one code point at a time. The standard split keeps
 * maximal runs of alphanumeric characters and lowercases each run. The whitespace split keeps
 * maximal runs of non-white-space characters unchanged. Example: "Foo-Bar baz" gives "foo", "bar",
 * "baz" under the standard split and "Foo-Bar", "baz" under the whitespace split.
 */
#include "tesk/engine/tokenize.h"

#include "tesk/engine/unicode.h"

namespace tesk::engine {

namespace {

// Splits text into the maximal runs of characters for which keep() holds.
template <typename Keep, typename Emit>
void split_runs(std::string_view text, Keep keep, Emit emit) {
  // `npos` means no run is open. A run is emitted when the first rejected character arrives, and
  // one still open at the end is emitted after the loop.
  size_t start = std::string_view::npos;
  for (size_t pos = 0; pos < text.size();) {
    size_t at = pos;
    char32_t c = next_code_point(text, pos);
    if (keep(c)) {
      if (start == std::string_view::npos) start = at;
    } else if (start != std::string_view::npos) {
      emit(text.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) emit(text.substr(start));
}

}  // namespace

std::vector<std::string> tokenize_standard(std::string_view text) {
  std::vector<std::string> out;
  split_runs(text, is_alphanumeric,
             [&](std::string_view piece) { out.push_back(to_lower(piece)); });
  return out;
}

std::vector<std::string> tokenize_whitespace(std::string_view text) {
  std::vector<std::string> out;
  split_runs(
      text, [](char32_t c) { return !is_white_space(c); },
      [&](std::string_view piece) { out.emplace_back(piece); });
  return out;
}

}  // namespace tesk::engine
