#include "tesk/engine/index/fts_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "storage_test_util.h"
#include "tesk/engine/index/segmenter.h"
#include "tesk/engine/query/fts_index_query.h"
#include "tesk/engine/query/scoring.h"
#include "tesk/engine/schema/index_ops.h"
#include "tesk/engine/db/snapshot.h"

using namespace tesk;
using namespace tesk::engine;

namespace {

Doc doc(const std::string& id, Json text) {
  Doc d;
  d.id = id;
  d.fields["t"] = std::move(text);
  return d;
}

FtsIndex build(const std::vector<Doc>& docs, const std::string& tokenizer = "standard") {
  std::vector<const Doc*> ptrs;
  for (const Doc& d : docs) ptrs.push_back(&d);
  return FtsIndex::build(ptrs, "t", tokenizer);
}

std::string to_json(const FtsIndex& idx) {
  std::string out;
  JsonWriter w(out, false);
  idx.write_json(w);
  return out;
}

FtsIndex from_json(const std::string& text) {
  JsonReader r(text);
  FtsIndex idx = FtsIndex::read_json(r);
  r.expect_end();
  return idx;
}

// The scoring rule written out once, for the checks below.
double bm25_by_hand(uint64_t n, double avg, uint32_t dl,
                    const std::vector<std::pair<uint32_t, uint32_t>>& tf_df) {
  double norm = 1.2 * (0.25 + 0.75 * dl / std::max(avg, 1.0));
  double sum = 0;
  for (auto [tf, df] : tf_df) {
    double idf = std::log((double(n) - df + 0.5) / (df + 0.5) + 1);
    sum += idf * tf * 2.2 / (tf + norm);
  }
  return sum;
}

Query fts_query(std::optional<std::string> query_string, std::optional<std::string> match_string,
                std::optional<Json> param = std::nullopt) {
  Query q;
  q.field_name = "t";
  q.fts = Fts{std::move(query_string), std::move(match_string)};
  q.param = std::move(param);
  return q;
}

Collection text_collection(const std::vector<Doc>& docs) {
  CollectionSchema s;
  s.name = "c";
  s.fields.push_back({"t", DataType::String, true, std::nullopt});
  s.fields.push_back({"k", DataType::Int64, true, std::nullopt});
  Collection c(std::move(s));
  c.insert(docs);
  return c;
}

std::vector<std::pair<std::string, double>> run(const Collection& c, const Query& q,
                                                uint64_t topk = 10) {
  const FtsIndex* idx = find_fts_index(c, q.field_name);
  EXPECT_NE(idx, nullptr);
  std::vector<std::pair<std::string, double>> out;
  for (const Hit& h : fts_index_query(c, *idx, q, topk, filter::compile_filter(q.filter_expr))) {
    out.emplace_back(c.docs.at(h.slot).id, h.score);
  }
  return out;
}

}  // namespace

TEST(FtsIndexBuild, CountsLengthsAndSkipsNonStrings) {
  FtsIndex empty = build({});
  EXPECT_EQ(empty.doc_count(), 0u);
  EXPECT_EQ(empty.avg_doc_len(), 0.0f);
  EXPECT_TRUE(empty.posting_candidates({"a"}, false).empty());

  Doc no_field;
  no_field.id = "n";
  FtsIndex idx = build({doc("a", "Red apple, red!"), doc("b", ""), doc("c", 5), no_field,
                        doc("d", "green APPLE pie")});
  EXPECT_EQ(idx.doc_count(), 3u);
  EXPECT_EQ(idx.next_seq(), 3u);
  EXPECT_EQ(idx.avg_doc_len(), 6.0f / 3.0f);
  EXPECT_EQ(idx.doc_len("b"), 0u);  // indexed with length 0, in no list
  EXPECT_FALSE(idx.seq_of("c").has_value());
  EXPECT_EQ(idx.seq_of("d"), 2u);
  EXPECT_EQ(idx.df("apple"), 2u);
  EXPECT_EQ(idx.postings("red"), (std::vector<std::pair<std::string, uint32_t>>{{"a", 2}}));
  EXPECT_EQ(idx.post_idx("apple"), (std::vector<uint32_t>{0, 2}));
}

TEST(FtsIndexScore, Bm25MatchesTheFormulaTermByTerm) {
  FtsIndex idx = build({doc("a", "red apple red"), doc("b", "green apple"), doc("c", "blue sky")});
  double avg = 7.0f / 3.0f;  // the mean is kept in 32 bits
  EXPECT_DOUBLE_EQ(idx.bm25_score("a", {"red"}, false), bm25_by_hand(3, avg, 3, {{2, 1}}));
  // A repeated term counts twice; a missing one is skipped unless required.
  EXPECT_EQ(idx.bm25_score("a", {"red", "apple", "red", "zzz"}, false),
            bm25_by_hand(3, avg, 3, {{2, 1}, {1, 2}, {2, 1}}));
  EXPECT_EQ(idx.bm25_score("b", {"apple", "red"}, true), 0.0);
  EXPECT_EQ(idx.bm25_score("nobody", {"apple"}, false), 0.0);
}

TEST(FtsIndexCandidates, OrUnionAndRarestFirstIntersection) {
  FtsIndex idx = build({doc("z", "x y"), doc("a", "x"), doc("m", "y z"), doc("b", "x y z")});
  EXPECT_EQ(idx.posting_candidates({"x", "z"}, false),
            (std::vector<std::string>{"a", "b", "m", "z"}));
  EXPECT_EQ(idx.posting_candidates({"x", "y", "z"}, true), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(idx.posting_candidates({"x", "absent"}, true).empty());
  EXPECT_EQ(idx.posting_candidates({"absent", "z"}, false), (std::vector<std::string>{"b", "m"}));
  EXPECT_TRUE(idx.posting_candidates({}, false).empty());
}

TEST(FtsIndexUpdate, RemoveAndReAddGiveANewNumber) {
  FtsIndex idx = build({doc("a", "one two"), doc("b", "two three four")});
  Doc a2 = doc("a", "two");
  idx.remove_doc("a", doc("a", "one two"), "t");
  EXPECT_EQ(idx.doc_count(), 1u);
  EXPECT_EQ(idx.avg_doc_len(), (2.0f * 2.5f - 2.0f) / 1.0f);
  EXPECT_EQ(idx.df("one"), 0u);  // the key stays at 0
  EXPECT_EQ(idx.postings("one"), (std::vector<std::pair<std::string, uint32_t>>{}));
  EXPECT_TRUE(idx.posting_candidates({"one"}, false).empty());
  idx.add_doc(a2, "t");
  EXPECT_EQ(idx.seq_of("a"), 2u);
  EXPECT_EQ(idx.post_idx("two"), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(idx.avg_doc_len(), (1.0f + 1.0f * 3.0f) / 2.0f);
  // Removing what was never indexed changes nothing, document frequencies
  // included.
  std::string before = to_json(idx);
  idx.remove_doc("q", doc("q", "two"), "t");
  idx.remove_doc("a", doc("a", 7), "t");
  EXPECT_EQ(to_json(idx), before);
  // Down to zero documents, the mean is 0.
  idx.remove_doc("a", a2, "t");
  idx.remove_doc("b", doc("b", "two three four"), "t");
  EXPECT_EQ(idx.doc_count(), 0u);
  EXPECT_EQ(idx.avg_doc_len(), 0.0f);
}

// The ranked path scores term at a time; every score must be bit-identical
// to bm25_score, over adds, removals and re-adds, OR and AND.
TEST(FtsIndexScore, RankedPathEqualsPerDocumentScores) {
  std::mt19937 rng(7);
  const char* words[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  auto text = [&] {
    std::string s;
    int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) s += std::string(words[rng() % 8]) + " ";
    return s;
  };
  std::vector<Doc> docs;
  for (int i = 0; i < 200; ++i) docs.push_back(doc("d" + std::to_string(i), text()));
  FtsIndex idx = build(docs);
  for (int i = 0; i < 300; ++i) {
    Doc& d = docs[rng() % docs.size()];
    idx.remove_doc(d.id, d, "t");
    d = doc(d.id, text());
    idx.add_doc(d, "t");
  }
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> terms;
    for (int i = 0; i < 1 + round % 4; ++i) terms.push_back(words[rng() % 9 % 8]);
    if (round % 5 == 0) terms.push_back("zzz");
    for (bool all : {false, true}) {
      std::map<std::string, double> ranked;
      idx.for_each_scored_candidate(terms, all, [&](const std::string& id, double s, uint32_t m) {
        EXPECT_EQ(m, 1u);
        ranked[id] = s;
      });
      std::map<std::string, double> literal;
      for (const std::string& id : idx.posting_candidates(terms, all)) {
        double s = idx.bm25_score(id, terms, all);
        if (s > 0) literal[id] = s;
      }
      ASSERT_EQ(ranked.size(), literal.size());
      for (auto& [id, s] : literal) {
        ASSERT_EQ(std::memcmp(&ranked[id], &s, sizeof s), 0) << id;
      }
    }
  }
}

TEST(FtsIndexJson, GoldenRoundTrip) {
  FtsIndex idx = build({doc("b", "Hello world"), doc("a", "hello")});
  idx.remove_doc("b", doc("b", "Hello world"), "t");
  idx.add_doc(doc("b", "world"), "t");
  const std::string golden =
      R"({"tokenizer":"standard","postings":{"hello":[["a",1]],"world":[["b",1]]},)"
      R"("post_idx":{"hello":[1],"world":[2]},"next_seq":3,"id_to_seq":{"a":1,"b":2},)"
      R"("seq_to_id":{"1":"a","2":"b"},"doc_count":2,"avg_doc_len":1.0,"df":{"hello":1,"world":1},)"
      R"("doc_lens":{"a":1,"b":1}})";
  EXPECT_EQ(to_json(idx), golden);
  EXPECT_EQ(to_json(from_json(golden)), golden);

  // Every key is required, none may repeat.
  auto error_of = [](const std::string& text) {
    try {
      from_json(text);
    } catch (JsonError& e) {
      return e.message;
    }
    return std::string("no error");
  };
  std::string no_df = golden;
  no_df.replace(no_df.find(R"("df":{"hello":1,"world":1},)"), 27, "");
  EXPECT_EQ(error_of(no_df), "missing field `df`");
  std::string twice = golden;
  twice.insert(1, R"("next_seq":3,)");
  EXPECT_EQ(error_of(twice), "duplicate field `next_seq`");
  std::string bad_tf = golden;
  bad_tf.replace(bad_tf.find(R"(["a",1])"), 7, R"(["a",-1])");
  EXPECT_EQ(error_of(bad_tf), "invalid value: integer `-1`, expected u32");
}

// The snapshot writes the index pretty-printed inside the map of columns;
// the file recorded here pins those bytes: escaped ids (a quote, a control
// character, UTF-8), a repeated term, lists emptied by a removal, an empty
// text, and the maps keyed by id and by number.
TEST(FtsIndexJson, PrettyFileStaysByteForByte) {
  std::vector<Doc> docs = {doc("b\"q", "Hello hello world"), doc("a\x01", "hello"),
                           doc("\xc3\xa9t\xc3\xa9", "gone away"), doc("d", ""),
                           doc("\xc3\xa9" "2", "World")};
  FtsIndex idx = build(docs);
  idx.remove_doc("\xc3\xa9t\xc3\xa9", docs[2], "t");
  auto pretty = [](const FtsIndex& i) {
    std::string out;
    JsonWriter w(out, true);
    w.begin_object();
    w.key("t");
    i.write_json(w);
    w.end_object();
    return out;
  };
  std::ifstream f(std::string(TESK_TEST_DATA_DIR) + "/fts_index_pretty.json", std::ios::binary);
  ASSERT_TRUE(f) << "missing fts_index_pretty.json";
  std::string golden((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(pretty(idx), golden);
  Result<FtsIndexMap> loaded = fts_indexes_from_json(golden);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(pretty(loaded->at("t")), golden);
}

// Found by fuzzing: an average length beyond the 32-bit range was read as
// infinity, which the next write turned into null: the file could no longer
// be read.
TEST(FtsIndexJson, AverageLengthBeyondFloatRangeIsRefused) {
  const std::string text =
      R"({"tokenizer":"standard","postings":{"a":[["x",1]]},"post_idx":{"a":[0]},)"
      R"("next_seq":1,"id_to_seq":{"x":0},"seq_to_id":{"0":"x"},"doc_count":1,)"
      R"("avg_doc_len":5e135,"df":{"a":1},"doc_lens":{"x":1}})";
  try {
    from_json(text);
    FAIL() << "read";
  } catch (JsonError& e) {
    EXPECT_EQ(e.message, "invalid value: floating point `5e135`, expected f32");
  }
  std::string fits = text;
  fits.replace(fits.find("5e135"), 5, "3e38");
  EXPECT_EQ(to_json(from_json(to_json(from_json(fits)))), to_json(from_json(fits)));
}

// Removal after a reload binary-searches numbers recovered from id_to_seq;
// a list holding a repeated id is scanned. Either way the result must equal
// the index that never went through a file.
TEST(FtsIndexJson, ReloadedIndexEvolvesLikeTheOriginal) {
  std::vector<Doc> docs = {doc("a", "x y"), doc("b", "y z"), doc("c", "x z z"), doc("a", "z")};
  FtsIndex kept = build(docs);
  FtsIndex loaded = from_json(to_json(kept));
  EXPECT_EQ(to_json(loaded), to_json(kept));
  auto ops = [](FtsIndex& idx) {
    idx.remove_doc("b", doc("b", "y z"), "t");
    idx.remove_doc("a", doc("a", "x y"), "t");
    idx.remove_doc("a", doc("a", "z"), "t");
    idx.add_doc(doc("b", "x"), "t");
    idx.remove_doc("c", doc("c", "x z z"), "t");
  };
  ops(kept);
  ops(loaded);
  EXPECT_EQ(to_json(loaded), to_json(kept));
  // The first "a" (number 0) was never removed by number: id_to_seq only
  // knew the second. Its number still maps to "a", which scores 0 and so
  // never ranks.
  EXPECT_EQ(kept.posting_candidates({"x", "y", "z"}, false), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(kept.bm25_score("a", {"x", "y", "z"}, false), 0.0);
  std::vector<std::string> ranked;
  kept.for_each_scored_candidate(
      {"x", "y", "z"}, false,
      [&](const std::string& id, double, uint32_t) { ranked.push_back(id); });
  EXPECT_EQ(ranked, (std::vector<std::string>{"b"}));
}

TEST(FtsIndexQuery, QueryStringAndMatchStringTerms) {
  FtsIndex idx = build({});
  using Strings = std::vector<std::string>;
  struct Case {
    std::optional<std::string> qs, ms;
    std::optional<Json> param;
    Strings terms, required, excluded;
    bool phrases = false, nothing = false;
  };
  const Case cases[] = {
      {"+Foo bar", std::nullopt, std::nullopt, {"foo", "bar"}, {"foo"}, {}},
      {"foo -bar", std::nullopt, std::nullopt, {"foo"}, {}, {"bar"}},
      {"-foo -\"bar baz\"", std::nullopt, std::nullopt, {}, {}, {"foo"}, true},
      // A lone plus sign before an empty phrase is no clause at all.
      {"+\"\" foo", std::nullopt, std::nullopt, {"foo"}, {}, {}},
      // A required clause without tokens rules everything out.
      {"+... foo", std::nullopt, std::nullopt, {"foo"}, {}, {}, false, true},
      {"\"New York\" x", std::nullopt, Json{{"operator", "and"}}, {"new", "york", "x"}, {}, {},
       true},
      {"+\"new york\" x-ray", std::nullopt, std::nullopt, {"new", "york", "x", "ray"},
       {"new", "york"}, {}, true},
      {"ignored", "b a b", Json{{"operator", "and"}}, {"b", "a", "b"}, {"b", "a", "b"}, {}},
      {std::nullopt, "b a", Json{{"operator", "AND"}}, {"b", "a"}, {}, {}},
      // A present match_string wins even when it holds no token.
      {"foo", "", std::nullopt, {}, {}, {}},
  };
  for (const Case& c : cases) {
    FtsTerms t = fts_query_terms(idx, fts_query(c.qs, c.ms, c.param));
    std::string what = c.qs.value_or("") + "|" + c.ms.value_or("");
    EXPECT_EQ(t.terms, c.terms) << what;
    EXPECT_EQ(t.required, c.required) << what;
    EXPECT_EQ(t.excluded, c.excluded) << what;
    EXPECT_EQ(t.phrases, c.phrases) << what;
    EXPECT_EQ(t.nothing, c.nothing) << what;
  }
}

// The query-string operators mean the same with and without an index: the
// index finds exactly the documents the scan scorer gives a score, ranked
// by BM25 (equal scores by id).
TEST(FtsIndexQuery, OperatorsFindWhatTheScanFinds) {
  const std::vector<Doc> docs = {
      doc("a", "temporary storage for the build"),
      doc("b", "a temporary file is removed"),
      doc("c", "solar orbit of the probe"),
      doc("d", "solar panels on the roof"),
      doc("e", "hello world"),
      doc("f", "hello world, this is a draft"),
      doc("g", "the world is round"),
      doc("h", "file the temporary report"),
      doc("i", "the solar system and its orbit"),
      doc("j", "x-ray of the new york harbour"),
      doc("k", "york new, not new york"),
      doc("l", ""),
  };
  Collection c = text_collection(docs);
  ASSERT_TRUE(create_index(c, "t", Json::object({{"type", 11}}), 1).ok());
  const FtsIndex& idx = c.fts_indexes.at("t");
  const char* queries[] = {
      "temporary -file",
      "+solar orbit",
      "+hello world -draft",
      "\"solar system\"",
      "\"temporary file\"",
      "temporary -\"temporary file\"",
      "+\"new york\"",
      "\"new york\" harbour",
      "\"york new\" -\"new york\"",
      "x-ray",
      "\"file the\" orbit",
      "+\"\" hello",
      "- hello",
      "+ -",
      "+... hello",
      "hello -hello",
      "-world",
      "+solar +orbit -probe",
      "+world -\"hello world\" round",
      "solar solar orbit",
      "\"unterminated phrase",
      "+tempo",
      "the",
  };
  for (const char* qs : queries) {
    Query q = fts_query(qs, std::nullopt);
    std::set<std::string> scan;
    for (const Doc& d : docs) {
      std::optional<double> s = fts_score(d.fields.at("t").get<std::string>(), q);
      if (s && *s > 0) scan.insert(d.id);
    }
    std::vector<std::pair<std::string, double>> hits = run(c, q, 100);
    std::set<std::string> found;
    for (auto& [id, score] : hits) found.insert(id);
    EXPECT_EQ(found, scan) << qs;
    // BM25 over the scored terms the document holds, best first.
    FtsTerms t = fts_query_terms(idx, q);
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].second, idx.bm25_score(hits[i].first, t.terms, false)) << qs;
      if (i > 0) {
        EXPECT_TRUE(hits[i - 1].second > hits[i].second ||
                    (hits[i - 1].second == hits[i].second && hits[i - 1].first < hits[i].first))
            << qs;
      }
    }
  }
}

TEST(FtsIndexQuery, RankingFiltersDuplicatesAndTopk) {
  Collection c = text_collection(
      {doc("b", "foo bar"), doc("a", "foo"), doc("c", "bar baz"), doc("d", "foo bar bar")});
  c.docs.mutable_at(c.docs.first_slot("d")).fields["k"] = 1;
  Json meta = Json::object({{"type", 11}});
  ASSERT_TRUE(create_index(c, "t", meta, 1).ok());
  EXPECT_EQ(c.schema.fields[0].index_param->at("tokenizer"), "standard");

  // +foo bar: foo required, bar adds to the score. foo -bar: bar excludes.
  auto ids = [](const std::vector<std::pair<std::string, double>>& hits) {
    std::vector<std::string> out;
    for (auto& h : hits) out.push_back(h.first);
    return out;
  };
  EXPECT_EQ(ids(run(c, fts_query("+foo bar", std::nullopt))),
            (std::vector<std::string>{"d", "b", "a"}));
  EXPECT_EQ(ids(run(c, fts_query("foo -bar", std::nullopt))), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(run(c, fts_query("-foo", std::nullopt)).empty());
  EXPECT_EQ(ids(run(c, fts_query("foo", std::nullopt), 2)), (std::vector<std::string>{"a", "b"}));

  Query filtered = fts_query("bar", std::nullopt);
  filtered.filter = std::map<std::string, Json>{{"k", 1}};
  EXPECT_EQ(ids(run(c, filtered)), (std::vector<std::string>{"d"}));
  filtered.filter.reset();
  filtered.filter_expr = "id != \"d\"";
  // Equal scores rank by id.
  EXPECT_EQ(ids(run(c, filtered)), (std::vector<std::string>{"b", "c"}));

  // An inserted duplicate id without removal: the index holds it under two
  // numbers, so it ranks twice, and the later stored document answers.
  Doc dup = doc("a", "foo foo");
  dup.fields["k"] = 9;
  fts_on_insert(c, dup);
  c.docs.append(dup);
  auto hits = fts_index_query(c, c.fts_indexes.at("t"), fts_query("foo", std::nullopt), 10, {});
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(c.docs.at(hits[0].slot).id, "a");
  EXPECT_EQ(c.docs.at(hits[1].slot).id, "a");
  EXPECT_EQ(c.docs.at(hits[0].slot).fields.at("k"), 9);
  EXPECT_EQ(hits[0].score, hits[1].score);
}

TEST(FtsIndexQuery, UpkeepFollowsWritesAndSurvivesASnapshot) {
  storage_test::TempDir dir;
  Collection c = text_collection({doc("a", "alpha beta"), doc("b", "beta gamma")});
  ASSERT_TRUE(
      create_index(c, "t", Json::object({{"type", 11}, {"tokenizer_name", "whitespace"}}), 1).ok());
  Doc old_b = *c.docs.first("b");
  fts_on_remove(c, old_b);
  fts_on_insert(c, doc("b", "Gamma delta"));
  c.docs.replace(c.docs.first_slot("b"), doc("b", "Gamma delta"));
  EXPECT_TRUE(run(c, fts_query("beta gamma", std::nullopt)).size() == 1);

  ASSERT_TRUE(write_snapshot_files(c, dir.path()).ok());
  auto loaded = try_load_fts_indexes(dir.path());
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->count("t"), 1u);
  EXPECT_EQ(to_json(loaded->at("t")), to_json(c.fts_indexes.at("t")));
  EXPECT_EQ(loaded->at("t").tokenizer(), "whitespace");

  // A dropped map writes {} over the old file; a damaged file loads as none.
  c.fts_indexes.clear();
  ASSERT_TRUE(write_snapshot_files(c, dir.path()).ok());
  EXPECT_EQ(storage_test::slurp(dir.file("fts_indexes.json")), "{}");
  storage_test::TempDir dir2;
  std::ofstream(dir2.file("fts_indexes.json")) << R"({"t": {"tokenizer": "standard"}})";
  EXPECT_FALSE(try_load_fts_indexes(dir2.path()).has_value());
}

// After the dictionary changes, re-tokenizing a stored text can give other
// words than it was indexed with; the removed document must still be gone.
TEST(FtsIndexQuery, RemovalAfterDictionaryChange) {
  storage_test::TempDir dir;
  std::filesystem::create_directories(dir.file("a"));
  std::filesystem::create_directories(dir.file("b"));
  std::ofstream(dir.file("a/dict.txt")) << "机器学习 10\n";
  std::ofstream(dir.file("b/dict.txt")) << "学习 10\n机器 10\n";
  ASSERT_FALSE(set_jieba_dict_dir(dir.file("a")).has_value());
  Collection c = text_collection({doc("x", "机器学习"), doc("y", "学习 机器学习")});
  ASSERT_TRUE(
      create_index(c, "t", Json::object({{"type", 11}, {"tokenizer_name", "jieba"}}), 1).ok());
  EXPECT_EQ(run(c, fts_query(std::nullopt, "机器学习")).size(), 2u);
  ASSERT_FALSE(set_jieba_dict_dir(dir.file("b")).has_value());
  c.remove({"x"});
  const FtsIndex& idx = c.fts_indexes.at("t");
  EXPECT_EQ(idx.doc_count(), 1u);
  EXPECT_FALSE(idx.seq_of("x").has_value());
  for (const std::string& id : idx.posting_candidates({"机器学习", "学习", "机器"}, false)) {
    EXPECT_NE(id, "x");
  }
  EXPECT_EQ(idx.posting_candidates({"机器学习"}, false), (std::vector<std::string>{"y"}));
  // x leaves the lists it was indexed into, not the ones its text is cut
  // into now, and the frequencies follow.
  EXPECT_EQ(idx.postings("机器学习"), (std::vector<std::pair<std::string, uint32_t>>{{"y", 1}}));
  EXPECT_EQ(idx.df("机器学习"), 1u);
  EXPECT_FALSE(idx.df("机器").has_value());
  // Re-added under the new dictionary, x carries no trace of its old words.
  Doc x2 = doc("x", "学习");
  fts_on_insert(c, x2);
  c.docs.append(x2);
  EXPECT_EQ(idx.bm25_score("x", {"机器学习"}, false), 0.0);
  // Under an unchanged dictionary removal re-cuts the stored text, as before.
  fts_on_remove(c, x2);
  EXPECT_EQ(idx.postings("学习"), (std::vector<std::pair<std::string, uint32_t>>{}));
  EXPECT_EQ(idx.df("学习"), 0u);
}

TEST(FtsIndexBuild, CopiesOutliveTheOriginal) {
  for (const char* tokenizer : {"standard", "jieba"}) {
    std::optional<FtsIndex> original = build({doc("a", "x y"), doc("b", "y")}, tokenizer);
    std::string bytes = to_json(*original);
    FtsIndex copy = *original;
    FtsIndex assigned;
    assigned = copy;
    original.reset();
    EXPECT_EQ(to_json(copy), bytes);
    copy.remove_doc("a", doc("a", "x y"), "t");
    EXPECT_EQ(copy.posting_candidates({"y"}, false), (std::vector<std::string>{"b"}));
    EXPECT_EQ(to_json(assigned), bytes);
  }
}

// The pruned top k equals scoring every candidate: same documents, same
// score bits, same order, same accepted tags, for OR and required terms,
// exclusions, small and large k and a caller that rejects some ids, over
// random corpora whose lists span several blocks, after removals and
// re-adds, and after a reload.
TEST(FtsIndexTopK, PrunedEqualsExhaustive) {
  std::mt19937 rng(11);
  // Zipf-like vocabulary: low words are common (long lists), high ones rare.
  const int vocab = 40;
  auto word = [&] {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    int w = static_cast<int>(std::pow(u, 2.5) * vocab);
    return "w" + std::to_string(w);
  };
  auto text = [&] {
    std::string s;
    int n = static_cast<int>(rng() % 25);
    for (int i = 0; i < n; ++i) s += word() + " ";
    return s;
  };
  auto pick = [&](size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(word());
    if (rng() % 10 == 0) out.push_back("absent");
    return out;
  };
  const uint64_t ks[] = {1, 2, 3, 7, 10, 40, 1000};
  auto compare = [&](const FtsIndex& idx, int rounds) {
    ASSERT_TRUE(idx.prunable());
    for (int round = 0; round < rounds; ++round) {
      FtsIndex::Search s;
      s.terms = pick(1 + rng() % 4);
      switch (rng() % 4) {
        case 0: break;                               // OR
        case 1: s.required = s.terms; break;         // AND
        case 2: s.required = {s.terms[0]}; break;    // +term others
        case 3: s.excluded = pick(1 + rng() % 2); break;
      }
      if (rng() % 3 == 0 && s.required.empty()) s.excluded.push_back(word());
      uint64_t k = ks[rng() % std::size(ks)];
      // 0: accept all, 4: no accept at all (tag 0), else reject ids by hash.
      uint32_t salt = rng() % 5;
      auto accept = [&](const std::string& id) -> uint32_t {
        uint32_t h = static_cast<uint32_t>(std::hash<std::string>{}(id));
        if (salt == 4) return 0;
        if (salt != 0 && h % 5 == salt) return FtsIndex::kReject;
        return h & 0xffff;
      };
      auto show = [](const std::vector<std::string>& v) {
        std::string out;
        for (const std::string& x : v) out += x + ",";
        return out;
      };
      using Strategy = FtsIndex::Strategy;
      std::vector<FtsIndex::Ranked> full = idx.top_k(s, k, accept, Strategy::ScoreAll);
      for (size_t i = 1; i < full.size(); ++i) {
        ASSERT_GE(full[i - 1].score, full[i].score);
        if (full[i - 1].score == full[i].score) {
          ASSERT_LT(*full[i - 1].id, *full[i].id);
        }
      }
      for (Strategy way : {Strategy::Skip, Strategy::Accumulate, Strategy::Auto}) {
        std::vector<FtsIndex::Ranked> got =
            salt == 4 ? idx.top_k(s, k, {}, way) : idx.top_k(s, k, accept, way);
        ASSERT_EQ(got.size(), full.size())
            << round << " way " << static_cast<int>(way) << " terms " << show(s.terms)
            << " req " << show(s.required) << " exc " << show(s.excluded) << " k " << k
            << " salt " << salt;
        for (size_t i = 0; i < full.size(); ++i) {
          ASSERT_EQ(*got[i].id, *full[i].id) << round << " " << i;
          ASSERT_EQ(std::memcmp(&got[i].score, &full[i].score, sizeof(double)), 0) << round;
          ASSERT_EQ(got[i].tag, full[i].tag);
          ASSERT_EQ(got[i].rows, 1u);
        }
      }
    }
  };
  // Equal scores are ordered by id bytes: short ids, ids that agree on
  // their first eight bytes or more, and bytes above 0x7f (UTF-8).
  auto id_of = [&](int corpus) {
    std::string n = std::to_string(rng() % 100000);
    switch (corpus) {
      case 0: return "d" + n;
      case 1: return "shared-prefix-" + n;
      default: {
        const char* heads[] = {"",         "a",          "ab",
                               "abcdefgh", "abcdefghij", "abcdefg\xc3\xa9",
                               "\xc3\xa9t\xc3\xa9", "\xf0\x9f\x98\x80"};
        return heads[rng() % std::size(heads)] + n.substr(0, rng() % (n.size() + 1));
      }
    }
  };
  for (int corpus = 0; corpus < 3; ++corpus) {
    std::vector<Doc> docs;
    const int n = 1500 + corpus * 1000;
    for (int i = 0; i < n; ++i) docs.push_back(doc(id_of(corpus), text()));
    // Ids drawn at random may repeat: keep the first of each.
    std::set<std::string> seen;
    std::erase_if(docs, [&](const Doc& d) { return !seen.insert(d.id).second; });
    FtsIndex idx = build(docs);
    compare(idx, 150);
    for (int i = 0; i < 600; ++i) {
      Doc& d = docs[rng() % docs.size()];
      idx.remove_doc(d.id, d, "t");
      if (rng() % 4 != 0) {
        d = doc(d.id, text());
        idx.add_doc(d, "t");
      } else {
        d = doc(d.id, 0);  // gone from the index
      }
    }
    compare(idx, 150);
    compare(from_json(to_json(idx)), 100);
  }
}

// An id added again without its removal is held under two numbers; the
// index then answers by scoring everything (one row per number) until it
// is built or loaded afresh from a state without repeats.
TEST(FtsIndexTopK, RepeatedIdsFallBackToScoringEverything) {
  FtsIndex idx = build({doc("a", "x y"), doc("b", "x")});
  EXPECT_TRUE(idx.prunable());
  idx.add_doc(doc("a", "x x"), "t");
  EXPECT_FALSE(idx.prunable());
  auto all = [](const std::string&) -> uint32_t { return 0; };
  std::vector<FtsIndex::Ranked> r = idx.top_k({{"x"}, {}, {}}, 10, all);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(*r[1].id, "a");
  EXPECT_EQ(r[1].rows, 2u);
  EXPECT_FALSE(from_json(to_json(idx)).prunable());
  EXPECT_FALSE(build({doc("a", "x"), doc("a", "y")}).prunable());
  // A clean reload prunes again.
  idx.remove_doc("a", doc("a", "x x"), "t");
  EXPECT_TRUE(from_json(to_json(build({doc("a", "x"), doc("b", "y")}))).prunable());
}
