/*
 * Checks, table-driven, how collection_file_kind classes paths relative to a collection directory.
 * The cases show numbered document files only without leading zeros, ".tmp" names treated as
 * temporary only for known stems, files under "index/" classed by their ".diskann" suffix, and
 * nested copies of top-level names classed as other.
 */
#include "tesk/engine/db/collection_files.h"

#include <gtest/gtest.h>

namespace tesk::engine {
namespace {

TEST(CollectionFiles, EveryFileKindByName) {
  struct Case {
    const char* rel;
    const char* kind;
  } cases[] = {
      {"schema.json", "schema"},
      {"docs.json", "documents"},
      {"docs-3.json", "documents"},
      {"docs-03.json", "other"},  // never written with a leading zero
      {"inverted_indexes.json", "index maps"},
      {"fts_indexes.json", "index maps"},
      {"manifest.json", "manifest"},
      {"wal-00000000000000000007.jsonl", "log segment"},
      {"tesk.lock", "lock"},
      {"snapshot-commit.json", "commit record"},
      {"snapshot-commit.tmp", "temporary"},
      {"schema.tmp", "temporary"},
      {"docs-2.tmp", "temporary"},
      {"notes.tmp", "other"},
      {"index/v.diskann", "index file"},
      {"index/v.diskann.tmp", "index file"},
      {"index/readme.txt", "other"},
      {"sub/schema.json", "other"},
      {"readme.md", "other"},
  };
  // The path is streamed into the failure message so a failing case names itself.
  for (const Case& k : cases) EXPECT_EQ(collection_file_kind(k.rel), k.kind) << k.rel;
}

}  // namespace
}  // namespace tesk::engine
