// Full-text queries through the index, and the index upkeep on writes.
#include "tesk/engine/query/fts_index_query.h"

#include <algorithm>

#include "tesk/engine/query/scoring.h"
#include "tesk/index_meta.h"

namespace tesk::engine {

const FtsIndex* find_fts_index(const CollectionData& c, const std::string& column) {
  auto it = c.fts_indexes.find(column);
  return it == c.fts_indexes.end() ? nullptr : &it->second;
}

FtsTerms fts_query_terms(const FtsIndex& idx, const Query& q) {
  FtsTerms out;
  if (!q.fts) return out;
  TokenizerKind kind = tokenizer_kind(idx.tokenizer());
  if (q.fts->match_string) {
    out.terms = tokenize_with(*q.fts->match_string, kind);
    if (q.param && q.param->is_object()) {
      auto it = q.param->find("operator");
      out.require_all =
          it != q.param->end() && it->is_string() && it->get_ref<const std::string&>() == "and";
    }
    return out;
  }
  if (!q.fts->query_string) return out;
  for (const std::string& token : parse_query_string_tokens(*q.fts->query_string)) {
    std::string_view text = token;
    if (text.front() == '-') continue;
    if (text.front() == '+') {
      out.require_all = true;
      text.remove_prefix(1);
    }
    for (std::string& t : tokenize_with(text, kind)) out.terms.push_back(std::move(t));
  }
  return out;
}

std::vector<Hit> fts_index_query(const CollectionData& c, const FtsIndex& idx, const Query& q,
                                 uint64_t topk, const filter::CompiledFilter& filter) {
  if (topk == 0) return {};
  FtsTerms t = fts_query_terms(idx, q);
  if (t.terms.empty()) return {};

  struct Scored {
    double score;
    const std::string* id;
    uint32_t mult;
  };
  std::vector<Scored> scored;
  idx.for_each_scored_candidate(t.terms, t.require_all,
                                [&](const std::string& id, double s, uint32_t mult) {
                                  scored.push_back(Scored{s, &id, mult});
                                });
  // Best first: score descending, then id ascending (the candidate order of
  // equal scores). A heap hands out the best ones one at a time, so only
  // the candidates that reach the result are looked up and filtered.
  auto worse = [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score < b.score;
    return *a.id > *b.id;
  };
  std::make_heap(scored.begin(), scored.end(), worse);
  std::vector<Hit> hits;
  auto end = scored.end();
  while (end != scored.begin() && hits.size() < topk) {
    std::pop_heap(scored.begin(), end, worse);
    --end;
    const Scored& s = *end;
    uint32_t slot = c.docs.last_slot(*s.id);
    if (slot == DocStore::kNone) continue;
    if (!filter::matches_filter(c.docs.at(slot), q.filter, filter)) continue;
    for (uint32_t m = 0; m < s.mult && hits.size() < topk; ++m) hits.push_back(Hit{s.score, slot});
  }
  return hits;
}

void fts_on_insert(CollectionData& c, const Doc& doc) {
  for (auto& [column, idx] : c.fts_indexes) idx.add_doc(doc, column);
}

void fts_on_remove(CollectionData& c, const Doc& doc) {
  for (auto& [column, idx] : c.fts_indexes) idx.remove_doc(doc.id, doc, column);
}

void rebuild_fts_indexes(CollectionData& c) {
  c.fts_indexes.clear();
  std::vector<const Doc*> docs;
  bool have_docs = false;
  for (const FieldSchema& f : c.schema.fields) {
    if (!f.index_param || !f.index_param->is_object()) continue;
    const Json& p = *f.index_param;
    if (!index_meta::type_is(p, "fts", 11) || !index_meta::is_built(p)) continue;
    if (!have_docs) {
      docs = c.docs.live_docs();
      have_docs = true;
    }
    const std::string* name = index_meta::as_string(index_meta::find(p, "tokenizer_name"));
    c.fts_indexes.insert_or_assign(f.name,
                                   FtsIndex::build(docs, f.name, name ? *name : "standard"));
  }
}

}  // namespace tesk::engine
