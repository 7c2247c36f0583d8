// Similarity scores (higher is better under every metric), the score
// normaliser of fusion, and the term-counting text score of the scan path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tesk/model.h"

namespace tesk::engine {

// Dense score under a metric code: L2 (1) is minus the squared distance over
// the common prefix; COSINE (3) is the dot product over the common prefix
// divided by the norms of the whole vectors (0.0 when either norm is 0); every
// other code (IP, MIPSL2, UNDEFINED) is the dot product over the common prefix.
float score(std::span<const float> query, std::span<const float> doc, uint32_t metric);
// score(query, rows[k] as `dim` floats, metric) for four rows at once;
// out[k] equals the single-row score bit for bit.
// The cosine scores of four rows whose squared norms (dot of each row with
// itself over dim) and the query's (over its whole length) are known: the
// same floats as score4 under the cosine metric.
void cosine4(std::span<const float> query, float qq, const float* const* rows, size_t dim,
             const float* dd, float* out);
void score4(std::span<const float> query, const float* const* rows, size_t dim, uint32_t metric,
            float* out);

// Sum over the query entries whose key the document also holds, of the
// product of the two weights; 64-bit from the start (-0.0), in the query's
// key order.
double sparse_score(const SparseVec& query, const SparseVec& doc);

// Rewrites every score in place: "minmax" maps to [0, 1] (range floored at
// 1e-12), "zscore" to standard scores (population deviation, floored at
// 1e-12); any other name changes nothing. A missing score counts as 0.0 and
// is set by either method.
void normalize_scores(std::vector<std::optional<double>>& scores, std::string_view method);
void normalize_scores(std::vector<Doc>& docs, std::string_view method);

// Full-text score of one text for the scan path (no index on the column):
// counts the query's terms found among the text's standard tokens. nullopt
// when the query has no full-text part.
std::optional<double> fts_score(std::string_view text, const Query& query);

// Splits a query string into words and quoted phrases; a leading + or - (also
// in front of a phrase's opening quote) stays on the token.
std::vector<std::string> parse_query_string_tokens(std::string_view s);

// A one-token term is a member of the document's token set; a term of several
// tokens must occur as a contiguous run (a phrase); a term without tokens is
// never present.
bool term_present(const std::vector<std::string>& doc_tokens,
                  const std::unordered_set<std::string>& doc_token_set, std::string_view term);

}  // namespace tesk::engine
