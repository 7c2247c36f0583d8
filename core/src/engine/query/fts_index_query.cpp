// Full-text queries through the index, and the index upkeep on writes.
#include "tesk/engine/query/fts_index_query.h"

#include <algorithm>

#include "tesk/engine/index/families.h"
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
      if (it != q.param->end() && it->is_string() && it->get_ref<const std::string&>() == "and") {
        out.required = out.terms;
      }
    }
    return out;
  }
  if (!q.fts->query_string) return out;
  for (const std::string& token : parse_query_string_tokens(*q.fts->query_string)) {
    std::string_view text = token;
    FtsClause::Kind k = FtsClause::Kind::Optional;
    if (text.front() == '+' || text.front() == '-') {
      if (text.size() == 1) continue;  // a lone sign
      k = text.front() == '+' ? FtsClause::Kind::Required : FtsClause::Kind::Excluded;
      text.remove_prefix(1);
    }
    FtsClause c{k, tokenize_with(text, kind)};
    if (c.tokens.empty()) {
      // Held by no document: a required one rules every document out.
      if (k == FtsClause::Kind::Required) out.nothing = true;
      continue;
    }
    if (c.tokens.size() > 1) out.phrases = true;
    switch (k) {
      case FtsClause::Kind::Required:
        out.required.insert(out.required.end(), c.tokens.begin(), c.tokens.end());
        [[fallthrough]];
      case FtsClause::Kind::Optional:
        out.terms.insert(out.terms.end(), c.tokens.begin(), c.tokens.end());
        break;
      case FtsClause::Kind::Excluded:
        if (c.tokens.size() == 1) out.excluded.push_back(c.tokens[0]);
        break;
    }
    out.clauses.push_back(std::move(c));
  }
  return out;
}

namespace {

// The clause rules on a document's own tokens (the index's tokenizer over
// its stored text): needed when a clause is a phrase, which the postings
// cannot tell apart from its words scattered over the text.
bool clauses_hold(const FtsTerms& t, const std::vector<std::string>& tokens) {
  auto held = [&](const FtsClause& c) {
    if (c.tokens.size() == 1) {
      return std::find(tokens.begin(), tokens.end(), c.tokens[0]) != tokens.end();
    }
    return std::search(tokens.begin(), tokens.end(), c.tokens.begin(), c.tokens.end()) !=
           tokens.end();
  };
  bool any_required = false;
  bool any_optional = false;
  for (const FtsClause& c : t.clauses) {
    switch (c.kind) {
      case FtsClause::Kind::Required:
        if (!held(c)) return false;
        any_required = true;
        break;
      case FtsClause::Kind::Excluded:
        if (held(c)) return false;
        break;
      case FtsClause::Kind::Optional:
        if (!any_optional && held(c)) any_optional = true;
        break;
    }
  }
  return any_required || any_optional;
}

}  // namespace

std::vector<Hit> fts_index_query(const CollectionData& c, const FtsIndex& idx, const Query& q,
                                 uint64_t topk, const filter::CompiledFilter& filter) {
  if (topk == 0) return {};
  FtsTerms t = fts_query_terms(idx, q);
  if (t.nothing || t.terms.empty()) return {};
  const TokenizerKind kind = tokenizer_kind(idx.tokenizer());
  FtsIndex::Search search{std::move(t.terms), std::move(t.required), std::move(t.excluded)};
  auto accept = [&](const std::string& id) -> uint32_t {
    uint32_t slot = c.docs.last_slot(id);
    if (slot == DocStore::kNone) return FtsIndex::kReject;
    const Doc& d = c.docs.at(slot);
    if (!filter::matches_filter(d, q.filter, filter)) return FtsIndex::kReject;
    if (t.phrases) {
      const Json* v = d.field(q.field_name);
      if (!v || !v->is_string()) return FtsIndex::kReject;
      if (!clauses_hold(t, tokenize_with(v->get_ref<const std::string&>(), kind))) {
        return FtsIndex::kReject;
      }
    }
    return slot;
  };
  std::vector<Hit> hits;
  const bool filtered = (q.filter && !q.filter->empty()) ||
                        filter.state() != filter::CompiledFilter::State::None;
  if (!filtered && !t.phrases) {
    // Nothing to check but that the stored document is there, which it is
    // for every id the index holds: rank without asking, then look up only
    // the documents that made the result. Should one be missing after all,
    // the ranking is redone with the check, so the answer stays the same.
    bool missing = false;
    const std::vector<FtsIndex::Ranked> ranked = idx.top_k(search, topk, {});
    // The documents are looked up together, and their fields made ready
    // for the copy that follows.
    std::vector<std::string_view> ids(ranked.size());
    std::vector<uint32_t> slots(ranked.size());
    for (size_t i = 0; i < ranked.size(); ++i) ids[i] = *ranked[i].id;
    c.docs.last_slots(ids, slots);
    for (size_t i = 0; i < ranked.size(); ++i) {
      const FtsIndex::Ranked& r = ranked[i];
      const uint32_t slot = slots[i];
      if (slot == DocStore::kNone) {
        missing = true;
        break;
      }
      for (uint32_t m = 0; m < r.rows && hits.size() < topk; ++m) {
        hits.push_back(Hit{r.score, slot});
      }
    }
    if (!missing) {
      c.docs.prefetch_fields(slots);
      return hits;
    }
    hits.clear();
  }
  for (const FtsIndex::Ranked& r : idx.top_k(search, topk, accept)) {
    for (uint32_t m = 0; m < r.rows && hits.size() < topk; ++m) hits.push_back(Hit{r.score, r.tag});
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
    if (!declares_family(p, IndexFamily::FullText) || !index_meta::is_built(p)) continue;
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
