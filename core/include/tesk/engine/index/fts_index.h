// Full-text index of one string column: postings per term, document
// lengths and document frequencies for BM25 scoring.
//
// Documents are numbered by a sequence counter that only grows, so every
// term's list of document numbers (`post_idx`) stays ascending by appending
// and candidate gathering is a merge of sorted integer lists. A document is
// indexed when its column value is a JSON string; anything else is left out.
//
// Inside, document ids are interned as small integer keys so that scoring
// adds into arrays instead of hashing strings, and each postings entry keeps
// the number of the add that created it, which makes removal a binary search
// instead of a scan of lists that reach every document for common words.
//
// No lock: queries read under the collection's reader lock, changes happen
// under its writer lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tesk/engine/index/tokenize.h"
#include "tesk/json.h"
#include "tesk/model.h"

namespace tesk::engine {

class FtsIndex {
 public:
  FtsIndex() = default;
  // Interned ids point into the id map's nodes: a move keeps the nodes, a
  // copy re-points them.
  FtsIndex(FtsIndex&&) noexcept = default;
  FtsIndex& operator=(FtsIndex&&) noexcept = default;
  FtsIndex(const FtsIndex& other);
  FtsIndex& operator=(const FtsIndex& other);

  // A fresh index over the documents, in order, for the column.
  static FtsIndex build(const std::vector<const Doc*>& docs, const std::string& column,
                        const std::string& tokenizer);

  // Indexes one document (the caller removes an earlier version first; if it
  // does not, the id keeps its older entries too and the newest number).
  void add_doc(const Doc& doc, const std::string& column);
  // Removes the document: its stored text is re-tokenized to find its terms.
  void remove_doc(std::string_view id, const Doc& stored, const std::string& column);

  // Candidate ids for the terms, ascending by bytes (an id held under two
  // numbers appears twice). OR unless require_all; no terms, no candidates.
  std::vector<std::string> posting_candidates(const std::vector<std::string>& terms,
                                              bool require_all) const;
  // BM25 (k1 1.2, b 0.75) of one document; a repeated term counts again.
  double bm25_score(std::string_view id, const std::vector<std::string>& terms,
                    bool require_all) const;

  // The ranked form of posting_candidates + bm25_score (OR, or every term
  // required): calls visit(id, score, multiplicity) for every candidate id
  // whose score is above 0 (multiplicity: how many numbers map to the id),
  // in no particular order. Scores are bit-identical to bm25_score.
  void for_each_scored_candidate(const std::vector<std::string>& terms, bool require_all,
                                 const std::function<void(const std::string& id, double score,
                                                          uint32_t multiplicity)>& visit) const;

  // A query as the index answers it. Candidates are the documents holding
  // every `required` term, or, with none required, any of `terms`; those
  // holding an `excluded` term are dropped. The score is BM25 over the
  // `terms` the document holds, in the given order (a repeated term counts
  // again), without zeroing for absent ones.
  struct Search {
    std::vector<std::string> terms;
    std::vector<std::string> required;
    std::vector<std::string> excluded;
  };
  struct Ranked {
    double score;
    const std::string* id;  // points into the index; valid until it changes
    uint32_t tag;           // what accept returned
    uint32_t rows;          // numbers the id is held under (1 unless an id repeats)
  };
  static constexpr uint32_t kReject = UINT32_MAX;
  // The best candidates with a score above 0, best first (score descending,
  // equal scores by id ascending), each passed through accept(id), which
  // returns kReject or a tag of the caller's; stops once the accepted rows
  // reach k. An empty accept takes every candidate with tag 0 and never
  // touches the ids of those that do not make the result.
  //
  // How the candidates are scored; every way gives the same result as
  // ScoreAll. Skip walks the lists document at a time and skips postings
  // that cannot reach the current k-th score by per-block upper bounds
  // (worth it on long lists); Accumulate adds each list's shares into
  // per-document sums, list after list (cheapest per posting, so best while
  // the lists are short). Auto picks Skip or Accumulate by the lists'
  // length, and ScoreAll whenever the index is not prunable.
  enum class Strategy { Auto, ScoreAll, Skip, Accumulate };
  std::vector<Ranked> top_k(const Search& search, uint64_t k,
                            const std::function<uint32_t(const std::string& id)>& accept,
                            Strategy strategy = Strategy::Auto) const;
  // Whether top_k may prune: every id is held under one number and every
  // list ascends by number (false after a repeated id until a rebuild or
  // reload).
  bool prunable() const { return prunable_; }

  const std::string& tokenizer() const { return tokenizer_; }
  uint32_t next_seq() const { return next_seq_; }
  uint64_t doc_count() const { return doc_count_; }
  float avg_doc_len() const { return avg_doc_len_; }
  std::optional<uint32_t> seq_of(std::string_view id) const;
  std::optional<uint32_t> doc_len(std::string_view id) const;
  std::optional<uint32_t> df(std::string_view term) const;
  // (id, tf) entries of a term in list order; nullopt when the term has no
  // postings list.
  std::optional<std::vector<std::pair<std::string, uint32_t>>> postings(
      std::string_view term) const;
  std::optional<std::vector<uint32_t>> post_idx(std::string_view term) const;
  // Total number of postings entries (sizes the snapshot writer's choice).
  size_t posting_entries() const { return posting_entries_; }

  // JSON object with the ten keys tokenizer, postings, post_idx, next_seq,
  // id_to_seq, seq_to_id, doc_count, avg_doc_len, df, doc_lens, in that
  // order; map keys sorted so that equal indexes give equal bytes.
  // `flush` (optional) is called between large pieces so a caller can
  // stream the output.
  void write_json(JsonWriter& w, const std::function<void()>& flush = {}) const;
  // Throws JsonError: "missing field `{}`", "duplicate field `{}`", or a
  // type/value error.
  static FtsIndex read_json(JsonReader& r);

 private:
  struct Posting {
    uint32_t key;
    uint32_t tf;
    uint32_t seq;  // the add that created the entry
    uint32_t len;  // the document's length when added (its length while prunable)
  };
  // Postings in blocks of up to kBlock entries: where each ends, its last
  // number, its largest term frequency and shortest document, so a query
  // can bound what any entry of the block scores. Removal keeps the bounds
  // valid (they may only loosen until the block is re-summarised).
  static constexpr uint32_t kBlock = 128;
  struct Block {
    uint32_t end;  // one past the block's last entry in postings
    uint32_t last_seq;
    uint32_t max_tf;
    uint32_t min_len;
  };
  struct Term {
    std::vector<Posting> postings;
    std::vector<Block> blocks;
    // (tf, length) pairs of which every block's (max_tf, min_len) is
    // dominated by one: the term's bound, whatever the average length.
    std::vector<std::pair<uint32_t, uint32_t>> peaks;
    std::vector<uint32_t> post_idx;
    uint32_t df = 0;
    bool has_postings = false;
    bool has_post_idx = false;
    bool has_df = false;
    // postings ascending by seq with distinct seqs: removal may binary
    // search. False only for lists read from a file that breaks the rule.
    bool by_seq = true;
  };
  // One interned document id; freed when nothing refers to it any more.
  struct DocKey {
    const std::string* id = nullptr;
    uint32_t refs = 0;
    bool has_seq = false;
    bool has_len = false;
    uint32_t seq = 0;
    uint32_t len = 0;
    std::vector<uint32_t> entry_seqs;  // numbers under which entries were added
  };
  static constexpr uint32_t kNoKey = UINT32_MAX;
  static uint64_t order_of(std::string_view id);
  // Whether key a's id sorts before key b's (byte-wise).
  bool id_before(uint32_t a, uint32_t b) const {
    if (orders_[a] != orders_[b]) return orders_[a] < orders_[b];
    return *keys_[a].id < *keys_[b].id;
  }

  uint32_t key_of(std::string_view id) const;
  uint32_t intern(const std::string& id);
  void unref(uint32_t key);
  const Term* find_term(std::string_view term) const;
  void index_tokens(uint32_t key, uint32_t seq, const std::vector<std::string>& tokens,
                    uint64_t generation);
  void finish_load();
  std::vector<uint32_t> candidate_seqs(const std::vector<std::string>& terms,
                                       bool require_all) const;
  // Candidate keys with their scores (above 0) and multiplicities, every
  // candidate scored.
  struct Scored {
    double score;
    uint32_t key;
    uint32_t rows;
  };
  std::vector<Scored> score_all(const Search& search) const;
  std::vector<Ranked> top_k_pruned(const Search& search, uint64_t k,
                                   const std::function<uint32_t(const std::string&)>& accept) const;
  std::vector<Ranked> top_k_accumulated(
      const Search& search, uint64_t k,
      const std::function<uint32_t(const std::string&)>& accept) const;
  // The one-term form of top_k (prunable lists only).
  std::vector<Ranked> top_k_one_list(
      const Term& t, uint64_t k, const std::function<uint32_t(const std::string&)>& accept) const;
  // Best first out of scored candidates (score descending, then id): the
  // first k, or with accept, the first k rows it takes. Reorders `cands`.
  std::vector<Ranked> best_of(std::vector<Scored>& cands, uint64_t k,
                              const std::function<uint32_t(const std::string&)>& accept) const;
  static void append_to_blocks(Term& t);
  static void summarise_block(Term& t, size_t b);
  // Erases one postings entry, keeping the blocks in step while prunable.
  void erase_posting(Term& t, size_t i);
  static void add_peak(Term& t, uint32_t tf, uint32_t len);
  void rebuild_blocks();

  std::string tokenizer_ = "standard";
  TokenizerKind kind_ = TokenizerKind::Standard;
  // Looked up by string_view: no string is built to find a term or an id.
  struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using StringMap = std::unordered_map<std::string, V, ViewHash, std::equal_to<>>;
  StringMap<Term> terms_;
  uint32_t next_seq_ = 0;
  uint64_t doc_count_ = 0;
  float avg_doc_len_ = 0;
  StringMap<uint32_t> key_by_id_;
  std::vector<DocKey> keys_;
  // Per key, the id's first eight bytes read big-endian (zero-padded):
  // unequal values order two ids as their bytes do, so ranking ties rarely
  // read the strings themselves. Kept apart from the keys, densely, since
  // ranking reads it for documents all over the collection.
  std::vector<uint64_t> orders_;
  std::vector<uint32_t> free_keys_;
  std::unordered_map<uint32_t, uint32_t> seq_to_key_;
  size_t posting_entries_ = 0;
  bool prunable_ = true;
  // Segmenter tokenizers only: the distinct terms each add indexed, by its
  // number, with the dictionary generation current before the text was cut.
  // Once the dictionary has changed, re-cutting a stored text can give other
  // words than it was indexed with; removal then uses these instead, so the
  // document's entries really go. Not persisted: after a reload removal
  // re-cuts, which is exact while the dictionary stays the same.
  struct Forward {
    uint64_t generation = 0;
    std::vector<const std::string*> terms;  // keys of terms_
  };
  std::unordered_map<uint32_t, Forward> forward_;
};

}  // namespace tesk::engine
