/*
 * Turns text into a list of tokens by one of three rules. The standard rule keeps runs of
 * alphanumeric characters, lowercased. The whitespace rule keeps runs of non-whitespace characters
 * as they are. The jieba rule takes the words cut by a shared segmenter, drops blank ones and
 * lowercases the rest. A tokenizer name picks the rule, and any name not recognised falls back to
 * the standard rule.
 */
#include "tesk/engine/index/tokenize.h"

#include "tesk/engine/index/segmenter.h"
#include "tesk/unicode.h"
#include "tesk/unicode_case.h"

namespace tesk::engine {

namespace {

// Splits text into the maximal runs of characters for which keep() holds.
template <typename Keep, typename Emit>
void split_runs(std::string_view text, Keep keep, Emit emit) {
  // Holds npos while outside a run; otherwise it is the byte offset where the current run began.
  size_t start = std::string_view::npos;
  for (size_t at = 0, len = 0; at < text.size(); at += len) {
    char32_t c = unicode::decode_utf8(text, at, len);
    if (keep(c)) {
      if (start == std::string_view::npos) start = at;
    } else if (start != std::string_view::npos) {
      emit(text.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  // A run that reaches the end of the text has no rejected character to close it, so it is emitted
  // here.
  if (start != std::string_view::npos) emit(text.substr(start));
}

}  // namespace

std::vector<std::string> tokenize_standard(std::string_view text) {
  std::vector<std::string> out;
  split_runs(text, unicode::is_alphanumeric,
             [&](std::string_view piece) { out.push_back(unicode::to_lower(piece)); });
  return out;
}

std::vector<std::string> tokenize_whitespace(std::string_view text) {
  std::vector<std::string> out;
  split_runs(
      text, [](char32_t c) { return !unicode::is_whitespace(c); },
      [&](std::string_view piece) { out.emplace_back(piece); });
  return out;
}

std::vector<std::string> tokenize_jieba(std::string_view text) {
  std::shared_ptr<const Segmenter> seg = shared_segmenter();
  // Reused by every call on the same thread and cleared first, so no words from an earlier call
  // are carried over.
  thread_local std::vector<std::string_view> words;
  words.clear();
  seg->cut(text, words);
  std::vector<std::string> out;
  out.reserve(words.size());
  for (std::string_view w : words) {
    bool blank = true;
    // A word is blank only if all its characters are whitespace, and the scan stops at the first
    // one that is not: " " is dropped, " a" is kept.
    for (size_t at = 0, len = 0; at < w.size() && blank; at += len) {
      blank = unicode::is_whitespace(unicode::decode_utf8(w, at, len));
    }
    if (!blank) out.push_back(unicode::to_lower(w));
  }
  return out;
}

TokenizerKind tokenizer_kind(std::string_view name) {
  if (name == "whitespace") return TokenizerKind::Whitespace;
  if (name == "jieba" || name == "jieba_accurate") return TokenizerKind::Jieba;
  return TokenizerKind::Standard;
}

std::vector<std::string> tokenize_with(std::string_view text, TokenizerKind kind) {
  switch (kind) {
    case TokenizerKind::Whitespace: return tokenize_whitespace(text);
    case TokenizerKind::Jieba: return tokenize_jieba(text);
    case TokenizerKind::Standard: break;
  }
  // Reached for Standard and for any value outside the listed cases.
  return tokenize_standard(text);
}

std::vector<std::string> tokenize_with(std::string_view text, std::string_view tokenizer) {
  return tokenize_with(text, tokenizer_kind(tokenizer));
}

}  // namespace tesk::engine
