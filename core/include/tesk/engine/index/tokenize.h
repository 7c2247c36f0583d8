// Text tokenizers shared by the full-text index and the scan-path scorer.
// Tokens come back in text order with duplicates kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tesk::engine {

// "standard": split at every character that is neither alphabetic nor
// numeric, drop empty pieces, lower-case each piece.
std::vector<std::string> tokenize_standard(std::string_view text);

// "whitespace": split at white space, drop empty pieces, case unchanged.
std::vector<std::string> tokenize_whitespace(std::string_view text);

// "jieba" and "jieba_accurate": the shared segmenter's words, without those
// that are only white space, lower-cased.
std::vector<std::string> tokenize_jieba(std::string_view text);

// The tokenizer of a name, chosen by exact (case-sensitive) match: the two
// segmenter names, "whitespace", and "standard" for any other name.
enum class TokenizerKind { Standard, Whitespace, Jieba };
TokenizerKind tokenizer_kind(std::string_view name);

std::vector<std::string> tokenize_with(std::string_view text, std::string_view tokenizer);
std::vector<std::string> tokenize_with(std::string_view text, TokenizerKind kind);

}  // namespace tesk::engine
