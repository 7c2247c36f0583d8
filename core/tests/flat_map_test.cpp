/*
 * Checks CompactString against std::string and FlatMap<Json> against a std::map<std::string, Json>
 * model. The names from tricky_names feed both. The CompactString tests compare contents, heap
 * placement and ordering for every pair of names, then copy, move and swap them. The FlatMap test
 * applies the same random operation to both containers and, after each step, compares them through
 * expect_same. The last test checks how the initializer list treats repeated names.
 */
#include "tesk/flat_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tesk/compact_string.h"
#include "tesk/json.h"

namespace tesk {
namespace {

// Names around the inline limit (15 bytes), empty, with bytes >= 0x80 (which
// std::string orders after ASCII) and with embedded NULs.
std::vector<std::string> tricky_names() {
  return {"",
          "a",
          "b",
          "ab",
          std::string("a\0b", 3),
          std::string("a\0", 2),
          "\xff",
          "\x7f",
          "\xc3\xa9t\xc3\xa9",
          std::string(14, 'x'),
          std::string(15, 'x'),
          std::string(16, 'x'),
          std::string(15, 'x') + "\x01",
          std::string(40, 'y'),
          std::string(40, 'y') + "z"};
}

TEST(CompactString, HoldsAndOrdersBytesLikeStdString) {
  const auto names = tricky_names();
  for (const std::string& a : names) {
    CompactString ca(a);
    EXPECT_EQ(ca.view(), a);
    EXPECT_EQ(ca.size(), a.size());
    // A name goes on the heap exactly when it is longer than kInline; with a 15-byte limit the
    // 15-byte run of x stays inline and the 16-byte ones do not.
    EXPECT_EQ(ca.on_heap(), a.size() > CompactString::kInline) << a;
    EXPECT_EQ(ca.str(), a);
    for (const std::string& b : names) {
      CompactString cb(b);
      EXPECT_EQ(ca == cb, a == b) << a << " vs " << b;
      // Ordering must be by unsigned bytes with a shorter prefix first: "\xff" after "\x7f", "a"
      // before "a\0".
      EXPECT_EQ(ca < cb, a < b) << a << " vs " << b;
      EXPECT_EQ(ca < std::string_view(b), a < b) << a << " vs " << b;
      EXPECT_EQ(ca == std::string_view(b), a == b) << a << " vs " << b;
    }
  }
}

TEST(CompactString, CopiesMovesAndSwapsKeepValuesApart) {
  for (const std::string& a : tricky_names()) {
    for (const std::string& b : tricky_names()) {
      // Every pair is tried, so assignments go inline to heap, heap to inline and between equal
      // kinds.
      CompactString x(a), y(b);
      CompactString copy = x;
      y = x;  // the old value of y is released
      EXPECT_EQ(y.view(), a);
      EXPECT_EQ(copy.view(), a);
      CompactString z(b);
      z = std::move(copy);
      EXPECT_EQ(z.view(), a);
      // A moved-from CompactString must be empty, not merely valid.
      EXPECT_TRUE(copy.empty());
      CompactString w(b);
      w.swap(z);
      EXPECT_EQ(w.view(), a);
      EXPECT_EQ(z.view(), b);
      CompactString moved(std::move(w));
      EXPECT_EQ(moved.view(), a);
      EXPECT_EQ(x.view(), a);  // the source of the copies is untouched
    }
  }
}

using Model = std::map<std::string, Json>;

// Size is asserted first so that a shorter model can never be walked past its end; the final check
// uses FlatMap's own comparison with a std::map.
void expect_same(const FlatMap<Json>& m, const Model& model) {
  ASSERT_EQ(m.size(), model.size());
  EXPECT_EQ(m.empty(), model.empty());
  auto it = model.begin();
  for (const auto& [k, v] : m) {
    EXPECT_EQ(k, it->first);
    EXPECT_EQ(v, it->second);
    ++it;
  }
  EXPECT_TRUE(m == model);
}

// Random operations on both maps, over names that share prefixes and cross
// the inline limit, so inserts land at the front, middle and back and the
// block grows and shrinks across the exact/power-of-two boundary.
TEST(FlatMap, BehavesLikeStdMapUnderRandomOperations) {
  std::mt19937 rng(7);
  std::vector<std::string> names = tricky_names();
  // 37 and 41 share no factor, so i * 37 % 41 gives forty distinct numbers out of order, and names
  // such as k1 and k10 share prefixes.
  for (int i = 0; i < 40; ++i) names.push_back("k" + std::to_string(i * 37 % 41));
  auto pick = [&] { return names[rng() % names.size()]; };

  for (int round = 0; round < 30; ++round) {
    FlatMap<Json> m;
    Model model;
    for (int step = 0; step < 400; ++step) {
      const std::string k = pick();
      const int v = static_cast<int>(rng() % 1000);
      // Nine outcomes: cases 0 to 7, and 8 falls to the default that adds one to every value.
      switch (rng() % 9) {
        case 0: {
          auto [it, inserted] = m.insert_or_assign(k, v);
          auto [mit, minserted] = model.insert_or_assign(k, v);
          EXPECT_EQ(inserted, minserted);
          EXPECT_EQ(it->first, mit->first);
          break;
        }
        case 1: {
          auto [it, inserted] = m.emplace(k, v);
          auto [mit, minserted] = model.emplace(k, v);
          EXPECT_EQ(inserted, minserted);
          EXPECT_EQ(it->second, mit->second);
          break;
        }
        case 2: m[k] = v, model[k] = v; break;
        case 3: EXPECT_EQ(m.erase(k), model.erase(k)); break;
        case 4: {
          auto it = m.find(k);
          auto mit = model.find(k);
          ASSERT_EQ(it == m.end(), mit == model.end());
          if (it != m.end()) {
            auto next = m.erase(it);
            auto mnext = model.erase(mit);
            ASSERT_EQ(next == m.end(), mnext == model.end());
            if (next != m.end()) {
              EXPECT_EQ(next->first, mnext->first);
            }
          }
          break;
        }
        case 5: {
          EXPECT_EQ(m.count(k), model.count(k));
          if (model.count(k)) {
            EXPECT_EQ(m.at(k), model.at(k));
          } else {
            EXPECT_THROW(m.at(k), std::out_of_range);
          }
          break;
        }
        case 6: {
          const int mod = 2 + static_cast<int>(rng() % 5);
          // Every value in m and model is an int because "changed" is only written into a copy, so
          // get<int> holds.
          auto pred = [&](const auto& kv) { return kv.second.template get<int>() % mod == 0; };
          // Both erase_if calls return the number of entries removed.
          EXPECT_EQ(erase_if(m, pred), std::erase_if(model, pred));
          break;
        }
        case 7: {
          FlatMap<Json> copy = m;
          expect_same(copy, model);
          EXPECT_TRUE(copy == m);
          if (!model.empty()) {
            // Changing the copy must leave m as it was, so the copy may not share its values.
            copy.begin()->second = Json("changed");
            EXPECT_FALSE(copy == m);
          }
          FlatMap<Json> moved = std::move(copy);
          FlatMap<Json> assigned;
          assigned = moved;
          // moved comes from the changed copy and can differ from m, so assigned only has to agree
          // with it.
          EXPECT_EQ(assigned == m, moved == m);
          break;
        }
        default: {
          for (auto& [key, value] : m) value = Json(value.get<int>() + 1);
          for (auto& [key, value] : model) value = Json(value.get<int>() + 1);
        }
      }
      expect_same(m, model);
    }
    // Building from an already sorted std::map must give the same contents.
    FlatMap<Json> from_model(model);
    expect_same(from_model, model);
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.begin(), m.end());
  }
}

TEST(FlatMap, InitializerListKeepsTheFirstOfRepeatedNamesInNameOrder) {
  // As with std::map, the first "b" keeps its value, 1. The first check then fails on the value 2,
  // and the second fails on size.
  FlatMap<Json> m = {{"b", 1}, {"a", "x"}, {"b", 2}, {std::string(20, 'z'), nullptr}};
  Model model = {{"b", 1}, {"a", "x"}, {"b", 2}, {std::string(20, 'z'), nullptr}};
  expect_same(m, model);
  EXPECT_FALSE(m == (Model{{"a", "x"}, {"b", 2}, {std::string(20, 'z'), nullptr}}));
  EXPECT_FALSE(m == (Model{{"a", "x"}, {"b", 2}}));
}

}  // namespace
}  // namespace tesk
