// Filter evaluation speed: a compiled filter against hand-written C++
// predicates doing the same checks on the same documents, and against the
// same evaluation preceded by a copy of each field value it names (what a
// value-returning field lookup would add per document).
//
// Build and run (after `make build`):
//   g++ -std=c++20 -O2 -Icore/include bench/filter_bench.cpp build/core/libtesk_core.a
//     -o build/filter_bench && build/filter_bench
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tesk/filter/filter.h"

using tesk::Doc;
using tesk::Json;

namespace {

// Times a parsed filter expression against a hand-written predicate that does the same checks and
// against the same evaluation preceded by copies of every named field, over synthetic documents
// from a fixed seed. make_docs gives each document one of four categories, a year in 2000..2024, a
// score in 0.0..99.9 by tenths, three tags drawn with repeats from five letters, and a name around
// a random number. run_ns walks all documents once with one predicate and returns nanoseconds per
// document, leaving the hit count in its out parameter. main stops with status 1 if a filter fails
// to parse or if the predicates disagree on hits.
std::vector<Doc> make_docs(size_t n) {
  std::mt19937_64 rng(42);
  const char* cats[] = {"news", "sport", "tech", "art"};
  const char* tags[] = {"a", "b", "c", "d", "e"};
  std::vector<Doc> docs(n);
  for (size_t i = 0; i < n; ++i) {
    Doc& d = docs[i];
    d.id = "doc" + std::to_string(i);
    d.fields["category"] = cats[rng() % 4];
    d.fields["year"] = static_cast<int64_t>(2000 + rng() % 25);
    d.fields["score"] = static_cast<double>(rng() % 1000) / 10.0;
    Json t = Json::array();
    for (int k = 0; k < 3; ++k) t.push_back(tags[rng() % 5]);
    d.fields["tags"] = t;
    d.fields["name"] = "item-" + std::to_string(rng() % 100000) + "-label";
  }
  return docs;
}

template <typename F>
double run_ns(const std::vector<Doc>& docs, F&& pred, size_t& hits) {
  // Hits are summed and handed back so the predicate's result is used and the loop cannot be
  // dropped. The time is the total divided by the document count: 5 ms over 50000 documents gives
  // 100 ns.
  size_t h = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (const Doc& d : docs) h += pred(d) ? 1 : 0;
  auto t1 = std::chrono::steady_clock::now();
  hits = h;
  return std::chrono::duration<double, std::nano>(t1 - t0).count() /
         static_cast<double>(docs.size());
}

}  // namespace

int main(int argc, char** argv) {
  // std::stoul throws on an argument that is not a number, which ends the run.
  const size_t n = argc > 1 ? std::stoul(argv[1]) : 50000;
  const std::vector<Doc> docs = make_docs(n);

  struct Case {
    const char* name;
    const char* expr;
    std::function<bool(const Doc&)> hand;
  };
  const Case cases[] = {
      {"eq+range", "category == 'news' and year >= 2020",
       [](const Doc& d) {
         // Each hand predicate mirrors the filter's rules: a missing or wrongly typed field makes
         // its comparison false, and year is compared as a double.
         auto c = d.fields.find("category");
         auto y = d.fields.find("year");
         return c != d.fields.end() && c->second.is_string() &&
                c->second.get_ref<const std::string&>() == "news" && y != d.fields.end() &&
                y->second.is_number() && y->second.get<double>() >= 2020;
       }},
      {"contain_all|like", "tags contain_all ['a', 'b'] or name like '%12%label'",
       [](const Doc& d) {
         auto t = d.fields.find("tags");
         bool a = false, b = false;
         if (t != d.fields.end() && t->second.is_array()) {
           for (const Json& e : t->second) {
             // Tags may repeat, so each letter sets its own flag instead of being counted.
             if (e.is_string() && e.get_ref<const std::string&>() == "a") a = true;
             if (e.is_string() && e.get_ref<const std::string&>() == "b") b = true;
           }
         }
         if (a && b) return true;
         auto nm = d.fields.find("name");
         if (nm == d.fields.end() || !nm->second.is_string()) return false;
         const std::string& s = nm->second.get_ref<const std::string&>();
         // '%12%label' becomes "contains 12 and ends with label": item-4120-label matches,
         // item-4100-label does not.
         return s.find("12") != std::string::npos && s.ends_with("label");
       }},
      {"in-list", "category in ['tech', 'art'] and not score < 50",
       [](const Doc& d) {
         auto c = d.fields.find("category");
         auto sc = d.fields.find("score");
         if (c == d.fields.end() || !c->second.is_string()) return false;
         const std::string& s = c->second.get_ref<const std::string&>();
         if (s != "tech" && s != "art") return false;
         // A missing or non-numeric score counts as not below 50, so the negation lets such a
         // document through.
         return !(sc != d.fields.end() && sc->second.is_number() && sc->second.get<double>() < 50);
       }},
  };

  std::printf("%-18s %10s %10s %10s %8s %8s\n", "filter", "ours ns", "hand ns", "copy ns",
              "ours/hand", "ours/copy");
  for (const Case& c : cases) {
    auto parsed = tesk::filter::parse_filter(c.expr);
    if (!parsed.ok()) {
      std::printf("parse failed: %s\n", parsed.error().message.c_str());
      return 1;
    }
    const tesk::filter::FilterExpr& e = parsed.value();
    // Copying peer: take a copy of every field the expression names, then
    // evaluate; the copies are what a value-returning field lookup costs.
    std::vector<std::string> names;
    // Every node with a field name contributes it, so a field named by two nodes is copied twice.
    for (size_t i = 0; i < e.node_count(); ++i) {
      const auto& node = e.node(static_cast<uint32_t>(i));
      if (!node.field.empty()) names.push_back(node.field);
    }
    auto ours_pred = [&](const Doc& d) { return e.matches(d); };
    auto copy_pred = [&](const Doc& d) {
      size_t sink = 0;
      for (const std::string& nm : names) {
        std::optional<Json> v = tesk::filter::field_value(d, nm);
        // Folding each copy's size into sink, and sink into the returned value, keeps the copies
        // from being discarded as unused.
        sink += v ? v->size() : 0;
      }
      return e.matches(d) && sink != SIZE_MAX;
    };
    // Interleaved repetitions, best of each: the machine is shared.
    size_t h_ours = 0, h_hand = 0, h_copy = 0;
    // Starting far above any real time lets the first repetition set the minimum.
    double ours = 1e300, hand = 1e300, copy = 1e300;
    for (int rep = 0; rep < 15; ++rep) {
      ours = std::min(ours, run_ns(docs, ours_pred, h_ours));
      hand = std::min(hand, run_ns(docs, c.hand, h_hand));
      copy = std::min(copy, run_ns(docs, copy_pred, h_copy));
    }
    // Only the last repetition's counts are compared; the predicates do not change between
    // repetitions, so those counts stand for every run.
    if (h_ours != h_hand || h_ours != h_copy) {
      std::printf("%s: hit counts differ (%zu, %zu, %zu)\n", c.name, h_ours, h_hand, h_copy);
      return 1;
    }
    // Ratios above 1 mean the compiled filter is slower than its peer.
    std::printf("%-18s %10.1f %10.1f %10.1f %8.2f %8.2f   (%zu of %zu match)\n", c.name, ours, hand,
                copy, ours / hand, ours / copy, h_ours, n);
  }
  return 0;
}
