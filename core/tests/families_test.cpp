#include "tesk/engine/index/families.h"

#include <gtest/gtest.h>

namespace tesk::engine {
namespace {

// What each reader makes of one "type" value; the readers differ on purpose
// for some values, and this table pins every one.
struct Case {
  Json type;
  IndexFamily builds;
  bool graph_search;
  bool diskann_file;
  const char* stats_kind;  // nullptr: none
};

TEST(IndexFamilies, EveryTypeValueAsEachReaderSeesIt) {
  using F = IndexFamily;
  const Case cases[] = {
      {1, F::Hnsw, true, false, "hnsw"},
      {"hnsw", F::Hnsw, true, false, "hnsw"},
      {2, F::Ivf, false, false, "ivf"},
      {"ivf", F::Ivf, false, false, "ivf"},
      {3, F::None, false, false, nullptr},
      {"flat", F::None, false, false, nullptr},
      {4, F::Hnsw, true, false, nullptr},
      {"hnsw_rabitq", F::Hnsw, true, false, nullptr},
      {5, F::DiskAnn, true, true, "diskann"},
      {"diskann", F::DiskAnn, true, true, "diskann"},
      {6, F::Vamana, true, false, "diskann"},
      {"vamana", F::Vamana, true, false, "diskann"},
      {10, F::Inverted, false, false, nullptr},
      {"invert", F::None, false, false, nullptr},  // a scalar family is built by its code only
      {11, F::FullText, false, false, nullptr},
      {"fts", F::None, false, false, nullptr},
      {12, F::None, true, true, "diskann"},
      {13, F::None, true, false, "diskann"},
      {14, F::None, true, false, nullptr},
      {7, F::None, false, false, nullptr},
      {"HNSW", F::None, false, false, nullptr},
      {-1, F::None, false, false, nullptr},
      {1.0, F::None, false, false, nullptr},
      {nullptr, F::None, false, false, nullptr},
  };
  for (const Case& k : cases) {
    Json meta = Json::object({{"type", k.type}});
    SCOPED_TRACE(json_dump(meta));
    EXPECT_EQ(index_family_from_meta(meta), k.builds);
    const IndexTypeInfo* t = index_type_info(meta);
    EXPECT_EQ(t && t->graph_search, k.graph_search);
    EXPECT_EQ(t && t->diskann_file, k.diskann_file);
    EXPECT_EQ(is_diskann_index(meta), k.builds == F::DiskAnn);
    auto kind = index_kind_from_meta(meta);
    if (k.stats_kind) {
      ASSERT_TRUE(kind);
      EXPECT_EQ(*kind, k.stats_kind);
    } else {
      EXPECT_FALSE(kind);
    }
  }
  // The scalar upkeep reads a scalar family by name as well as by code.
  EXPECT_TRUE(declares_family(Json::object({{"type", "invert"}}), F::Inverted));
  EXPECT_TRUE(declares_family(Json::object({{"type", 11}}), F::FullText));
  EXPECT_FALSE(declares_family(Json::object({{"type", "fts"}}), F::Inverted));
  EXPECT_EQ(index_family_from_meta(Json::object()), F::None);
}

}  // namespace
}  // namespace tesk::engine
