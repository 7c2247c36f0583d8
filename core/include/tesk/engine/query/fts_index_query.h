// Full-text queries answered through a column's full-text index (BM25), and
// the index upkeep that document writes perform.
//
// Queries run under the collection's reader lock; the upkeep functions
// mutate the index maps and need its writer lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tesk/engine/query/collection_data.h"
#include "tesk/engine/index/fts_index.h"
#include "tesk/engine/query/query.h"
#include "tesk/filter/filter.h"
#include "tesk/model.h"

namespace tesk::engine {

// The column's full-text index, or nullptr (the scan scorer answers then).
const FtsIndex* find_fts_index(const CollectionData& c, const std::string& column);

// What a full-text query asks of an index.
//  - match_string, when present (it takes precedence, even when empty): its
//    tokens under the index's tokenizer are the terms; every one is
//    required exactly when the query's own param object has
//    "operator": "and", otherwise any one suffices.
//  - otherwise query_string split into words and phrases, each a clause of
//    the tokens of its text under the index's tokenizer: "+" makes a clause
//    required, "-" excluded, anything else optional; a lone sign is no
//    clause. A document is found when it holds every required clause, no
//    excluded one, and, when nothing is required, some optional one; a
//    clause of several tokens is held when they occur adjacent and in
//    order in its text. These are the scan scorer's rules.
// The score is BM25 over the tokens of the required and optional clauses,
// in query order (a repeated token counts again), those the document holds.
struct FtsClause {
  enum class Kind { Required, Optional, Excluded };
  Kind kind;
  std::vector<std::string> tokens;
};
struct FtsTerms {
  std::vector<std::string> terms;     // scored, in query order
  std::vector<std::string> required;  // each one held by every document found
  std::vector<std::string> excluded;  // single-token excluded clauses
  std::vector<FtsClause> clauses;     // query_string clauses, in order
  bool phrases = false;  // a clause has several tokens: checked on the stored text
  bool nothing = false;  // a required clause without tokens: nothing is found
};
FtsTerms fts_query_terms(const FtsIndex& idx, const Query& q);

// The indexed full-text branch of a query: candidates from the index, each
// resolved to the stored document of its id (for a repeated id the later
// document in storage order), kept when it passes the query's equality map
// and `filter` (the compiled filter_expr), the clause rules above and its
// BM25 score is above 0. Returns at most topk hits, by score descending,
// equal scores by id ascending; an id the index holds under two numbers
// yields two hits. No terms → no hits. Never fails. The caller counts the
// query.
std::vector<Hit> fts_index_query(const CollectionData& c, const FtsIndex& idx, const Query& q,
                                 uint64_t topk, const filter::CompiledFilter& filter);

// Upkeep on writes, to be called for every document that enters or leaves
// the store (insert, upsert, update, delete, replay, backfill): a document
// leaving is passed as it was stored, before it goes; a replaced document
// leaves first, then its new version enters. Non-string column values are
// ignored by the index.
void fts_on_insert(CollectionData& c, const Doc& doc);
void fts_on_remove(CollectionData& c, const Doc& doc);

// Rebuilds the map from the schema and the documents: one index for each
// scalar column whose index metadata has type "fts" or 11 and built true,
// with its tokenizer_name ("standard" when absent or not a string).
void rebuild_fts_indexes(CollectionData& c);

}  // namespace tesk::engine
