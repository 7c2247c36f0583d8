// Progress reports: throttling, shares of nested steps, scopes per thread,
// and the reports of real index builds and optimize.
#include "tesk/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "storage_test_util.h"
#include "tesk/engine/collection.h"
#include "tesk/engine/schema/index_ops.h"

using namespace tesk;
using namespace tesk::engine;

namespace {

// Owned record of one update: on_progress copies operation and subject into std::string, so the
// tests can read them after the scope that produced them has ended.
struct Seen {
  std::string operation, subject;
  uint64_t done, total;
  double fraction;
};

// Appends every update it receives, in arrival order; with kEveryReport, each report_progress call
// under a scope adds exactly one entry.
struct Recorder : ProgressSink {
  std::vector<Seen> seen;
  void on_progress(const ProgressUpdate& u) override {
    seen.push_back({std::string(u.operation), std::string(u.subject), u.done, u.total, u.fraction});
  }
};

// A zero throttle interval lets every report through to the sink, so the number and order of
// recorded updates are exact.
constexpr auto kEveryReport = std::chrono::steady_clock::duration::zero();

TEST(Progress, NothingHappensWithoutAScope) {
  report_progress(1, 2);  // no scope: a no-op, no crash
  ProgressStep step(0, 1, 2, "x");
  report_progress(2, 2);
}

TEST(Progress, StepsMapReportsIntoTheirShareAndRestoreSubjects) {
  Recorder r;
  {
    // Fractions under this scope run from 0 to 1 and carry subject /c until a step replaces it.
    ProgressScope scope(&r, "optimize", "/c", kEveryReport);
    report_progress(1, 4);
    {
      // Besides taking the second half, the step replaces the reported subject with emb until it
      // is destroyed.
      ProgressStep column(1, 2, 2, "emb");  // second half
      // 0 of 10 maps to the start of the half: 0.5 + 0.5 * 0 = 0.5.
      report_progress(0, 10);
      {
        ProgressStep inner(0, 3, 4);  // first three quarters of that half
        // 1 of 1 fills the inner share: 0.5 + 0.5 * (0.75 * 1) = 0.875.
        report_progress(1, 1);
      }
      // With the inner step gone, 10 of 10 maps onto the whole half again: 0.5 + 0.5 * 1 = 1.0.
      report_progress(10, 10);
    }
    report_progress(7, 0);  // nothing to do counts as done
    // The column step has ended, so the subject is /c again; final_update returns the last state
    // without passing it to the sink, which is why exactly five entries are recorded.
    ProgressUpdate last = scope.final_update();
    EXPECT_EQ(last.fraction, 1.0);
    EXPECT_EQ(last.subject, "/c");
  }
  ASSERT_EQ(r.seen.size(), 5u);
  EXPECT_EQ(r.seen[0].subject, "/c");
  EXPECT_DOUBLE_EQ(r.seen[0].fraction, 0.25);
  EXPECT_EQ(r.seen[1].subject, "emb");
  EXPECT_DOUBLE_EQ(r.seen[1].fraction, 0.5);
  EXPECT_DOUBLE_EQ(r.seen[2].fraction, 0.5 + 0.5 * 0.75);
  EXPECT_DOUBLE_EQ(r.seen[3].fraction, 1.0);
  EXPECT_EQ(r.seen[4].subject, "/c");
  EXPECT_DOUBLE_EQ(r.seen[4].fraction, 1.0);
  report_progress(1, 1);  // the scope is gone
  EXPECT_EQ(r.seen.size(), 5u);
}

TEST(Progress, AtMostOneReportPerInterval) {
  Recorder r;
  ProgressScope scope(&r, "op", "s", std::chrono::hours(1));
  // With a one-hour interval none of the thousand calls reaches the sink, not even the first.
  for (int i = 0; i < 1000; ++i) report_progress(i, 1000);
  EXPECT_TRUE(r.seen.empty());
  // Throttled reports still update the state, so final_update holds the latest total for the
  // caller to emit at the end.
  EXPECT_EQ(scope.final_update().total, 1000u);
}

// t starts with no scope, so its first report is dropped; c shadows a while it lives, and after c
// ends reports reach a again.
TEST(Progress, ScopesBelongToTheirThread) {
  Recorder outer, inner, other;
  ProgressScope a(&outer, "a", "", kEveryReport);
  std::thread t([&] {
    report_progress(1, 1);  // no scope on this thread
    ProgressScope b(&other, "b", "", kEveryReport);
    report_progress(1, 2);
  });
  t.join();
  {
    ProgressScope c(&inner, "c", "", kEveryReport);
    report_progress(1, 2);
  }
  report_progress(2, 2);
  EXPECT_EQ(other.seen.size(), 1u);
  EXPECT_EQ(inner.seen.size(), 1u);
  ASSERT_EQ(outer.seen.size(), 1u);
  EXPECT_EQ(outer.seen[0].operation, "a");
}

// Collection with a 4-dimensional fp32 vector column v and a string field t holding n documents
// d0..d{n-1}; the vector grows with i, so no two documents are equal.
Collection vectors_collection(size_t n) {
  CollectionSchema s;
  s.name = "c";
  VectorSchema v;
  v.name = "v";
  v.data_type = DataType::VectorFp32;
  v.dimension = 4;
  s.vectors.push_back(v);
  FieldSchema f;
  f.name = "t";
  f.data_type = DataType::String;
  s.fields.push_back(f);
  Collection c(std::move(s));
  std::vector<Doc> docs;
  for (size_t i = 0; i < n; ++i) {
    Doc d;
    d.id = "d" + std::to_string(i);
    float x = static_cast<float>(i);
    d.vectors.insert_or_assign("v", DenseVec{x, x * 0.5f, 1.0f, -x});
    // i % 7 repeats seven words, so text indexes see shared terms.
    d.fields.insert_or_assign("t", Json("word" + std::to_string(i % 7)));
    docs.push_back(std::move(d));
  }
  c.insert(std::move(docs));
  return c;
}

// Every build reports rising fractions in [0, 1] about its column.
void expect_rising(const std::vector<Seen>& seen, const std::string& subject) {
  // An empty list would pass the loop without checking anything, so at least one report is
  // required.
  ASSERT_FALSE(seen.empty()) << subject;
  double prev = 0;
  for (const Seen& s : seen) {
    EXPECT_EQ(s.subject, subject);
    EXPECT_GE(s.fraction, prev);
    EXPECT_LE(s.fraction, 1.0);
    prev = s.fraction;
  }
}

TEST(Progress, IndexBuildsReportTheirWork) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"v", Json::parse(R"({"type": "hnsw", "m": 4})")},
      {"v", Json::parse(R"({"type": "ivf", "n_list": 4, "n_iters": 3})")},
      {"t", Json::parse(R"({"type": 11})")},
      {"t", Json::parse(R"({"type": 10})")},
  };
  for (const auto& [column, meta] : cases) {
    Collection c = vectors_collection(50);
    Recorder r;
    {
      // The scope's subject is the column name, and expect_rising requires every report to carry
      // it.
      ProgressScope scope(&r, "create_index", column, kEveryReport);
      ASSERT_TRUE(create_index(c, column, meta, 0, "").ok()) << meta.dump();
    }
    expect_rising(r.seen, column);
  }
}

// Rebuilding the hnsw index of v reports under subject v rather than the scope's /c, and the last
// report reaches exactly 1.0.
TEST(Progress, OptimizeReportsEachRebuiltColumn) {
  Collection c = vectors_collection(30);
  ASSERT_TRUE(create_index(c, "v", Json::parse(R"({"type": "hnsw", "m": 4})"), 0, "").ok());
  Recorder r;
  {
    ProgressScope scope(&r, "optimize", "/c", kEveryReport);
    OptimizeFlags flags;
    flags.rebuild_ann_metadata = true;
    ASSERT_TRUE(optimize(c, flags).ok());
  }
  expect_rising(r.seen, "v");
  EXPECT_DOUBLE_EQ(r.seen.back().fraction, 1.0);
}

// Sets its cancel flag at the `at`-th report, as a listener asking an
// operation to stop half way would.
struct Canceller : ProgressSink {
  explicit Canceller(int at) : at_(at) {}
  // Atomic so the same flag can be handed to ProgressScope as its cancel flag.
  std::atomic<bool> flag{false};
  int reports = 0;
  void on_progress(const ProgressUpdate&) override {
    // Pre-increment: with at = 3 the flag turns on during the third report and stays on.
    if (++reports == at_) flag.store(true);
  }

 private:
  int at_;
};

// cancel_requested reads only the flag of the innermost scope on the current thread: before any
// scope, under a scope without a flag, on another thread and after the flagged scope ends it is
// false.
TEST(Progress, CancelRequestsAreSeenOnlyUnderTheirScope) {
  EXPECT_FALSE(cancel_requested());
  Recorder r;
  std::atomic<bool> flag{true};
  {
    ProgressScope without(&r, "op", "s", kEveryReport);
    EXPECT_FALSE(cancel_requested());
    {
      ProgressScope with(&r, "op", "s", kEveryReport, &flag);
      EXPECT_TRUE(cancel_requested());
      std::thread other([] { EXPECT_FALSE(cancel_requested()); });
      other.join();
    }
    EXPECT_FALSE(cancel_requested());
  }
  EXPECT_EQ(cancelled_error().kind, ErrorKind::Unavailable);
}

// For each index kind, a stop requested at the third report must fail the build and leave the
// schema, the full-text indexes and the index directory without anything new.
TEST(Progress, AStoppedBuildFailsAndInstallsNothing) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"v", Json::parse(R"({"type": "hnsw", "m": 4})")},
      {"v", Json::parse(R"({"type": "ivf", "n_list": 8, "n_iters": 5})")},
      {"v", Json::parse(R"({"type": "vamana", "max_degree": 8})")},
      {"v", Json::parse(R"({"type": "diskann", "max_degree": 8})")},
      {"t", Json::parse(R"({"type": 11})")},
  };
  for (const auto& [column, meta] : cases) {
    storage_test::TempDir dir;
    // The flag check below confirms the build reached at least three reports before it stopped.
    Collection c = vectors_collection(300);
    Canceller stop(3);
    Status st;
    {
      // Sink and flag belong to the same object, so the sink's own third callback requests the
      // stop.
      ProgressScope scope(&stop, "create_index", column, kEveryReport, &stop.flag);
      st = create_index(c, column, meta, 0, dir.path());
    }
    ASSERT_FALSE(st.ok()) << meta.dump();
    EXPECT_EQ(st.error().message, "operation cancelled") << meta.dump();
    EXPECT_TRUE(stop.flag.load()) << meta.dump();
    for (const VectorSchema& v : c.schema.vectors) {
      EXPECT_FALSE(v.index_param.has_value()) << meta.dump();
      EXPECT_EQ(v.graph, nullptr) << meta.dump();
    }
    EXPECT_TRUE(c.fts_indexes.empty()) << meta.dump();
    // Checked for every case, so no kind may leave a diskann file in dir.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/index/v.diskann")) << meta.dump();
  }
}

// The flag is set before optimize starts, so it must fail with the cancellation message.
TEST(Progress, OptimizeStopsBetweenItsSteps) {
  Collection c = vectors_collection(30);
  std::atomic<bool> flag{true};
  Recorder r;
  ProgressScope scope(&r, "optimize", "/c", kEveryReport, &flag);
  OptimizeFlags flags;
  flags.compact_docs = true;
  auto out = optimize(c, flags);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "operation cancelled");
}

// With the flag set from the start, both the field and the vector backfill must refuse.
TEST(Progress, BackfillsReportAStopRequest) {
  Collection c = vectors_collection(30);
  std::atomic<bool> flag{true};
  Recorder r;
  ProgressScope scope(&r, "add_column", "/c", kEveryReport, &flag);
  FieldSchema f;
  f.name = "k";
  f.data_type = DataType::Int64;
  f.nullable = true;
  Status st = add_field_column_with_backfill(c, f, Json(5));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "operation cancelled");
  VectorSchema v;
  v.name = "w";
  v.data_type = DataType::VectorFp32;
  v.dimension = 2;
  st = add_vector_column_with_backfill(c, v, Json::parse("[1, 2]"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "operation cancelled");
}

}  // namespace
