// The inverted index only narrows what a query examines: whatever writes
// came before, an equality-filtered query answers the same with the index
// as without it. Duplicate ids are the hard part — several documents share
// one id, and the index files ids.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tesk/engine/collection.h"
#include "tesk/engine/index/inverted.h"
#include "tesk/engine/schema/schema_ops.h"
#include "tesk/engine/db/snapshot.h"

using namespace tesk;
using namespace tesk::engine;

namespace {

constexpr uint32_t kIP = 2;

CollectionSchema schema(bool indexed) {
  std::optional<Json> idx;
  if (indexed) idx = Json{{"type", "invert"}, {"built", true}};
  CollectionSchema s;
  s.name = "c";
  s.fields.push_back({"cat", DataType::String, true, idx});
  s.fields.push_back({"n", DataType::Int64, true, idx});
  s.vectors.push_back({"v", DataType::VectorFp32, 2, std::nullopt});
  return s;
}

// Values that collide in interesting ways: 1 and 1.0 are different keys,
// null is a value of its own, and an absent field is filed nowhere.
const std::vector<Json>& cat_values() {
  static const std::vector<Json> v{"a", "b", "c", 1, 1.0, nullptr};
  return v;
}

struct Gen {
  std::mt19937 rng;
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  std::string id(int pool) { return "id" + std::to_string(pick(pool)); }

  // A field value, or nullopt for "field absent".
  std::optional<Json> cat() {
    int k = pick(static_cast<int>(cat_values().size()) + 1);
    if (k == static_cast<int>(cat_values().size())) return std::nullopt;
    return cat_values()[k];
  }
  std::optional<Json> n() {
    int k = pick(4);
    if (k == 3) return std::nullopt;
    return Json(k);
  }

  Doc doc(const std::string& id, bool with_vector = true) {
    Doc d;
    d.id = id;
    if (auto c = cat()) d.fields["cat"] = *c;
    if (auto m = n()) d.fields["n"] = *m;
    if (with_vector) d.vectors["v"] = DenseVec{float(pick(5)), float(pick(5))};
    return d;
  }

  std::map<std::string, Json> filter() {
    std::map<std::string, Json> f;
    int shape = pick(3);
    if (shape != 1) f["cat"] = cat().value_or("zzz");
    if (shape != 0) f["n"] = n().value_or(Json(7));
    return f;
  }
};

std::vector<std::pair<std::string, double>> answer(const Collection& c,
                                                   const std::map<std::string, Json>& filter) {
  Query q;
  q.field_name = "v";
  q.vector = std::vector<double>{1.0, 0.5};
  q.filter = filter;
  std::vector<std::pair<std::string, double>> out;
  for (const Doc& d : c.query(q, 1000, kIP)) out.emplace_back(d.id, d.score.value_or(-1));
  return out;
}

void apply_random_write(Gen& g, int pool, Collection& a, Collection& b) {
  int op = g.pick(41);
  // Now and then the store renumbers its slots: sorted by id, or cut to the
  // latest document of each id.
  if (op == 40) {
    sort_docs_by_id(a);
    sort_docs_by_id(b);
    return;
  }
  if (op == 39) {
    compact_keep_latest_by_id(a);
    compact_keep_latest_by_id(b);
    return;
  }
  op /= 4;
  std::vector<Doc> batch;
  int size = 1 + g.pick(3);
  if (op < 4) {
    for (int i = 0; i < size; ++i) batch.push_back(g.doc(g.id(pool)));
    a.insert(batch);
    b.insert(batch);
  } else if (op < 6) {
    for (int i = 0; i < size; ++i) batch.push_back(g.doc(g.id(pool)));
    a.upsert(batch);
    b.upsert(batch);
  } else if (op < 9) {
    // Partial updates: fields the update does not carry keep their value.
    for (int i = 0; i < size; ++i) batch.push_back(g.doc(g.id(pool), g.pick(2) == 0));
    a.update(batch);
    b.update(batch);
  } else {
    std::vector<std::string> ids{g.id(pool)};
    a.remove(ids);
    b.remove(ids);
  }
}

// The slot lists describe the store's current slots after every write (so
// queries take them, not the reading of every document).
void expect_slots_current(const Collection& c) {
  for (const auto& [name, idx] : c.inverted_indexes) {
    EXPECT_TRUE(idx.slots_current(c.docs)) << name;
  }
}

}  // namespace

TEST(InvertedProperty, IndexedAnswersEqualScannedAnswers) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    Gen g{std::mt19937(seed)};
    Collection with(schema(true)), without(schema(false));
    with.rebuild_in_memory_indexes();
    ASSERT_EQ(with.inverted_indexes.size(), 2u);
    ASSERT_TRUE(without.inverted_indexes.empty());
    // A small id pool makes ids repeat often.
    int pool = 3 + g.pick(10);
    for (int step = 0; step < 150; ++step) {
      apply_random_write(g, pool, with, without);
      expect_slots_current(with);
      for (int k = 0; k < 3; ++k) {
        auto f = g.filter();
        ASSERT_EQ(answer(with, f), answer(without, f)) << "step " << step;
      }
    }
  }
}

// Removals numerous enough to make the store renumber its slots, with
// duplicate ids before and after.
TEST(InvertedProperty, AnswersSurviveSlotRenumbering) {
  Gen g{std::mt19937(7)};
  Collection with(schema(true)), without(schema(false));
  with.rebuild_in_memory_indexes();
  std::vector<Doc> batch;
  for (int i = 0; i < 3000; ++i) batch.push_back(g.doc(g.id(1500)));
  with.insert(batch);
  without.insert(batch);
  std::vector<std::string> gone;
  for (int i = 0; i < 1400; ++i) gone.push_back("id" + std::to_string(i));
  uint64_t generation = with.docs.generation();
  with.remove(gone);
  without.remove(gone);
  ASSERT_NE(with.docs.generation(), generation) << "the fixture must renumber slots";
  for (int step = 0; step < 200; ++step) {
    apply_random_write(g, 1500, with, without);
    expect_slots_current(with);
    auto f = g.filter();
    ASSERT_EQ(answer(with, f), answer(without, f)) << "step " << step;
  }
}

// The id lists written to the index file follow fixed rules whatever the
// in-memory layout: a build files an id once per document holding it
// (ascending, duplicates kept), a write adds an id only when absent and
// removes one occurrence. Checked against those rules over random writes.
TEST(InvertedProperty, FiledIdsFollowTheFileRules) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    Gen g{std::mt19937(seed)};
    DocStore docs;
    std::map<std::string, std::vector<std::string>> expected;
    for (int i = 0; i < 30; ++i) {
      Doc d = g.doc(g.id(8), false);
      if (auto it = d.fields.find("cat"); it != d.fields.end()) {
        expected[value_key(it->second)].push_back(d.id);
      }
      docs.append(std::move(d));
    }
    for (auto& [k, ids] : expected) std::sort(ids.begin(), ids.end());
    InvertedIndex idx = InvertedIndex::build(docs, "cat", false);
    for (int step = 0; step < 300; ++step) {
      Json v = g.cat().value_or(nullptr);
      std::string id = g.id(8);
      std::string key = value_key(v);
      if (g.pick(2) == 0) {
        idx.insert_doc(v, id);
        auto& list = expected[key];
        auto at = std::lower_bound(list.begin(), list.end(), id);
        if (at == list.end() || *at != id) list.insert(at, id);
      } else {
        idx.remove_doc(v, id);
        if (auto e = expected.find(key); e != expected.end()) {
          auto at = std::lower_bound(e->second.begin(), e->second.end(), id);
          if (at != e->second.end() && *at == id) e->second.erase(at);
        }
      }
    }
    EXPECT_EQ(idx.eq_map.size(), expected.size());
    for (const auto& [key, ids] : expected) {
      auto it = idx.eq_map.find(key);
      ASSERT_NE(it, idx.eq_map.end()) << "keys stay once filed";
      EXPECT_EQ(it->second.ids(), ids) << "key " << key.substr(1);
    }
    // The file bytes equal those of the expected lists written verbatim.
    InvertedIndex reference;
    for (const auto& [key, ids] : expected) reference.eq_map.emplace(key, IdList(ids));
    EXPECT_EQ(inverted_indexes_to_json({{"cat", idx}}, false),
              inverted_indexes_to_json({{"cat", reference}}, false));
  }
}

// The fault the slot lists mend, as a fixture: two documents share id "a"
// and value 1; changing the first must not hide the second.
TEST(InvertedProperty, UpdateOfOneDuplicateKeepsTheOther) {
  Collection c(schema(true));
  c.rebuild_in_memory_indexes();
  auto mk = [](const char* cat, float x) {
    Doc d;
    d.id = "a";
    d.fields["cat"] = cat;
    d.vectors["v"] = DenseVec{x, 0};
    return d;
  };
  c.insert({mk("one", 1), mk("one", 2)});
  c.update({mk("two", 3)});
  std::map<std::string, Json> f{{"cat", "one"}};
  EXPECT_EQ(answer(c, f), (std::vector<std::pair<std::string, double>>{{"a", 2.0}}));
  // The file still follows its own rules: "a" was filed once and unfiled.
  EXPECT_TRUE(c.inverted_indexes.at("cat").lookup_eq("one").empty());
}
