// Term-counting text score of the scan path: used for full-text queries on a
// column without a full-text index. Always the standard tokenization,
// whatever tokenizer the column's metadata names.
#include <algorithm>

#include "tesk/engine/query/scoring.h"
#include "tesk/engine/index/tokenize.h"
#include "tesk/unicode.h"

namespace tesk::engine {

// Splits outside quotes on whitespace, and keeps quoted text as one token with its spaces. A sign
// directly before a token or opening quote becomes its first character. For example, `+"a b" -c d`
// gives "+a b", "-c" and "d". An unclosed quote runs to the end, and `+""` yields a lone "+".
std::vector<std::string> parse_query_string_tokens(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool in_quotes = false;
  // A sign is only pending until the token's first character arrives. In "+-x" the later sign wins
  // and gives "-x".
  char sign = 0;  // pending + or -, 0 for none
  auto take_sign = [&] {
    if (cur.empty() && sign != 0) {
      cur.push_back(sign);
      sign = 0;
    }
  };
  for (size_t at = 0, len = 0; at < s.size(); at += len) {
    char32_t c = unicode::decode_utf8(s, at, len);
    if (c == '"') {
      if (!in_quotes) {
        take_sign();
        in_quotes = true;
      } else {
        in_quotes = false;
        if (!cur.empty()) out.push_back(std::move(cur));
        cur.clear();
      }
    } else if (!in_quotes && unicode::is_whitespace(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      // Dropping the sign here keeps "+ word" from marking the word as required.
      sign = 0;
    } else if (!in_quotes && (c == '+' || c == '-') && cur.empty()) {
      // A sign inside a token, as in "a+b", falls through and stays part of the text.
      sign = static_cast<char>(c);
    } else {
      take_sign();
      cur.append(s.substr(at, len));
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool term_present(const std::vector<std::string>& doc_tokens,
                  const std::unordered_set<std::string>& doc_token_set, std::string_view term) {
  // A term that tokenizes to nothing counts as absent. So it can neither satisfy a required clause
  // nor trigger an exclusion.
  std::vector<std::string> pieces = tokenize_standard(term);
  if (pieces.empty()) return false;
  // Several pieces must appear consecutively, in order, in the document's tokens.
  if (pieces.size() == 1) return doc_token_set.count(pieces[0]) != 0;
  return std::search(doc_tokens.begin(), doc_tokens.end(), pieces.begin(), pieces.end()) !=
         doc_tokens.end();
}

namespace {

bool operator_is_and(const Query& q) {
  if (!q.param || !q.param->is_object()) return false;
  auto it = q.param->find("operator");
  return it != q.param->end() && it->is_string() && it->get_ref<const std::string&>() == "and";
}

}  // namespace

std::optional<double> fts_score(std::string_view text, const Query& query) {
  if (!query.fts) return std::nullopt;
  const Fts& fts = *query.fts;
  std::vector<std::string> tokens = tokenize_standard(text);
  std::unordered_set<std::string> token_set(tokens.begin(), tokens.end());

  if (fts.match_string) {
    std::vector<std::string> terms = tokenize_standard(*fts.match_string);
    size_t hits = 0;
    // Repeated query terms each count, so "cat cat" scores 2 on a document holding "cat".
    for (const std::string& t : terms) hits += token_set.count(t);
    if (operator_is_and(query) && hits < terms.size()) return 0.0;
    return static_cast<double>(hits);
  }
  if (fts.query_string) {
    size_t required = 0;
    size_t optional_hits = 0;
    for (const std::string& tok : parse_query_string_tokens(*fts.query_string)) {
      // Tokens are never empty, so reading the first character is in range.
      char first = tok[0];
      if ((first == '+' || first == '-') && tok.size() == 1) continue;
      if (first == '+') {
        if (!term_present(tokens, token_set, std::string_view(tok).substr(1))) return 0.0;
        ++required;
      } else if (first == '-') {
        if (term_present(tokens, token_set, std::string_view(tok).substr(1))) return 0.0;
      } else if (term_present(tokens, token_set, tok)) {
        ++optional_hits;
      }
    }
    // For "+a b -c", the document "a b" scores 2, while "a c" scores 0.
    return static_cast<double>(required + optional_hits);
  }
  // A query with neither string scores 0.0. A query without any full-text part returns nullopt
  // instead.
  return 0.0;
}

}  // namespace tesk::engine
