// Snapshot files: writing a snapshot and loading a collection.
#include "tesk/engine/storage/snapshot.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "tesk/engine/progress.h"
#include "tesk/engine/storage/file_system.h"
#include "tesk/model_json.h"

namespace tesk::engine {

// ---------------------------------------------------------------- writing

namespace {

// Full-text maps up to this many postings entries are serialised in memory
// (a few megabytes at most) so an unchanged one is recognised and skipped.
constexpr size_t kFtsInMemoryEntries = 50000;

// Writes a small file unless `remembered` holds exactly these bytes; then
// remembers them.
Status write_remembered(const std::string& path, std::string bytes,
                        std::optional<std::string>* remembered) {
  if (remembered && *remembered && **remembered == bytes) return Status::OK();
  if (remembered) remembered->reset();
  TESK_RETURN_IF_ERROR(atomic_write(path, bytes));
  if (remembered && bytes.size() <= Wal::kMaxRemembered) *remembered = std::move(bytes);
  return Status::OK();
}

}  // namespace

Status write_snapshot_files(const Collection& c, const std::string& dir,
                            Wal::SnapshotMemory* memory) {
  TESK_RETURN_IF_ERROR(write_remembered(join_path(dir, kSchemaFile),
                                        collection_schema_to_json(c.schema, true),
                                        memory ? &memory->schema : nullptr));
  TESK_RETURN_IF_ERROR(write_docs_files(c, dir, memory ? &memory->docs : nullptr));

  // An empty index map writes nothing for a collection that never had an
  // index file. When the file exists the map became empty (the indexes were
  // dropped): "{}" replaces it, or the dropped indexes would load again.
  std::string inv_path = join_path(dir, kInvertedFile);
  if (!c.inverted_indexes.empty() || path_exists(inv_path)) {
    TESK_RETURN_IF_ERROR(write_remembered(inv_path, inverted_indexes_to_json(c.inverted_indexes),
                                          memory ? &memory->inverted : nullptr));
  }
  // The same rule for the full-text map. Small maps go through the
  // remembered-bytes check like the other small files; a large one is
  // streamed to disk without being held whole in memory.
  std::string fts_path = join_path(dir, kFtsFile);
  if (!c.fts_indexes.empty() || path_exists(fts_path)) {
    size_t entries = 0;
    for (const auto& [name, idx] : c.fts_indexes) entries += idx.posting_entries();
    if (entries <= kFtsInMemoryEntries) {
      TESK_RETURN_IF_ERROR(write_remembered(fts_path, fts_indexes_to_json(c.fts_indexes),
                                            memory ? &memory->fts : nullptr));
    } else {
      if (memory) memory->fts.reset();
      TESK_RETURN_IF_ERROR(atomic_write_stream(fts_path, [&](FileWriter& fw) {
        JsonWriter w(fw.buffer(), true);
        write_fts_indexes(w, c.fts_indexes, [&] { fw.flush_if_full(); });
      }));
    }
  }
  return Status::OK();
}

namespace {

// Snapshot steps shared by init_storage and checkpoint, then roll and prune.
Status snapshot_roll_prune(const Collection& c, const std::string& dir) {
  if (int e = create_dir_all(dir)) return os_error("create_dir_all", e);
  auto m = load_or_init_manifest(dir);
  if (!m.ok()) return std::move(m).error();
  TESK_RETURN_IF_ERROR(write_snapshot_files(c, dir));
  Manifest next = m->rolled();
  TESK_RETURN_IF_ERROR(save_manifest(dir, next));
  return prune_wal_segments(dir, next);
}

}  // namespace

Status init_storage(const Collection& c, const std::string& dir) {
  return snapshot_roll_prune(c, dir);
}

Status checkpoint(const Collection& c, const std::string& dir) {
  return snapshot_roll_prune(c, dir);
}

// ---------------------------------------------------------------- loading

namespace {

Error read_error(const std::string& what, int err) {
  Error e = os_error(what, err);
  if (err == ENOENT) e.kind = ErrorKind::NotFound;
  return e;
}

Status parse_docs_into(std::string_view text, std::vector<Doc>& out, const std::string& name) {
  try {
    JsonReader r(text);
    if (r.peek() != '[') {
      throw JsonError{"invalid type: " + JsonReader::describe(r.parse_value()) +
                      ", expected a sequence"};
    }
    r.begin_array();
    while (r.next_element()) {
      out.push_back(read_doc(r));
      report_progress(r.pos(), text.size());
    }
    r.expect_end();
    return Status::OK();
  } catch (JsonError& e) {
    return Error::internal("parse " + name + " failed: " + e.message);
  }
}

}  // namespace

Result<std::vector<Doc>> load_docs(const std::string& dir) {
  std::vector<Doc> docs;
  std::string text;
  int err = 0;
  uint64_t segments = 0;
  while (path_exists(join_path(dir, docs_segment_file_name(segments)))) ++segments;
  uint64_t k = 0;
  for (;; ++k) {
    std::string name = docs_segment_file_name(k);
    std::string path = join_path(dir, name);
    if (!path_exists(path)) break;
    if (!read_file(path, text, err)) return read_error("read segment docs file", err);
    ProgressStep step(k, k + 1, std::max(segments, k + 1));
    TESK_RETURN_IF_ERROR(parse_docs_into(text, docs, name));
  }
  if (k > 0) return docs;
  if (!read_file(join_path(dir, kDocsFile), text, err)) return read_error("read docs.json", err);
  TESK_RETURN_IF_ERROR(parse_docs_into(text, docs, kDocsFile));
  return docs;
}

std::optional<std::map<std::string, InvertedIndex>> try_load_inverted_indexes(
    const std::string& dir) {
  std::string text;
  int err = 0;
  if (!read_file(join_path(dir, kInvertedFile), text, err)) return std::nullopt;
  auto m = inverted_indexes_from_json(text);
  if (!m.ok()) return std::nullopt;
  for (auto& [name, idx] : *m) idx.reconstruct_range_map();
  return std::move(*m);
}

std::optional<FtsIndexMap> try_load_fts_indexes(const std::string& dir) {
  std::string text;
  int err = 0;
  if (!read_file(join_path(dir, kFtsFile), text, err)) return std::nullopt;
  auto m = fts_indexes_from_json(text);
  if (!m.ok()) return std::nullopt;
  return std::move(*m);
}

namespace {

Result<LoadedCollection> load_from_path_unchecked(const std::string& dir) {
  std::string text;
  int err = 0;
  if (!read_file(join_path(dir, kSchemaFile), text, err)) {
    return read_error("read schema.json", err);
  }
  auto schema = collection_schema_from_json(text);
  if (!schema.ok()) return Error::internal("parse schema.json failed: " + schema.error().message);
  text = std::string();

  // Progress: reading the documents, then replaying the log.
  auto docs = [&] {
    ProgressStep reading(0, 1, 2);
    return load_docs(dir);
  }();
  if (!docs.ok()) return std::move(docs).error();
  auto inverted = try_load_inverted_indexes(dir);
  auto fts = try_load_fts_indexes(dir);

  LoadedCollection out{Collection(std::move(*schema)), Manifest{}, false, WalTail{}};
  Collection& c = out.collection;
  c.docs.assign(std::move(*docs));
  if (inverted) {
    c.inverted_indexes = std::move(*inverted);
    // The file names ids; the slot lists come from the documents.
    c.sync_inverted_slots();
  }
  if (fts) c.fts_indexes = std::move(*fts);

  auto m = read_manifest(dir);
  if (!m.ok()) return std::move(m).error();
  out.manifest = m->manifest;
  out.manifest_on_disk = m->on_disk;

  ProgressStep replaying(1, 2, 2);
  auto tail = replay_wal_segments(c, dir, out.manifest);
  if (!tail.ok()) return std::move(tail).error();
  out.tail = *tail;

  // With neither index file readable both maps come from the schema; when
  // one loaded, the other kind stays empty.
  if (!inverted && !fts) c.rebuild_in_memory_indexes();
  return out;
}

}  // namespace

Result<LoadedCollection> load_from_path(const std::string& dir) {
  // The file readers report files too large to read; documents that fit as
  // text but not once parsed must fail the load the same way, not escape as
  // an exception.
  try {
    return load_from_path_unchecked(dir);
  } catch (const std::bad_alloc&) {
    return os_error("load collection", ENOMEM);
  }
}

}  // namespace tesk::engine
