// Incremental documents files: the same bytes as a full rewrite, and no
// rewrite at all of a file that did not change.
#include "tesk/engine/storage/docs_files.h"

#include <gtest/gtest.h>

#include <random>

#include "storage_test_util.h"
#include "tesk/engine/db/snapshot.h"

using namespace tesk;
using namespace tesk::engine;
using storage_test::TempDir;

namespace {

CollectionSchema schema() {
  CollectionSchema s;
  s.name = "c";
  s.fields.push_back({"x", DataType::Int64, true, std::nullopt});
  s.vectors.push_back({"v", DataType::VectorFp32, 3, std::nullopt});
  return s;
}

Doc random_doc(std::mt19937& rng, int id_space) {
  Doc d;
  d.id = "d" + std::to_string(rng() % static_cast<unsigned>(id_space));
  if (rng() % 4 != 0) d.fields["x"] = static_cast<int64_t>(rng() % 1000);
  if (rng() % 5 != 0) {
    std::uniform_real_distribution<float> u(-2, 2);
    // Mostly the column's dimension; sometimes another one (kept by the
    // document itself, not the column store).
    d.vectors["v"] = DenseVec(rng() % 6 == 0 ? 2 : 3);
    for (float& f : std::get<DenseVec>(d.vectors["v"])) f = u(rng);
  }
  if (rng() % 7 == 0) d.score = static_cast<double>(rng() % 100) / 8;
  return d;
}

// One random write: insert, upsert, update or delete of a few documents.
void random_write(Collection& c, std::mt19937& rng, int id_space) {
  std::vector<Doc> batch;
  for (unsigned i = rng() % 4; i-- > 0;) batch.push_back(random_doc(rng, id_space));
  switch (rng() % 5) {
    case 0:
    case 1: c.insert(std::move(batch)); break;
    case 2: c.upsert(std::move(batch)); break;
    case 3: c.update(std::move(batch)); break;
    default: {
      std::vector<std::string> ids;
      for (const Doc& d : batch) ids.push_back(d.id);
      c.remove(ids);
    }
  }
}

std::vector<std::string> docs_file_names(uint32_t segment_num) {
  if (segment_num < 2) return {kDocsFile};
  std::vector<std::string> out;
  for (uint32_t k = 0; k < segment_num; ++k) out.push_back(docs_segment_file_name(k));
  return out;
}

}  // namespace

// After random write sequences, checkpoints that copy unchanged documents
// from the previous files produce exactly the files a full rewrite does;
// layout changes and renumbered slots fall back to full writes.
TEST(DocsFiles, IncrementalEqualsFullRewriteAfterRandomWrites) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    TempDir inc, full;
    Collection c(schema());
    DocsFileMemory memory;
    uint32_t segment_num = seed % 3 == 0 ? 3 : 0;
    const int id_space = 5 + static_cast<int>(seed) * 15;
    for (int round = 0; round < 20; ++round) {
      for (unsigned w = rng() % 6; w-- > 0;) random_write(c, rng, id_space);
      if (round == 12) segment_num = segment_num == 0 ? 4 : 0;  // layout change
      if (round == 18)
        c.docs.retain_in_order([&] {
          std::vector<uint32_t> live;
          c.docs.for_each_slot([&](uint32_t s, const Doc&) { live.push_back(s); });
          std::reverse(live.begin(), live.end());
          return live;
        }());
      c.option.segment_num = segment_num;
      ASSERT_TRUE(write_docs_files(c.docs, c.option.segment_num, inc.path(), &memory).ok());
      ASSERT_TRUE(write_docs_files(c.docs, c.option.segment_num, full.path(), nullptr).ok());
      ASSERT_EQ(storage_test::listing(inc.path()), storage_test::listing(full.path()));
      for (const std::string& name : docs_file_names(segment_num)) {
        ASSERT_EQ(storage_test::slurp(inc.file(name)), storage_test::slurp(full.file(name)))
            << "seed " << seed << " round " << round << " " << name;
      }
    }
  }
}

TEST(DocsFiles, UnchangedFilesAreNotRewritten) {
  TempDir dir;
  Collection c(schema());
  std::vector<Doc> docs;
  for (int i = 0; i < 40; ++i) docs.push_back(storage_test::make_doc("d" + std::to_string(i), i));
  c.insert(std::move(docs));
  c.option.segment_num = 4;
  DocsFileMemory memory;
  ASSERT_TRUE(write_docs_files(c.docs, c.option.segment_num, dir.path(), &memory).ok());
  std::vector<ino_t> before;
  for (const auto& name : docs_file_names(4)) before.push_back(storage_test::inode(dir.file(name)));

  // Nothing changed: no file is replaced.
  ASSERT_TRUE(write_docs_files(c.docs, c.option.segment_num, dir.path(), &memory).ok());
  for (uint32_t k = 0; k < 4; ++k) {
    EXPECT_EQ(storage_test::inode(dir.file(docs_segment_file_name(k))), before[k]);
  }

  // One document changed: only its segment is replaced.
  uint32_t target = static_cast<uint32_t>(fnv1a64("d7") % 4);
  c.update({storage_test::make_doc("d7", 700)});
  ASSERT_TRUE(write_docs_files(c.docs, c.option.segment_num, dir.path(), &memory).ok());
  for (uint32_t k = 0; k < 4; ++k) {
    ino_t now = storage_test::inode(dir.file(docs_segment_file_name(k)));
    if (k == target) {
      EXPECT_NE(now, before[k]);
    } else {
      EXPECT_EQ(now, before[k]) << k;
    }
  }

  // A file changed behind the writer's back is written in full again.
  std::string path = dir.file(docs_segment_file_name(target));
  std::string good = storage_test::slurp(path);
  storage_test::spit(path, "[]");
  ASSERT_TRUE(write_docs_files(c.docs, c.option.segment_num, dir.path(), &memory).ok());
  EXPECT_EQ(storage_test::slurp(path), good);
}
