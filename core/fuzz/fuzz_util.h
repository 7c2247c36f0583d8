// Shared pieces of the libFuzzer targets: a scratch directory, and a pass
// over a collection that reads every structure a file can put in it (the
// queries of every indexed column, the index maintenance of a write, a
// snapshot written and loaded again).
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "tesk/engine/collection.h"
#include "tesk/engine/storage/file_io.h"
#include "tesk/engine/storage/file_system.h"
#include "tesk/engine/db/snapshot.h"
#include "tesk/model_json.h"

namespace fuzz {

// Syncs are no-ops while fuzzing: durability is not under test here, and a
// sync per file would make the directory targets a hundred times slower.
class NoSyncFileSystem : public tesk::engine::FileSystem {
 public:
  int fsync(int) override { return 0; }
  int fdatasync(int) override { return 0; }
};

inline void skip_syncs() {
  static NoSyncFileSystem fs;
  tesk::engine::set_file_system(&fs);
}

// A directory of this process per tag, made on first use (in memory when
// the machine has /dev/shm).
inline const std::string& scratch_dir(const std::string& tag) {
  static std::map<std::string, std::string> dirs;
  auto it = dirs.find(tag);
  if (it == dirs.end()) {
    skip_syncs();
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/tesk-fuzz-" + tag + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    it = dirs.emplace(tag, tmpl).first;
  }
  return it->second;
}

// Removes the regular files of a scratch directory.
inline void clear_dir(const std::string& dir) {
  for (const char* name : {"schema.json", "docs.json", "docs-0.json", "docs-1.json", "docs-2.json",
                           "docs-3.json", "manifest.json", "inverted_indexes.json",
                           "fts_indexes.json", "wal-00000000000000000001.jsonl",
                           "wal-00000000000000000002.jsonl", "schema.tmp", "docs.tmp",
                           "manifest.tmp", "inverted_indexes.tmp", "fts_indexes.tmp"}) {
    (void)::unlink(tesk::engine::join_path(dir, name).c_str());
  }
}

// Queries every column the schema indexes, the way the query methods do,
// with the index's own parameters and with an explicit beam.
inline void query_every_column(const tesk::engine::Collection& c) {
  using tesk::Json;
  for (const auto& v : c.schema.vectors) {
    if (v.dimension == 0 || v.dimension > 4096) continue;
    tesk::Query q;
    q.field_name = v.name;
    q.vector = std::vector<double>(v.dimension, 0.5);
    for (uint32_t metric : {1u, 2u, 3u}) (void)c.query(q, 5, metric);
    q.param = Json::object({{"type", "hnsw"}, {"ef", 8}});
    (void)c.query(q, 5, 1);
    q.param = Json::object({{"type", "ivf"}, {"nprobe", 2}});
    (void)c.query(q, 5, 2);
    q.param.reset();
    q.vector.reset();
    q.sparse_vector = std::map<std::string, double>{{"1", 0.5}, {"7", 1.0}};
    (void)c.query(q, 5, 2);
  }
  for (const auto& [name, idx] : c.fts_indexes) {
    tesk::Query q;
    q.field_name = name;
    q.fts = tesk::Fts{std::string("+alpha beta -gamma \"delta text\""), std::nullopt};
    (void)c.query(q, 5, 2);
    q.fts = tesk::Fts{std::nullopt, std::string("alpha text")};
    (void)c.query(q, 5, 2);
  }
  for (const auto& [name, idx] : c.inverted_indexes) {
    tesk::Query q;
    q.field_name = c.schema.vectors.empty() ? name : c.schema.vectors.front().name;
    if (!c.schema.vectors.empty()) {
      q.vector = std::vector<double>(c.schema.vectors.front().dimension, 0.5);
      if (q.vector->size() > 4096) continue;
    }
    q.filter = std::map<std::string, Json>{{name, Json(1)}};
    (void)c.query(q, 5, 1);
    q.filter.reset();
    q.filter_expr = name + " >= 0 and " + name + " < 10";
    (void)c.query(q, 5, 1);
  }
}

// Writes that run the index maintenance of every index: an upsert of a
// document holding every column, an update, and a delete of it and of the
// first stored document.
inline void write_through_indexes(tesk::engine::Collection& c) {
  tesk::Doc d;
  d.id = "fuzz-doc";
  for (const auto& f : c.schema.fields) {
    d.fields[f.name] = f.data_type == tesk::DataType::String ? tesk::Json("alpha text")
                                                              : tesk::Json(1);
  }
  for (const auto& v : c.schema.vectors) {
    if (v.dimension == 0 || v.dimension > 4096) continue;
    d.vectors[v.name] = tesk::DenseVec(std::vector<float>(v.dimension, 0.25f));
  }
  if (!c.validate_doc_vectors({d}).ok()) return;
  c.upsert({d});
  tesk::Doc partial;
  partial.id = d.id;
  c.update({partial});
  std::vector<std::string> ids{d.id};
  bool first = true;
  c.docs.for_each([&](const tesk::Doc& doc) {
    if (first) ids.push_back(doc.id);
    first = false;
  });
  c.remove(ids);
}

// Whether every stored vector is finite: only then must a snapshot of the
// collection load again (a non-finite value is written as null).
inline bool all_vectors_finite(const tesk::engine::Collection& c) {
  bool finite = true;
  c.docs.for_each_slot([&](uint32_t slot, const tesk::Doc&) {
    c.docs.for_each_vector(slot, [&](std::string_view, const tesk::engine::VectorView& v) {
      if (v.stored) {
        finite = finite && tesk::engine::vector_values_finite(*v.stored);
      } else {
        for (float x : v.dense) finite = finite && std::isfinite(x);
      }
    });
  });
  return finite;
}

}  // namespace fuzz
