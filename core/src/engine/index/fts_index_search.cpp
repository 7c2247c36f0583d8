// Full-text index: candidates, BM25 scores and the ranked top k, the last
// either by scoring every candidate or with upper bounds per term and per
// block of postings that skip what cannot reach the k best.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "fts_bm25.h"
#include "tesk/engine/index/fts_index.h"
#include "tesk/engine/simd/simd.h"

namespace tesk::engine {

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
  double norm = fts_bm25::norm(dl, avg_doc_len_);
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
    sum += fts_bm25::part(fts_bm25::idf(doc_count_, df), tf, norm);
  }
  return sum;
}


void FtsIndex::for_each_scored_candidate(
    const std::vector<std::string>& terms, bool require_all,
    const std::function<void(const std::string&, double, uint32_t)>& visit) const {
  Search s;
  s.terms = terms;
  if (require_all) s.required = terms;
  for (const Scored& x : score_all(s)) visit(*keys_[x.key].id, x.score, x.rows);
}

std::vector<FtsIndex::Scored> FtsIndex::score_all(const Search& search) const {
  std::vector<uint32_t> seqs = search.required.empty() ? candidate_seqs(search.terms, false)
                                                       : candidate_seqs(search.required, true);
  if (seqs.empty()) return {};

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
    norm[i] = fts_bm25::norm(k.has_len ? k.len : 0, avg_doc_len_);
  }
  // Walks a term's list once; for each candidate the first entry of its
  // key is the one that counts (as bm25_score finds it), and a zero
  // frequency counts as absent.
  uint32_t mark = 0;
  auto walk = [&](const Term* t, auto&& present) {
    ++mark;
    if (!t || !t->has_postings) return;
    for (const Posting& p : t->postings) {
      if (p.key >= stamp.size() || stamp[p.key] != epoch) continue;
      uint32_t ci = index_of[p.key];
      if (seen[ci] == mark) continue;
      seen[ci] = mark;
      if (p.tf != 0) present(ci, p.tf);
    }
  };
  // Term at a time, in query order (a repeated term counts again), so each
  // sum receives the same additions in the same order as bm25_score's.
  for (const std::string& term : search.terms) {
    const Term* t = find_term(term);
    double idf = t ? fts_bm25::idf(doc_count_, t->has_df ? t->df : 0) : 0.0;
    walk(t, [&](uint32_t ci, uint32_t tf) { acc[ci] += fts_bm25::part(idf, tf, norm[ci]); });
  }
  for (const std::string& term : search.required) {
    walk(find_term(term), [&](uint32_t ci, uint32_t) { ok[ci] = mark; });
    for (size_t i = 0; i < n; ++i) {
      if (ok[i] != mark) dead[i] = 1;
    }
  }
  for (const std::string& term : search.excluded) {
    walk(find_term(term), [&](uint32_t ci, uint32_t) { dead[ci] = 1; });
  }
  std::vector<Scored> out;
  for (size_t i = 0; i < n; ++i) {
    if (dead[i] || acc[i] <= 0) continue;
    out.push_back(Scored{acc[i], cand_keys[i], mult[i]});
  }
  return out;
}

namespace {

// Lists up to this many postings in total are accumulated rather than
// walked with skipping: a walk spends several times more per posting, and
// on short lists its bounds rarely skip enough to make up for it.
constexpr size_t kAccumulateUpTo = size_t{1} << 15;

}  // namespace

std::vector<FtsIndex::Ranked> FtsIndex::top_k(
    const Search& search, uint64_t k, const std::function<uint32_t(const std::string&)>& accept,
    Strategy strategy) const {
  if (k == 0 || search.terms.empty()) return {};
  if (!prunable_) strategy = Strategy::ScoreAll;
  if (strategy == Strategy::Auto) {
    size_t total = 0;
    for (const std::string& term : search.terms) {
      if (const Term* t = find_term(term)) total += t->postings.size();
    }
    strategy = total <= kAccumulateUpTo ? Strategy::Accumulate : Strategy::Skip;
  }
  switch (strategy) {
    case Strategy::Skip: return top_k_pruned(search, k, accept);
    case Strategy::Accumulate: return top_k_accumulated(search, k, accept);
    case Strategy::Auto:
    case Strategy::ScoreAll: break;
  }
  std::vector<Scored> scored = score_all(search);
  return best_of(scored, k, accept);
}

std::vector<FtsIndex::Ranked> FtsIndex::best_of(
    std::vector<Scored>& cands, uint64_t k,
    const std::function<uint32_t(const std::string&)>& accept) const {
  std::vector<Ranked> out;
  uint64_t rows = 0;
  if (!accept) {
    // Only the candidates scoring at least the k-th best score can make it
    // (the k best hold k rows or more); their ids decide among equals.
    if (cands.size() > k) {
      auto kth = cands.begin() + static_cast<std::ptrdiff_t>(k - 1);
      std::nth_element(cands.begin(), kth, cands.end(),
                       [](const Scored& a, const Scored& b) { return a.score > b.score; });
      const double theta = kth->score;
      std::erase_if(cands, [&](const Scored& c) { return c.score < theta; });
    }
    // Ordered with each id's order word at hand (read once per survivor).
    struct Ordered {
      double score;
      uint64_t order;
      uint32_t key;
      uint32_t rows;
    };
    std::vector<Ordered> ranked;
    ranked.reserve(cands.size());
    for (const Scored& c : cands) {
      ranked.push_back(Ordered{c.score, orders_[c.key], c.key, c.rows});
    }
    auto before = [&](const Ordered& a, const Ordered& b) {
      if (a.score != b.score) return a.score > b.score;
      if (a.order != b.order) return a.order < b.order;
      return *keys_[a.key].id < *keys_[b.key].id;
    };
    const auto mid =
        ranked.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(k, ranked.size()));
    std::partial_sort(ranked.begin(), mid, ranked.end(), before);
    for (auto it = ranked.begin(); it != mid && rows < k; ++it) {
      out.push_back(Ranked{it->score, keys_[it->key].id, 0, it->rows});
      rows += it->rows;
    }
    return out;
  }
  // Best first: score descending, then id ascending. A heap hands out the
  // best ones one at a time, so only those that reach the result are
  // passed to accept.
  auto worse = [&](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score < b.score;
    return id_before(b.key, a.key);
  };
  std::make_heap(cands.begin(), cands.end(), worse);
  auto end = cands.end();
  while (end != cands.begin() && rows < k) {
    std::pop_heap(cands.begin(), end, worse);
    --end;
    const std::string& id = *keys_[end->key].id;
    uint32_t tag = accept(id);
    if (tag == kReject) continue;
    out.push_back(Ranked{end->score, &id, tag, end->rows});
    rows += end->rows;
  }
  return out;
}

// Term at a time, in query order, into per-document sums: each sum gets
// the same additions in the same order as a document-at-a-time walk, so
// the scores agree to the bit. Needs one entry per document in every list
// (prunable). A zero frequency counts as absent, as everywhere else.
std::vector<FtsIndex::Ranked> FtsIndex::top_k_accumulated(
    const Search& search, uint64_t k,
    const std::function<uint32_t(const std::string&)>& accept) const {
  // Per document key: its running sum, the epoch of the query that last
  // touched it (older means untouched), and how many of the required
  // terms it holds in order (kDead once an excluded term holds it).
  struct Sum {
    double acc;
    uint32_t epoch;
    uint32_t held;
  };
  struct Scratch {
    std::vector<Sum> sums;
    std::vector<uint32_t> touched;
    uint32_t epoch = 0;
  };
  constexpr uint32_t kDead = UINT32_MAX;
  // Reached once: inside a shared object each thread-local access is a call.
  thread_local Scratch tls;
  Scratch& scratch = tls;
  std::vector<Sum>& sums = scratch.sums;
  if (sums.size() < keys_.size()) sums.resize(keys_.size(), Sum{0.0, 0, 0});
  if (++scratch.epoch == 0) {
    for (Sum& x : sums) x.epoch = 0;
    scratch.epoch = 1;
  }
  const uint32_t epoch = scratch.epoch;
  std::vector<uint32_t>& touched = scratch.touched;
  touched.clear();

  // Distinct required terms; one held by no document leaves nothing.
  std::vector<const Term*> required;
  for (const std::string& term : search.required) {
    const Term* t = find_term(term);
    if (!t || !t->has_postings || t->postings.empty()) return {};
    if (std::find(required.begin(), required.end(), t) == required.end()) required.push_back(t);
  }

  const float avg = avg_doc_len_;
  if (search.terms.size() == 1 && search.excluded.empty() &&
      (required.empty() || (required.size() == 1 && required[0] == find_term(search.terms[0])))) {
    // One list: every document's score is its single share.
    const Term* t = find_term(search.terms[0]);
    if (!t || !t->has_postings) return {};
    return top_k_one_list(*t, k, accept);
  }
  // The thread-local vector is reached through a plain pointer in the loops.
  Sum* const sum = sums.data();
  for (const std::string& term : search.terms) {
    const Term* t = find_term(term);
    if (!t || !t->has_postings) continue;
    const double idf = fts_bm25::idf(doc_count_, t->df);
    for (const Posting& p : t->postings) {
      if (p.tf == 0) continue;
      Sum& x = sum[p.key];
      if (x.epoch != epoch) {
        x = Sum{0.0, epoch, 0};
        touched.push_back(p.key);
      }
      x.acc += fts_bm25::part(idf, p.tf, fts_bm25::norm(p.len, avg));
    }
  }
  const uint32_t need = static_cast<uint32_t>(required.size());
  for (uint32_t r = 0; r < need; ++r) {
    for (const Posting& p : required[r]->postings) {
      if (p.tf == 0) continue;
      Sum& x = sum[p.key];
      if (x.epoch == epoch && x.held == r) x.held = r + 1;
    }
  }
  for (const std::string& term : search.excluded) {
    const Term* t = find_term(term);
    if (!t || !t->has_postings) continue;
    for (const Posting& p : t->postings) {
      if (p.tf == 0) continue;
      Sum& x = sum[p.key];
      if (x.epoch == epoch) x.held = kDead;
    }
  }
  std::vector<Scored> cands;
  cands.reserve(touched.size());
  for (uint32_t key : touched) {
    const Sum& x = sum[key];
    if (x.held == need && x.acc > 0) cands.push_back(Scored{x.acc, key, 1});
  }
  return best_of(cands, k, accept);
}

namespace {

// Scores are compared with bounds computed in other orders and groupings
// of the same floating-point operations; a bound is trusted to discard only
// with this relative margin, far above any rounding difference.
constexpr double kSlack = 1.0 + 1e-9;

}  // namespace

// One term: a document's score is its single share, which grows with the
// term's frequency and shrinks with the document's length. The k best are
// kept in a heap; once it is full, a block whose bound falls short of the
// k-th score is passed over, and inside a block an entry is scored only
// when its length is within a bound on the longest that can still reach
// the k-th score at its frequency.
std::vector<FtsIndex::Ranked> FtsIndex::top_k_one_list(
    const Term& t, uint64_t k, const std::function<uint32_t(const std::string&)>& accept) const {
  const float avg = avg_doc_len_;
  const double idf = fts_bm25::idf(doc_count_, t.df);
  auto share = [&](uint32_t tf, uint32_t len) {
    return 0.0 + fts_bm25::part(idf, tf, fts_bm25::norm(len, avg));
  };
  struct Entry {
    double score;
    uint64_t order;
    uint32_t key;
    uint32_t tag;
  };
  auto better = [&](const Entry& a, const Entry& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.order != b.order) return a.order < b.order;
    return *keys_[a.key].id < *keys_[b.key].id;
  };
  std::vector<Entry> heap;
  heap.reserve(static_cast<size_t>(std::min<uint64_t>(k, t.postings.size())));
  bool full = false;
  double theta = 0;
  // A length beyond which no entry of a small frequency reaches theta;
  // computed on first use after theta changes (`version`).
  constexpr uint32_t kSmallTf = 16;
  struct Reach {
    uint32_t version;
    int64_t max_len;  // -1: no length reaches theta
  };
  Reach reach[kSmallTf] = {};
  uint32_t version = 1;
  auto longest = [&](uint32_t tf) -> int64_t {
    Reach& r = reach[tf];
    if (r.version == version) return r.max_len;
    r.version = version;
    // share(tf, len) = theta solved for len, rounded up with room to spare
    // for the rounding of either side: it only spares the scoring of
    // entries that cannot make it, whose exact scores offer compares.
    const double tfd = static_cast<double>(tf);
    const double norm_needed = idf * tfd * 2.2 / theta - tfd;
    const double len =
        (norm_needed / 1.2 - 0.25) * std::max(static_cast<double>(avg), 1.0) / 0.75;
    r.max_len = !(len < 4294967295.0) ? int64_t{UINT32_MAX}
                : len < -1.0          ? int64_t{-1}
                                      : static_cast<int64_t>(len * kSlack + 1e-6) + 1;
    return r.max_len;
  };
  auto offer = [&](const Posting& p, double score) {
    if (score <= 0) return;
    if (full && score < theta) return;
    Entry e{score, orders_[p.key], p.key, 0};
    if (full && !better(e, heap.front())) return;
    if (accept) {
      e.tag = accept(*keys_[p.key].id);
      if (e.tag == kReject) return;
    }
    if (full) {
      std::pop_heap(heap.begin(), heap.end(), better);
      heap.back() = e;
    } else {
      heap.push_back(e);
    }
    std::push_heap(heap.begin(), heap.end(), better);
    if (heap.size() >= k) {
      full = true;
      if (heap.front().score != theta) {
        theta = heap.front().score;
        ++version;
      }
    }
  };
  const Posting* const base = t.postings.data();
  uint32_t start = 0;
  for (const Block& blk : t.blocks) {
    const uint32_t end = blk.end;
    if (full && share(blk.max_tf, blk.min_len) * kSlack < theta) {
      start = end;
      continue;
    }
    for (const Posting* p = base + start; p != base + end; ++p) {
      if (p->tf == 0) continue;
      if (full && p->tf < kSmallTf && static_cast<int64_t>(p->len) > longest(p->tf)) continue;
      // Its order word is read if it scores high enough; the load runs
      // while the score is computed.
      __builtin_prefetch(&orders_[p->key]);
      offer(*p, share(p->tf, p->len));
    }
    start = end;
  }
  // Entries past the last block (none while the blocks are kept in step).
  for (const Posting* p = base + start; p < base + t.postings.size(); ++p) {
    if (p->tf != 0) offer(*p, share(p->tf, p->len));
  }
  std::sort(heap.begin(), heap.end(), better);
  // The ids of the result, reached through their keys: both loads of every
  // entry started before the first is read.
  for (const Entry& e : heap) __builtin_prefetch(&keys_[e.key]);
  for (const Entry& e : heap) __builtin_prefetch(keys_[e.key].id);
  std::vector<Ranked> out;
  out.reserve(heap.size());
  for (const Entry& e : heap) out.push_back(Ranked{e.score, keys_[e.key].id, e.tag, 1});
  return out;
}

// Document at a time over the lists in number order (every list ascends
// and one number is one document while prunable). With required terms the
// candidates are their intersection, led by the shortest list; otherwise
// MaxScore: terms sorted by their upper bound, the prefix whose bounds sum
// below the k-th score can only add to documents found through the other
// ("essential") lists, which alone propose candidates. Before a candidate is
// scored, the sum of each list's bound over the block covering it is
// compared with the k-th score; when it falls short, every list's cursor
// skips past the nearest block end, since no document up to there can do
// better. Survivors are scored exactly, in query order.
std::vector<FtsIndex::Ranked> FtsIndex::top_k_pruned(
    const Search& search, uint64_t k,
    const std::function<uint32_t(const std::string&)>& accept) const {
  struct Cursor {
    std::string_view name;
    const Term* term = nullptr;
    const Posting* base = nullptr;
    const Posting* p = nullptr;
    const Posting* end = nullptr;
    const Block* first_blk = nullptr;
    const Block* blk = nullptr;
    const Block* blk_end = nullptr;
    double idf = 0;
    uint32_t weight = 0;  // occurrences among the scored terms
    bool required = false;
    bool excluded = false;
    double ub = 0;
    const Block* bound_blk = nullptr;
    double bound = 0;
    uint32_t tf_at = 0;

    bool done() const { return p == end; }
    // Moves the block to the first whose last number is at least target.
    void shallow(uint64_t target) {
      while (blk != blk_end && blk->last_seq < target) ++blk;
    }
    void advance(uint64_t target) {
      if (p == end || p->seq >= target) return;
      shallow(target);
      if (blk == blk_end) {
        p = end;
        return;
      }
      const Posting* start = base + (blk == first_blk ? 0 : (blk - 1)->end);
      if (p < start) p = start;
      while (p->seq < target) ++p;
    }
    void next() {
      ++p;
      while (blk != blk_end && static_cast<uint32_t>(p - base) >= blk->end) ++blk;
    }
    double block_bound(float avg) {
      if (bound_blk != blk) {
        bound_blk = blk;
        bound = weight * fts_bm25::part(idf, blk->max_tf, fts_bm25::norm(blk->min_len, avg));
      }
      return bound;
    }
  };

  // One cursor per distinct term.
  std::vector<Cursor> cur;
  cur.reserve(search.terms.size() + search.required.size() + search.excluded.size());
  // Queries hold a few terms: a linear search finds them, a map only when
  // there are many.
  const bool many = cur.capacity() > 16;
  std::unordered_map<std::string_view, uint32_t> by_term;
  auto cursor_of = [&](const std::string& term) -> Cursor& {
    uint32_t at = static_cast<uint32_t>(cur.size());
    if (many) {
      at = by_term.try_emplace(term, at).first->second;
    } else {
      for (uint32_t i = 0; i < cur.size(); ++i) {
        if (cur[i].name == term) {
          at = i;
          break;
        }
      }
    }
    if (at == cur.size()) {
      Cursor c;
      c.name = term;
      const Term* t = find_term(term);
      if (t && t->has_postings && !t->postings.empty()) {
        c.term = t;
        c.base = t->postings.data();
        c.p = c.base;
        c.end = c.base + t->postings.size();
        c.first_blk = t->blocks.data();
        c.blk = c.first_blk;
        c.blk_end = c.first_blk + t->blocks.size();
        c.idf = fts_bm25::idf(doc_count_, t->df);
      }
      cur.push_back(c);
    }
    return cur[at];
  };
  std::vector<uint32_t> order;  // cursor of each scored term, in query order
  order.reserve(search.terms.size());
  for (const std::string& term : search.terms) {
    Cursor& c = cursor_of(term);
    ++c.weight;
    order.push_back(static_cast<uint32_t>(&c - cur.data()));
  }
  for (const std::string& term : search.required) {
    Cursor& c = cursor_of(term);
    if (!c.term) return {};  // nothing holds it
    c.required = true;
  }
  for (const std::string& term : search.excluded) cursor_of(term).excluded = true;

  const float avg = avg_doc_len_;
  std::vector<Cursor*> scored, required, excluded;
  for (Cursor& c : cur) {
    if (!c.term) continue;
    if (c.weight > 0) {
      double peak = 0;
      for (const auto& [tf, len] : c.term->peaks) {
        peak = std::max(peak, fts_bm25::part(c.idf, tf, fts_bm25::norm(len, avg)));
      }
      c.ub = c.weight * peak;
      scored.push_back(&c);
    }
    if (c.required) required.push_back(&c);
    if (c.excluded) excluded.push_back(&c);
  }
  if (scored.empty()) return {};

  // The k best so far: a heap whose top is the worst of them.
  // Entries carry their id's order word, so that ties inside the heap are
  // mostly settled without reaching the keys.
  struct Entry {
    double score;
    uint64_t order;
    uint32_t key;
    uint32_t tag;
  };
  auto better = [&](const Entry& a, const Entry& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.order != b.order) return a.order < b.order;
    return *keys_[a.key].id < *keys_[b.key].id;
  };
  std::vector<Entry> heap;
  heap.reserve(static_cast<size_t>(std::min<uint64_t>(k, 4096)));
  double theta = 0;  // the k-th score once k are held
  bool full = false;
  auto below = [&](double bound) { return full && bound * kSlack < theta; };
  // Scores the document numbered seq (`at` is one of its entries) from the
  // frequencies the scored cursors hold for it, and offers it to the heap
  // unless an excluded term holds it.
  auto consider = [&](uint32_t seq, const Posting& at) {
    for (Cursor* e : excluded) {
      e->advance(seq);
      if (!e->done() && e->p->seq == seq) return false;
    }
    const double norm = fts_bm25::norm(at.len, avg);
    double score = 0.0;
    for (uint32_t ci : order) {
      const Cursor& c = cur[ci];
      if (c.tf_at != 0) score += fts_bm25::part(c.idf, c.tf_at, norm);
    }
    if (score <= 0) return false;
    // Below the k-th score it cannot enter; only a tie needs the id.
    if (full && score < heap.front().score) return false;
    Entry e{score, orders_[at.key], at.key, 0};
    if (full && !better(e, heap.front())) return false;
    if (accept) {
      e.tag = accept(*keys_[at.key].id);
      if (e.tag == kReject) return false;
    }
    if (full) {
      std::pop_heap(heap.begin(), heap.end(), better);
      heap.back() = e;
    } else {
      heap.push_back(e);
    }
    std::push_heap(heap.begin(), heap.end(), better);
    if (heap.size() >= k) {
      full = true;
      theta = heap.front().score;
    }
    return true;
  };
  // The sum of every scored list's bound over its block covering seq, and
  // the smallest last number among those blocks.
  auto block_bound = [&](uint64_t seq, uint64_t& reach) {
    double bound = 0;
    reach = UINT64_MAX;
    for (Cursor* c : scored) {
      c->shallow(seq);
      if (c->blk == c->blk_end) continue;
      bound += c->block_bound(avg);
      reach = std::min<uint64_t>(reach, c->blk->last_seq);
    }
    return bound;
  };
  auto tf_at = [](Cursor* c, uint32_t seq) {
    c->tf_at = !c->done() && c->p->seq == seq ? c->p->tf : 0;
  };

  if (!required.empty()) {
    std::sort(required.begin(), required.end(), [](const Cursor* a, const Cursor* b) {
      return a->term->postings.size() < b->term->postings.size();
    });
    Cursor* lead = required[0];
    bool exhausted = false;
    while (!lead->done() && !exhausted) {
      const uint32_t seq = lead->p->seq;
      bool aligned = true;
      for (size_t i = 1; i < required.size(); ++i) {
        Cursor* r = required[i];
        r->advance(seq);
        if (r->done()) {
          exhausted = true;  // no later number holds every required term
          aligned = false;
          break;
        }
        if (r->p->seq != seq) {
          lead->advance(r->p->seq);
          aligned = false;
          break;
        }
      }
      if (!aligned) continue;
      if (full) {
        uint64_t reach;
        if (below(block_bound(seq, reach))) {
          if (reach == UINT64_MAX) break;  // no scored list has entries left
          lead->advance(reach + 1);
          continue;
        }
      }
      for (Cursor* c : scored) {
        if (!c->required) c->advance(seq);
        tf_at(c, seq);
      }
      consider(seq, *lead->p);
      lead->next();
    }
  } else {
    std::sort(scored.begin(), scored.end(),
              [](const Cursor* a, const Cursor* b) { return a->ub < b->ub; });
    // prefix[i]: the bounds of the i lowest-bound lists summed.
    std::vector<double> prefix(scored.size() + 1, 0.0);
    for (size_t i = 0; i < scored.size(); ++i) prefix[i + 1] = prefix[i] + scored[i]->ub;
    size_t lazy = 0;  // scored[0, lazy) propose no candidates
    while (true) {
      while (full && lazy < scored.size() && prefix[lazy + 1] * kSlack < theta) ++lazy;
      uint64_t seq = UINT64_MAX;
      for (size_t i = lazy; i < scored.size(); ++i) {
        if (!scored[i]->done()) seq = std::min<uint64_t>(seq, scored[i]->p->seq);
      }
      if (seq == UINT64_MAX) break;
      if (full) {
        uint64_t reach;
        if (below(block_bound(seq, reach))) {
          if (reach == UINT64_MAX) break;
          for (size_t i = lazy; i < scored.size(); ++i) scored[i]->advance(reach + 1);
          continue;
        }
      }
      const Posting* at = nullptr;
      for (size_t i = lazy; i < scored.size(); ++i) {
        Cursor* c = scored[i];
        tf_at(c, static_cast<uint32_t>(seq));
        if (c->tf_at != 0) at = c->p;
      }
      // With every list essential the bound is the score itself, which
      // consider computes anyway.
      bool hopeless = false;
      if (full && lazy > 0) {
        const double norm = fts_bm25::norm(at->len, avg);
        double bound = 0;
        for (size_t i = lazy; i < scored.size(); ++i) {
          Cursor* c = scored[i];
          if (c->tf_at != 0) bound += c->weight * fts_bm25::part(c->idf, c->tf_at, norm);
        }
        for (size_t i = 0; i < lazy; ++i) {
          if (scored[i]->blk != scored[i]->blk_end) bound += scored[i]->block_bound(avg);
        }
        hopeless = below(bound);
      }
      if (!hopeless) {
        for (size_t i = 0; i < lazy; ++i) {
          scored[i]->advance(seq);
          tf_at(scored[i], static_cast<uint32_t>(seq));
        }
        consider(static_cast<uint32_t>(seq), *at);
      }
      for (size_t i = lazy; i < scored.size(); ++i) {
        if (scored[i]->tf_at != 0) scored[i]->next();
      }
    }
  }

  std::sort(heap.begin(), heap.end(), better);
  std::vector<Ranked> out;
  out.reserve(heap.size());
  for (const Entry& e : heap) out.push_back(Ranked{e.score, keys_[e.key].id, e.tag, 1});
  return out;
}

}  // namespace tesk::engine
