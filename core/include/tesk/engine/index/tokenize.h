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

}  // namespace tesk::engine
