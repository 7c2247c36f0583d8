// Full-text index: build, add, remove, candidates and BM25.
#include "tesk/engine/index/fts_index.h"

#include <algorithm>
#include <cmath>
#include <ranges>
#include <unordered_set>

#include "fts_bm25.h"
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
      orders_(o.orders_),
      free_keys_(o.free_keys_),
      seq_to_key_(o.seq_to_key_),
      posting_entries_(o.posting_entries_),
      prunable_(o.prunable_),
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
  auto it = key_by_id_.find(id);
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
    orders_.emplace_back();
  }
  it->second = key;
  keys_[key] = DocKey{};
  keys_[key].id = &it->first;
  orders_[key] = order_of(id);
  return key;
}

uint64_t FtsIndex::order_of(std::string_view id) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    v = (v << 8) | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0u);
  }
  return v;
}

void FtsIndex::unref(uint32_t key) {
  DocKey& k = keys_[key];
  if (--k.refs != 0) return;
  key_by_id_.erase(*k.id);
  k = DocKey{};
  free_keys_.push_back(key);
}

const FtsIndex::Term* FtsIndex::find_term(std::string_view term) const {
  auto it = terms_.find(term);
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
  // Distinct terms with their counts: the tokens sorted, equal runs counted.
  // Each term's list receives one entry whatever order the terms come in.
  thread_local std::vector<std::string_view> sorted;
  sorted.assign(tokens.begin(), tokens.end());
  std::sort(sorted.begin(), sorted.end());
  keys_[key].entry_seqs.push_back(seq);
  Forward* fwd = nullptr;
  if (kind_ == TokenizerKind::Jieba) {
    fwd = &forward_[seq];
    fwd->generation = generation;
    fwd->terms.clear();
  }
  const auto len = static_cast<uint32_t>(tokens.size());
  for (size_t i = 0; i < sorted.size();) {
    std::string_view term = sorted[i];
    uint32_t tf = 1;
    for (++i; i < sorted.size() && sorted[i] == term; ++i) ++tf;
    auto term_it = terms_.find(term);
    if (term_it == terms_.end()) term_it = terms_.try_emplace(std::string(term)).first;
    if (fwd) fwd->terms.push_back(&term_it->first);
    Term& t = term_it->second;
    ++t.df;
    t.has_df = true;
    if (t.by_seq && !t.postings.empty() && t.postings.back().seq >= seq) t.by_seq = false;
    if (!t.by_seq) prunable_ = false;
    t.postings.push_back(Posting{key, tf, seq, len});
    if (prunable_) append_to_blocks(t);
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
    if (k.has_seq) idx.prunable_ = false;  // a repeated id: two numbers, one key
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
    // The id still holds entries (not removed first): it ends up under two
    // numbers, which only the exhaustive scorer handles.
    if (k.refs > 1) prunable_ = false;
    if (!k.has_seq) ++k.refs;
    k.has_seq = true;
    k.seq = seq;
  }
  // next_seq only grows, so the number is new unless a file said otherwise.
  auto it = seq_to_key_.find(seq);
  if (it == seq_to_key_.end()) {
    seq_to_key_.emplace(seq, key);
    ++keys_[key].refs;
  } else if (it->second == key) {
    prunable_ = false;
  } else if (it->second != key) {
    prunable_ = false;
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
    auto tit = terms_.find(term);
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
          erase_posting(t, static_cast<size_t>(it - t.postings.begin()));
          ++removed;
          --posting_entries_;
          unref(key);
        }
      }
      if (scan) {
        prunable_ = false;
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
  if (key != kNoKey) {
    unref(key);
    // Entries left behind under the id (it was indexed with other words, or
    // under another number): the lists no longer describe one document per
    // number.
    if (keys_[key].refs != 0) prunable_ = false;
  }
}

// ---------------------------------------------------------------- blocks

void FtsIndex::add_peak(Term& t, uint32_t tf, uint32_t len) {
  for (const auto& [ptf, plen] : t.peaks) {
    if (ptf >= tf && plen <= len) return;
  }
  std::erase_if(t.peaks, [&](const std::pair<uint32_t, uint32_t>& p) {
    return p.first <= tf && p.second >= len;
  });
  t.peaks.emplace_back(tf, len);
}

void FtsIndex::append_to_blocks(Term& t) {
  const Posting& p = t.postings.back();
  const uint32_t n = static_cast<uint32_t>(t.postings.size());
  uint32_t start = t.blocks.size() < 2 ? 0 : t.blocks[t.blocks.size() - 2].end;
  if (t.blocks.empty() || t.blocks.back().end - start >= kBlock) {
    t.blocks.push_back(Block{n, p.seq, p.tf, p.len});
  } else {
    Block& b = t.blocks.back();
    b.end = n;
    b.last_seq = p.seq;
    b.max_tf = std::max(b.max_tf, p.tf);
    b.min_len = std::min(b.min_len, p.len);
  }
  add_peak(t, t.blocks.back().max_tf, t.blocks.back().min_len);
}

void FtsIndex::summarise_block(Term& t, size_t b) {
  Block& blk = t.blocks[b];
  uint32_t start = b == 0 ? 0 : t.blocks[b - 1].end;
  blk.max_tf = 0;
  blk.min_len = UINT32_MAX;
  for (uint32_t i = start; i < blk.end; ++i) {
    blk.max_tf = std::max(blk.max_tf, t.postings[i].tf);
    blk.min_len = std::min(blk.min_len, t.postings[i].len);
  }
  blk.last_seq = t.postings[blk.end - 1].seq;
}

void FtsIndex::erase_posting(Term& t, size_t i) {
  t.postings.erase(t.postings.begin() + static_cast<std::ptrdiff_t>(i));
  if (!prunable_) return;
  auto b = std::upper_bound(t.blocks.begin(), t.blocks.end(), static_cast<uint32_t>(i),
                            [](uint32_t v, const Block& blk) { return v < blk.end; });
  for (auto x = b; x != t.blocks.end(); ++x) --x->end;
  uint32_t start = b == t.blocks.begin() ? 0 : (b - 1)->end;
  if (b->end == start) {
    t.blocks.erase(b);
  } else {
    // A shrunk block is summarised again; the term's peaks still dominate it.
    summarise_block(t, static_cast<size_t>(b - t.blocks.begin()));
  }
}

void FtsIndex::rebuild_blocks() {
  for (auto& [term, t] : terms_) {
    t.blocks.clear();
    t.peaks.clear();
    for (uint32_t i = 0; i < t.postings.size(); ++i) {
      if (i % kBlock == 0) t.blocks.push_back(Block{i, 0, 0, UINT32_MAX});
      Block& b = t.blocks.back();
      b.end = i + 1;
      b.last_seq = t.postings[i].seq;
      b.max_tf = std::max(b.max_tf, t.postings[i].tf);
      b.min_len = std::min(b.min_len, t.postings[i].len);
    }
    for (const Block& b : t.blocks) add_peak(t, b.max_tf, b.min_len);
  }
}

// A loaded index may prune only when its maps describe one document per
// number: each number maps to an id whose own number it is, each list
// ascends by number with one entry per number and agrees with post_idx and
// df, no entry has a zero frequency, and doc_count counts the numbers (so no
// idf is negative or undefined). Files this code writes always pass.
void FtsIndex::finish_load() {
  prunable_ = false;
  for (Term& t : std::views::values(terms_)) {
    for (Posting& p : t.postings) {
      const DocKey& k = keys_[p.key];
      p.len = k.has_len ? k.len : 0;
    }
  }
  auto check = [&] {
    if (doc_count_ != seq_to_key_.size()) return false;
    size_t with_seq = 0;
    for (uint32_t key = 0; key < keys_.size(); ++key) {
      const DocKey& k = keys_[key];
      if (!k.id || !k.has_seq) continue;
      ++with_seq;
      if (!k.has_len) return false;
      auto it = seq_to_key_.find(k.seq);
      if (it == seq_to_key_.end() || it->second != key) return false;
    }
    if (with_seq != seq_to_key_.size()) return false;
    for (const Term& t : std::views::values(terms_)) {
      if (t.has_postings != t.has_post_idx) return false;
      if (!t.has_postings) continue;
      if (!t.by_seq || !t.has_df || t.df != t.postings.size() || t.df > doc_count_ ||
          t.post_idx.size() != t.postings.size()) {
        return false;
      }
      for (size_t i = 0; i < t.postings.size(); ++i) {
        const Posting& p = t.postings[i];
        if (p.tf == 0 || p.seq != t.post_idx[i] || !keys_[p.key].has_seq) return false;
      }
    }
    return true;
  };
  if (!check()) return;
  prunable_ = true;
  rebuild_blocks();
}

}  // namespace tesk::engine
