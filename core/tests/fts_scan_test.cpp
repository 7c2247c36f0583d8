/*
 * Tests for the text tokenizers, Unicode lower-casing, query-string parsing, term matching and the
 * full-text scan score. Each test runs a table of inputs through one function and compares the
 * output exactly. Both tokenizers and the scorer are checked against the same Unicode edge cases:
 * case mapping, sigma, non-breaking spaces and invalid UTF-8. `fts_score` is driven through a
 * helper that builds a `Query` on the field "text".
 */
#include <gtest/gtest.h>

#include "tesk/engine/query/scoring.h"
#include "tesk/engine/index/tokenize.h"
#include "tesk/unicode_case.h"

using namespace tesk;
using namespace tesk::engine;

namespace {
using Tokens = std::vector<std::string>;

// Builds a query whose `Fts` holds the query string and the match string; `param` carries extra
// JSON options such as the operator.
Query fts_query(std::optional<std::string> query_string, std::optional<std::string> match_string,
                std::optional<Json> param = std::nullopt) {
  Query q;
  q.field_name = "text";
  q.fts = Fts{std::move(query_string), std::move(match_string)};
  q.param = std::move(param);
  return q;
}
}  // namespace

TEST(Tokenize, Standard) {
  struct Case {
    const char* text;
    Tokens want;
  };
  const Case cases[] = {
      {"Hello, World!", {"hello", "world"}},
      {"", {}},
      {"  ...  ", {}},
      {"foo_bar-baz42 x", {"foo", "bar", "baz42", "x"}},
      {"don't", {"don", "t"}},
      {"Ünïcödé ÉTÉ", {"ünïcödé", "été"}},
      {"数据库 搜索", {"数据库", "搜索"}},  // ideographs are alphabetic
      {"Ⅻ ½ ٣", {"ⅻ", "½", "٣"}},       // Nl, No, Nd are numeric
      {"a\u00A0b\u3000c", {"a", "b", "c"}},
      {"İstanbul", {"i\u0307stanbul"}},  // full mapping: two code points
      {"ΟΔΟΣ ΣΑ", {"οδος", "σα"}},       // final sigma only at the end of a word
      {"Σ", {"σ"}},                       // a lone sigma is not final
      {"emoji😀here", {"emoji", "here"}},
  };
  // Streaming the input after the check labels any failing case with its text.
  for (const Case& c : cases) EXPECT_EQ(tokenize_standard(c.text), c.want) << c.text;
  // Bytes that are not UTF-8 split like any non-alphanumeric character.
  EXPECT_EQ(tokenize_standard("ab\xFF" "cd\xC3"), (Tokens{"ab", "cd"}));
}

TEST(Tokenize, Whitespace) {
  // Splits only on Unicode whitespace (here tab, newline, em space, ideographic space), keeping
  // punctuation and case, unlike the standard tokenizer.
  EXPECT_EQ(tokenize_whitespace("  Hello,\tWorld!\n\u2003x "), (Tokens{"Hello,", "World!", "x"}));
  EXPECT_EQ(tokenize_whitespace(""), Tokens{});
  EXPECT_EQ(tokenize_whitespace(" \u3000 "), Tokens{});
}

TEST(UnicodeCase, ToLower) {
  using unicode::to_lower;
  EXPECT_EQ(to_lower("ÀÉÎ ǅ ẞ ABC"), "àéî ǆ ß abc");
  // Full case mapping turns one capital into two code points, so the output is longer than the
  // input.
  EXPECT_EQ(to_lower("İ"), "i\u0307");
  // Final sigma: after a cased letter and not before one, looking past
  // case-ignorable characters such as the apostrophe.
  EXPECT_EQ(to_lower("ΣΑΣ"), "σας");
  // The apostrophe is skipped as case-ignorable, so the cased Β after it keeps this sigma
  // non-final.
  EXPECT_EQ(to_lower("ΑΣ'Β"), "ασ'β");
  // A space is not case-ignorable, so no cased letter follows and the sigma becomes final.
  EXPECT_EQ(to_lower("ΑΣ' Β"), "ας' β");
  // No cased letter comes before this sigma, so it stays non-final.
  EXPECT_EQ(to_lower("'Σ"), "'σ");
  // An invalid byte lowers to U+FFFD rather than being dropped.
  EXPECT_EQ(to_lower("ab\xFF"), "ab\uFFFD");
}

TEST(ParseQueryString, Tokens) {
  struct Case {
    const char* in;
    Tokens want;
  };
  // A sign counts only before a word or phrase, and quotes join words into one token without the
  // quotes.
  const Case cases[] = {
      {"+apple -\"green tea\" cake", {"+apple", "-green tea", "cake"}},
      {"", {}},
      {"   ", {}},
      {"a  b\tc", {"a", "b", "c"}},
      {"\"unterminated phrase", {"unterminated phrase"}},
      {"ab\"c d\" e", {"abc d", "e"}},  // a quote inside a word does not split it
      {"+\"\"", {"+"}},                 // sign before an empty phrase
      {"+ -", {}},                      // signs with nothing after them
      {"-+x", {"+x"}},                  // a later sign replaces the pending one
      {"a-b +c+d", {"a-b", "+c+d"}},    // signs inside a word are ordinary
      {"\"+x\"", {"+x"}},               // inside quotes too
      {"-\"a b\"c d", {"-a b", "c", "d"}},
      {"x\u3000y", {"x", "y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_query_string_tokens(c.in), c.want) << c.in;
}

TEST(TermPresent, WordsAndPhrases) {
  Tokens doc = tokenize_standard("The quick brown fox jumps");
  std::unordered_set<std::string> set(doc.begin(), doc.end());
  // The term is tokenized and lowered like the document, so "QUICK" matches "quick".
  EXPECT_TRUE(term_present(doc, set, "QUICK"));
  EXPECT_FALSE(term_present(doc, set, "slow"));
  EXPECT_TRUE(term_present(doc, set, "quick brown"));
  // Punctuation in a phrase drops out in tokenizing, leaving "quick brown" as a run of adjacent
  // tokens.
  EXPECT_TRUE(term_present(doc, set, "quick, brown!"));
  EXPECT_FALSE(term_present(doc, set, "brown quick"));
  // Both words are present, but not next to each other in that order.
  EXPECT_FALSE(term_present(doc, set, "quick fox"));
  // A term with no tokens never matches.
  EXPECT_FALSE(term_present(doc, set, "!!"));
  EXPECT_FALSE(term_present(doc, set, ""));
}

TEST(FtsScore, ScanScoring) {
  const std::string text = "Green tea and apple cake, apple pie";
  struct Case {
    const char* name;
    Query q;
    std::optional<double> want;
  };
  const Json and_op = Json::object({{"operator", "and"}});
  const Case cases[] = {
      {"match counts hits", fts_query(std::nullopt, "apple pear cake"), 2.0},
      {"match repeats count", fts_query(std::nullopt, "apple apple"), 2.0},
      {"match and misses", fts_query(std::nullopt, "apple pear", and_op), 0.0},
      {"match and all hit", fts_query(std::nullopt, "apple CAKE", and_op), 2.0},
      {"match wins over query string", fts_query("tea", "pear"), 0.0},
      {"empty match string still selects match", fts_query("tea", ""), 0.0},
      {"optional terms", fts_query("tea pear cake", std::nullopt), 2.0},
      {"phrase", fts_query("\"green tea\"", std::nullopt), 1.0},
      {"broken phrase", fts_query("\"tea green\"", std::nullopt), 0.0},
      {"required present", fts_query("+apple pear", std::nullopt), 1.0},
      {"required absent", fts_query("+pear apple", std::nullopt), 0.0},
      {"excluded present", fts_query("apple -pie", std::nullopt), 0.0},
      {"excluded absent", fts_query("apple -pear", std::nullopt), 1.0},
      {"excluded phrase", fts_query("apple -\"green tea\"", std::nullopt), 0.0},
      {"all excluded", fts_query("-pear -plum", std::nullopt), 0.0},
      {"bare sign dropped", fts_query("+\"\" apple", std::nullopt), 1.0},
      {"required without tokens", fts_query("+!!", std::nullopt), 0.0},
      {"operator ignored for query string", fts_query("apple pear", std::nullopt, and_op), 1.0},
      {"neither string", fts_query(std::nullopt, std::nullopt), 0.0},
  };
  for (const Case& c : cases) EXPECT_EQ(fts_score(text, c.q), c.want) << c.name;

  Query no_fts;
  // Without `Fts` the score is absent rather than 0.
  EXPECT_EQ(fts_score(text, no_fts), std::nullopt);
}
