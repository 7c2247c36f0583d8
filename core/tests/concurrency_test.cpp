// Threads of one process mixing writes, queries, checkpoints, index
// creation and reopening on one collection, checked against serial models.
//
// Each writer thread owns its own ids, so whatever the interleaving, the
// final collection is the union of the writers' serial models. Every stored
// document is self-consistent (its field x, its text and its vector all
// carry one version number), so a reader that ever sees a mix of two writes
// has found a torn document. Built under ThreadSanitizer by `make tsan`.
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "db_test_util.h"
#include "tesk/engine/schema/index_ops.h"
#include "tesk/engine/db/snapshot.h"

using namespace tesk;
using namespace tesk::engine;
using namespace storage_test;

namespace {

constexpr int kWriters = 3;
constexpr int kOpsPerWriter = 120;
constexpr int kIdsPerWriter = 12;

// The background threads pause between rounds: a reader lock held back to
// back by several threads keeps writers waiting (the lock prefers readers),
// and the test would then measure starvation instead of interleavings.
void pause(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

CollectionSchema stress_schema() {
  CollectionSchema s;
  s.name = "stress";
  s.fields.push_back({"x", DataType::Int64, true, std::nullopt});
  s.fields.push_back({"t", DataType::String, true, std::nullopt});
  s.vectors.push_back({"v", DataType::VectorFp32, 4, std::nullopt});
  return s;
}

Doc versioned(const std::string& id, int64_t version) {
  Doc d;
  d.id = id;
  d.fields["x"] = version;
  d.fields["t"] = "word v" + std::to_string(version);
  float f = static_cast<float>(version);
  d.vectors["v"] = DenseVec(std::vector<float>{f, f + 1, f + 2, f + 3});
  return d;
}

// Whether a stored document carries one version throughout.
bool consistent(const Doc& d) {
  auto x = d.fields.find("x");
  auto t = d.fields.find("t");
  auto v = d.vectors.find("v");
  if (x == d.fields.end() || t == d.fields.end() || v == d.vectors.end()) return false;
  if (!x->second.is_number_integer() || !t->second.is_string()) return false;
  int64_t version = x->second.get<int64_t>();
  const auto* dense = std::get_if<DenseVec>(&v->second);
  return t->second.get<std::string>() == "word v" + std::to_string(version) && dense &&
         dense->size() == 4 && (*dense)[0] == static_cast<float>(version);
}

std::map<std::string, int64_t> versions(const Collection& c) {
  std::map<std::string, int64_t> out;
  c.docs.for_each_slot([&](uint32_t slot, const Doc&) {
    Doc d = c.docs.materialize(slot);
    out[d.id] = consistent(d) ? d.fields.at("x").get<int64_t>() : -1;
  });
  return out;
}

}  // namespace

TEST(Concurrency, MixedWorkloadMatchesTheSerialModels) {
  TempDir dir;
  std::string path = dir.file("c");
  DurabilitySettings settings;
  settings.mode = DurabilityMode::Interval;
  settings.checkpoint_interval = 25;
  auto created = create_and_open(path, stress_schema(), {}, settings);
  ASSERT_TRUE(created.ok()) << created.error().message;
  CollectionHandle h = *created;

  std::atomic<bool> writers_done{false};
  std::atomic<int> failures{0};
  std::vector<std::string> errors(16);
  auto fail = [&](int slot, const std::string& what) {
    if (errors[slot].empty()) errors[slot] = what;
    failures.fetch_add(1);
  };

  // Writers: random upserts, updates, inserts of new ids and deletes of
  // their own ids, each recorded in the writer's serial model.
  std::vector<std::map<std::string, int64_t>> models(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(1000 + w);
      auto& model = models[w];
      for (int op = 0; op < kOpsPerWriter; ++op) {
        std::string id = "w" + std::to_string(w) + "-" + std::to_string(rng() % kIdsPerWriter);
        int64_t version = w * 100000 + op;
        Status st;
        switch (rng() % 4) {
          case 0:
          case 1:
            st = h.upsert({versioned(id, version)});
            if (st.ok()) model[id] = version;
            break;
          case 2:
            if (!model.count(id)) {
              st = h.insert({versioned(id, version)});
              if (st.ok()) model[id] = version;
            } else {
              st = h.update({versioned(id, version)});
              if (st.ok()) model[id] = version;
            }
            break;
          default:
            st = h.remove({id});
            if (st.ok()) model.erase(id);
        }
        if (!st.ok()) fail(w, "write: " + st.error().message);
      }
    });
  }
  // Readers: vector, filtered and full-text queries and gets; every document
  // they see must be whole.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(7 + r);
      while (!writers_done.load()) {
        Query q;
        q.field_name = "v";
        q.vector = std::vector<double>{1, 2, 3, 4};
        if (r == 1) q.filter_expr = "x >= 0";
        auto hits = h.read([&](const Collection& c) { return c.query(q, 10, 1); });
        Query text;
        text.field_name = "t";
        text.fts = Fts{std::string("word"), std::nullopt};
        auto texts = h.read([&](const Collection& c) { return c.query(text, 5, 2); });
        hits.insert(hits.end(), texts.begin(), texts.end());
        std::string id = "w" + std::to_string(rng() % kWriters) + "-" +
                         std::to_string(rng() % kIdsPerWriter);
        if (auto d = h.get(id)) hits.push_back(*d);
        for (const Doc& d : hits) {
          auto x = d.fields.find("x");
          auto t = d.fields.find("t");
          bool whole = x != d.fields.end() && t != d.fields.end() &&
                       t->second == Json("word v" + std::to_string(x->second.get<int64_t>()));
          if (!whole) fail(3 + r, "torn document " + d.id);
        }
        (void)h.stats();
        pause(1);
      }
    });
  }
  // Checkpoints, index creation and reopening.
  threads.emplace_back([&] {
    while (!writers_done.load()) {
      Status st = h.flush();
      if (!st.ok()) fail(5, "flush: " + st.error().message);
      pause(5);
    }
  });
  threads.emplace_back([&] {
    const std::vector<std::pair<std::string, Json>> indexes = {
        {"x", Json::object({{"type", 10}})},
        {"t", Json::object({{"type", 11}, {"tokenizer_name", "whitespace"}})},
        {"v", Json::object({{"type", "hnsw"}, {"m", 4}, {"ef_construction", 16}})},
        {"v", Json::object({{"type", "ivf"}, {"n_list", 2}})}};
    for (size_t i = 0; !writers_done.load(); ++i) {
      const auto& [column, meta] = indexes[i % indexes.size()];
      Status st = h.run_schema_change(
          [&](Collection& c) { return create_index(c, column, meta, 1, path); });
      if (!st.ok()) fail(6, "create_index: " + st.error().message);
      pause(10);
    }
  });
  threads.emplace_back([&] {
    while (!writers_done.load()) {
      // Another handle on the shared state, writable and read-only.
      auto again = open(path, {}, /*reload=*/false, settings);
      if (!again.ok()) {
        fail(7, "open: " + again.error().message);
        continue;
      }
      CollectionOption ro;
      ro.read_only = true;
      auto reader = open(path, ro, /*reload=*/false, settings);
      if (!reader.ok()) fail(7, "read-only open: " + reader.error().message);
      (void)again->count();
      if (reader.ok()) (void)reader->fetch({"w0-1", "w1-2"});
      pause(2);
    }
  });

  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writers_done.store(true);
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(failures.load(), 0);

  std::map<std::string, int64_t> expected;
  for (const auto& m : models) expected.insert(m.begin(), m.end());
  EXPECT_EQ(h.read([](const Collection& c) { return versions(c); }), expected);
  // What the directory holds after a reload is the same.
  auto reopened = open(path, {}, /*reload=*/true, settings);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  EXPECT_EQ(reopened->read([](const Collection& c) { return versions(c); }), expected);
  ASSERT_TRUE(destroy(path).ok());
}
