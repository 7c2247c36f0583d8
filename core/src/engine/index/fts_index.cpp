// Full-text index: build, add, remove, candidates and BM25.
#include "tesk/engine/index/fts_index.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "tesk/engine/index/segmenter.h"
#include "tesk/progress.h"
#include "tesk/engine/simd/simd.h"

namespace tesk::engine {

namespace {

const std::string* text_of(const Doc& doc, const std::string& column) {
  const Json* v = doc.field(column);
  if (!v || !v->is_string()) return nullptr;
  return &v->get_ref<const std::string&>();
}

double bm25_norm(uint32_t dl, float avg_doc_len) {
  return 1.2 *
         (0.25 + 0.75 * static_cast<double>(dl) / std::max(static_cast<double>(avg_doc_len), 1.0));
}

double bm25_idf(uint64_t n, uint32_t df) {
  double dn = static_cast<double>(n);
  double dd = static_cast<double>(df);
  return std::log((dn - dd + 0.5) / (dd + 0.5) + 1.0);
}

double bm25_part(double idf, uint32_t tf, double norm) {
  double t = static_cast<double>(tf);
  return idf * t * 2.2 / (t + norm);
}

}  // namespace

// ---------------------------------------------------------------- keys and terms

FtsIndex::FtsIndex(const FtsIndex& o)
    : tokenizer_(o.tokenizer_),
      kind_(o.kind_),
      terms_(o.terms_),
      next_seq_(o.next_seq_),
      doc_count_(o.doc_count_),
      avg_doc_len_(o.avg_doc_len_),
      key_by_id_(o.key_by_id_),
      keys_(o.keys_),
      free_keys_(o.free_keys_),
      seq_to_key_(o.seq_to_key_),
      posting_entries_(o.posting_entries_),
      forward_(o.forward_) {
  for (const auto& [id, key] : key_by_id_) keys_[key].id = &id;
  for (auto& [seq, f] : forward_) {
    for (const std::string*& term : f.terms) term = &terms_.find(*term)->first;
  }
}

FtsIndex& FtsIndex::operator=(const FtsIndex& o) {
  if (this != &o) *this = FtsIndex(o);
  return *this;
}

uint32_t FtsIndex::key_of(std::string_view id) const {
  auto it = key_by_id_.find(std::string(id));
  return it == key_by_id_.end() ? kNoKey : it->second;
}

uint32_t FtsIndex::intern(const std::string& id) {
  auto [it, fresh] = key_by_id_.try_emplace(id, 0);
  if (!fresh) return it->second;
  uint32_t key;
  if (!free_keys_.empty()) {
    key = free_keys_.back();
    free_keys_.pop_back();
  } else {
    key = static_cast<uint32_t>(keys_.size());
    keys_.emplace_back();
  }
  it->second = key;
  keys_[key] = DocKey{};
  keys_[key].id = &it->first;
  return key;
}

void FtsIndex::unref(uint32_t key) {
  DocKey& k = keys_[key];
  if (--k.refs != 0) return;
  key_by_id_.erase(*k.id);
  k = DocKey{};
  free_keys_.push_back(key);
}

const FtsIndex::Term* FtsIndex::find_term(std::string_view term) const {
  auto it = terms_.find(std::string(term));
  return it == terms_.end() ? nullptr : &it->second;
}

std::optional<uint32_t> FtsIndex::seq_of(std::string_view id) const {
  uint32_t k = key_of(id);
  if (k == kNoKey || !keys_[k].has_seq) return std::nullopt;
  return keys_[k].seq;
}

std::optional<uint32_t> FtsIndex::doc_len(std::string_view id) const {
  uint32_t k = key_of(id);
  if (k == kNoKey || !keys_[k].has_len) return std::nullopt;
  return keys_[k].len;
}

std::optional<uint32_t> FtsIndex::df(std::string_view term) const {
  const Term* t = find_term(term);
  if (!t || !t->has_df) return std::nullopt;
  return t->df;
}

std::optional<std::vector<std::pair<std::string, uint32_t>>> FtsIndex::postings(
    std::string_view term) const {
  const Term* t = find_term(term);
  if (!t || !t->has_postings) return std::nullopt;
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const Posting& p : t->postings) out.emplace_back(*keys_[p.key].id, p.tf);
  return out;
}

std::optional<std::vector<uint32_t>> FtsIndex::post_idx(std::string_view term) const {
  const Term* t = find_term(term);
  if (!t || !t->has_post_idx) return std::nullopt;
  return t->post_idx;
}

// ---------------------------------------------------------------- build, add, remove

void FtsIndex::index_tokens(uint32_t key, uint32_t seq, const std::vector<std::string>& tokens,
                            uint64_t generation) {
  if (tokens.empty()) return;
  // Distinct terms with their counts, in first-occurrence order.
  std::unordered_map<std::string_view, uint32_t> tf;
  std::vector<std::string_view> order;
  tf.reserve(tokens.size());
  for (const std::string& t : tokens) {
    auto [it, fresh] = tf.try_emplace(t, 0);
    if (fresh) order.push_back(t);
    ++it->second;
  }
  keys_[key].entry_seqs.push_back(seq);
  Forward* fwd = nullptr;
  if (kind_ == TokenizerKind::Jieba) {
    fwd = &forward_[seq];
    fwd->generation = generation;
    fwd->terms.clear();
  }
  for (std::string_view term : order) {
    auto term_it = terms_.try_emplace(std::string(term)).first;
    if (fwd) fwd->terms.push_back(&term_it->first);
    Term& t = term_it->second;
    ++t.df;
    t.has_df = true;
    if (t.by_seq && !t.postings.empty() && t.postings.back().seq >= seq) t.by_seq = false;
    t.postings.push_back(Posting{key, tf[term], seq});
    t.has_postings = true;
    t.post_idx.push_back(seq);
    t.has_post_idx = true;
    ++keys_[key].refs;
    ++posting_entries_;
  }
}

FtsIndex FtsIndex::build(const std::vector<const Doc*>& docs, const std::string& column,
                         const std::string& tokenizer) {
  FtsIndex idx;
  idx.tokenizer_ = tokenizer;
  idx.kind_ = tokenizer_kind(tokenizer);
  uint32_t counter = 0;
  uint64_t total = 0;
  uint64_t seen = 0;
  for (const Doc* d : docs) {
    report_progress(seen++, docs.size());
    // A stopped build ends early; its caller sees the request and drops it.
    if (cancel_requested()) break;
    const std::string* text = text_of(*d, column);
    if (!text) continue;
    uint64_t generation = jieba_dict_generation();
    std::vector<std::string> tokens = tokenize_with(*text, idx.kind_);
    uint32_t key = idx.intern(d->id);
    DocKey& k = idx.keys_[key];
    if (!k.has_seq) ++k.refs;
    k.has_seq = true;
    k.seq = counter;
    if (!k.has_len) ++k.refs;
    k.has_len = true;
    k.len = static_cast<uint32_t>(tokens.size());
    idx.seq_to_key_[counter] = key;
    ++k.refs;
    idx.index_tokens(key, counter, tokens, generation);
    total += tokens.size();
    ++counter;
  }
  idx.next_seq_ = counter;
  idx.doc_count_ = counter;
  idx.avg_doc_len_ = counter == 0 ? 0.0f : static_cast<float>(total) / static_cast<float>(counter);
  return idx;
}

void FtsIndex::add_doc(const Doc& doc, const std::string& column) {
  const std::string* text = text_of(doc, column);
  if (!text) return;
  uint64_t generation = jieba_dict_generation();
  std::vector<std::string> tokens = tokenize_with(*text, kind_);
  uint32_t seq = next_seq_++;
  uint32_t key = intern(doc.id);
  ++keys_[key].refs;  // held while this add runs
  {
    DocKey& k = keys_[key];
    if (!k.has_seq) ++k.refs;
    k.has_seq = true;
    k.seq = seq;
  }
  // next_seq only grows, so the number is new unless a file said otherwise.
  auto it = seq_to_key_.find(seq);
  if (it == seq_to_key_.end()) {
    seq_to_key_.emplace(seq, key);
    ++keys_[key].refs;
  } else if (it->second != key) {
    uint32_t old = it->second;
    it->second = key;
    ++keys_[key].refs;
    unref(old);
  }
  avg_doc_len_ =
      (static_cast<float>(tokens.size()) + static_cast<float>(doc_count_) * avg_doc_len_) /
      static_cast<float>(doc_count_ + 1);
  ++doc_count_;
  {
    DocKey& k = keys_[key];
    if (!k.has_len) ++k.refs;
    k.has_len = true;
    k.len = static_cast<uint32_t>(tokens.size());
  }
  index_tokens(key, seq, tokens, generation);
  unref(key);
}

void FtsIndex::remove_doc(std::string_view id, const Doc& stored, const std::string& column) {
  const std::string* text = text_of(stored, column);
  if (!text) return;
  uint32_t key = key_of(id);
  // The terms to remove the document from: those of its stored text, or,
  // once the dictionary has changed since it was indexed, the ones it was
  // actually indexed with.
  std::vector<std::string> tokens;
  std::vector<std::string_view> terms;
  if (key != kNoKey && keys_[key].has_seq) {
    auto f = forward_.find(keys_[key].seq);
    if (f != forward_.end()) {
      if (f->second.generation != jieba_dict_generation()) {
        for (const std::string* t : f->second.terms) terms.emplace_back(*t);
      }
    }
  }
  if (terms.empty()) {
    tokens = tokenize_with(*text, kind_);
    std::unordered_set<std::string_view> seen;
    for (const std::string& token : tokens) {
      if (seen.insert(token).second) terms.emplace_back(token);
    }
  }
  if (key != kNoKey) ++keys_[key].refs;  // held while this removal runs

  // The id's number leaves both maps.
  std::optional<uint32_t> seq;
  if (key != kNoKey && keys_[key].has_seq) {
    seq = keys_[key].seq;
    keys_[key].has_seq = false;
    forward_.erase(*seq);
    unref(key);
    auto it = seq_to_key_.find(*seq);
    if (it != seq_to_key_.end()) {
      uint32_t holder = it->second;
      seq_to_key_.erase(it);
      unref(holder);
    }
  }

  if (key != kNoKey && keys_[key].has_len) {
    uint32_t dl = keys_[key].len;
    keys_[key].has_len = false;
    unref(key);
    if (doc_count_ > 0) {
      avg_doc_len_ =
          doc_count_ == 1
              ? 0.0f
              : (static_cast<float>(doc_count_) * avg_doc_len_ - static_cast<float>(dl)) /
                    static_cast<float>(doc_count_ - 1);
      --doc_count_;
    } else {
      avg_doc_len_ = 0.0f;
    }
  }

  for (std::string_view term : terms) {
    auto tit = terms_.find(std::string(term));
    if (tit == terms_.end()) continue;
    Term& t = tit->second;
    // Every add that put the term in a document gave it one postings entry
    // and one count of df, so df falls by the entries removed here. A
    // document that was never indexed (or is re-tokenized into words it was
    // not indexed with) then leaves the counts of other documents alone.
    size_t removed = 0;
    if (key != kNoKey && !t.postings.empty()) {
      bool scan = !t.by_seq;
      if (!scan) {
        for (uint32_t s : keys_[key].entry_seqs) {
          auto it = std::lower_bound(t.postings.begin(), t.postings.end(), s,
                                     [](const Posting& p, uint32_t v) { return p.seq < v; });
          if (it == t.postings.end() || it->seq != s) continue;
          if (it->key != key) {
            scan = true;
            break;
          }
          t.postings.erase(it);
          ++removed;
          --posting_entries_;
          unref(key);
        }
      }
      if (scan) {
        auto end = std::remove_if(t.postings.begin(), t.postings.end(),
                                  [&](const Posting& p) { return p.key == key; });
        size_t n = static_cast<size_t>(t.postings.end() - end);
        t.postings.erase(end, t.postings.end());
        removed += n;
        posting_entries_ -= n;
        for (size_t i = 0; i < n; ++i) unref(key);
      }
    }
    if (t.has_df) t.df -= static_cast<uint32_t>(std::min<size_t>(removed, t.df));
    if (seq) {
      auto it = std::lower_bound(t.post_idx.begin(), t.post_idx.end(), *seq);
      if (it != t.post_idx.end() && *it == *seq) t.post_idx.erase(it);
    }
  }
  if (key != kNoKey) unref(key);
}

// ---------------------------------------------------------------- candidates and scores

std::vector<uint32_t> FtsIndex::candidate_seqs(const std::vector<std::string>& terms,
                                               bool require_all) const {
  if (terms.empty()) return {};
  std::vector<const std::vector<uint32_t>*> lists;
  lists.reserve(terms.size());
  for (const std::string& term : terms) {
    const Term* t = find_term(term);
    lists.push_back(t && t->has_post_idx ? &t->post_idx : nullptr);
  }
  if (!require_all) {
    size_t total = 0;
    uint32_t max_seq = 0;
    for (const auto* l : lists) {
      if (!l) continue;
      total += l->size();
      for (uint32_t s : *l) max_seq = std::max(max_seq, s);
    }
    std::vector<uint32_t> out;
    if (total == 0) return out;
    // A bitmap over the numbers when it is small next to the lists, else a
    // sort; both give the ascending distinct union.
    if (static_cast<uint64_t>(max_seq) + 1 <= 64ull * total + 4096) {
      std::vector<uint64_t> bits(static_cast<size_t>(max_seq) / 64 + 1, 0);
      for (const auto* l : lists) {
        if (!l) continue;
        for (uint32_t s : *l) bits[s >> 6] |= 1ull << (s & 63);
      }
      out.reserve(total);
      for (size_t w = 0; w < bits.size(); ++w) {
        for (uint64_t b = bits[w]; b != 0; b &= b - 1) {
          out.push_back(static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(b))));
        }
      }
    } else {
      out.reserve(total);
      for (const auto* l : lists) {
        if (l) out.insert(out.end(), l->begin(), l->end());
      }
      std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    return out;
  }
  // Rarest term first, so the running intersection is small from the start.
  std::vector<size_t> order(lists.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto len = [&](size_t i) { return lists[i] ? lists[i]->size() : size_t{0}; };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return len(a) < len(b); });
  if (!lists[order[0]]) return {};
  std::vector<uint32_t> acc = *lists[order[0]];
  for (size_t i = 1; i < order.size() && !acc.empty(); ++i) {
    const auto* l = lists[order[i]];
    if (!l) return {};
    acc = intersect(acc, *l);
  }
  return acc;
}

std::vector<std::string> FtsIndex::posting_candidates(const std::vector<std::string>& terms,
                                                      bool require_all) const {
  std::vector<std::string> ids;
  for (uint32_t s : candidate_seqs(terms, require_all)) {
    auto it = seq_to_key_.find(s);
    if (it != seq_to_key_.end()) ids.push_back(*keys_[it->second].id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

double FtsIndex::bm25_score(std::string_view id, const std::vector<std::string>& terms,
                            bool require_all) const {
  uint32_t key = key_of(id);
  uint32_t dl = key != kNoKey && keys_[key].has_len ? keys_[key].len : 0;
  double norm = bm25_norm(dl, avg_doc_len_);
  double sum = 0.0;
  for (const std::string& term : terms) {
    const Term* t = find_term(term);
    uint32_t df = t && t->has_df ? t->df : 0;
    uint32_t tf = 0;
    if (t && t->has_postings && key != kNoKey) {
      for (const Posting& p : t->postings) {
        if (p.key == key) {
          tf = p.tf;
          break;
        }
      }
    }
    if (tf == 0) {
      if (require_all) return 0.0;
      continue;
    }
    sum += bm25_part(bm25_idf(doc_count_, df), tf, norm);
  }
  return sum;
}

void FtsIndex::for_each_scored_candidate(
    const std::vector<std::string>& terms, bool require_all,
    const std::function<void(const std::string&, double, uint32_t)>& visit) const {
  std::vector<uint32_t> seqs = candidate_seqs(terms, require_all);
  if (seqs.empty()) return;

  // Candidate keys, each with a dense index into the per-candidate arrays.
  // The key -> index map is an epoch-stamped array reused across queries.
  // Thread-local storage is reached once here: inside a shared object each
  // access would otherwise be a call.
  struct Scratch {
    std::vector<uint32_t> stamp;
    std::vector<uint32_t> index_of;
    uint32_t epoch = 0;
  };
  thread_local Scratch tls;
  Scratch& scratch = tls;
  std::vector<uint32_t>& stamp = scratch.stamp;
  std::vector<uint32_t>& index_of = scratch.index_of;
  if (stamp.size() < keys_.size()) {
    stamp.resize(keys_.size(), 0);
    index_of.resize(keys_.size(), 0);
  }
  if (++scratch.epoch == 0) {
    std::fill(stamp.begin(), stamp.end(), 0);
    scratch.epoch = 1;
  }
  const uint32_t epoch = scratch.epoch;
  std::vector<uint32_t> cand_keys;
  std::vector<uint32_t> mult;
  cand_keys.reserve(seqs.size());
  for (uint32_t s : seqs) {
    auto it = seq_to_key_.find(s);
    if (it == seq_to_key_.end()) continue;
    uint32_t key = it->second;
    if (stamp[key] == epoch) {
      ++mult[index_of[key]];
      continue;
    }
    stamp[key] = epoch;
    index_of[key] = static_cast<uint32_t>(cand_keys.size());
    cand_keys.push_back(key);
    mult.push_back(1);
  }
  const size_t n = cand_keys.size();
  std::vector<double> norm(n), acc(n, 0.0);
  std::vector<uint32_t> seen(n, 0), ok(n, 0);
  std::vector<uint8_t> dead(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const DocKey& k = keys_[cand_keys[i]];
    norm[i] = bm25_norm(k.has_len ? k.len : 0, avg_doc_len_);
  }
  // Term at a time, in query order (a repeated term counts again): the
  // first entry of each candidate in the term's list is the one scored, as
  // bm25_score does, so each sum receives the same additions in the same
  // order.
  for (size_t ti = 0; ti < terms.size(); ++ti) {
    const uint32_t mark = static_cast<uint32_t>(ti + 1);
    const Term* t = find_term(terms[ti]);
    if (!t || !t->has_postings) {
      if (require_all) return;  // every candidate misses this term
      continue;
    }
    double idf = bm25_idf(doc_count_, t->has_df ? t->df : 0);
    for (const Posting& p : t->postings) {
      if (p.key >= stamp.size() || stamp[p.key] != epoch) continue;
      uint32_t ci = index_of[p.key];
      if (seen[ci] == mark) continue;
      seen[ci] = mark;
      if (p.tf == 0) continue;
      ok[ci] = mark;
      acc[ci] += bm25_part(idf, p.tf, norm[ci]);
    }
    if (require_all) {
      for (size_t i = 0; i < n; ++i) {
        if (ok[i] != mark) dead[i] = 1;
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (dead[i] || acc[i] <= 0) continue;
    visit(*keys_[cand_keys[i]].id, acc[i], mult[i]);
  }
}

}  // namespace tesk::engine
