// Snapshot files: writing a snapshot and loading a collection.
#include "tesk/engine/db/snapshot.h"

#include "tesk/engine/index/schema_json.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "tesk/progress.h"
#include "tesk/engine/storage/file_system.h"
#include "tesk/model_json.h"

namespace tesk::engine {

// ---------------------------------------------------------------- writing

namespace {

// Full-text maps up to this many postings entries are serialised in memory
// (a few megabytes at most) so an unchanged one is recognised and skipped.
constexpr size_t kFtsInMemoryEntries = 50000;

// Writes a small file under its temporary name unless `remembered` holds
// exactly these bytes; `next` gets what to remember once it is committed.
Status prepare_remembered(const std::string& dir, const char* name, std::string bytes,
                          const std::optional<std::string>* remembered,
                          std::optional<std::string>& next, SnapshotCommit& commit) {
  if (remembered && *remembered && **remembered == bytes) {
    next = *remembered;
    return Status::OK();
  }
  TESK_RETURN_IF_ERROR(write_temp_file(join_path(dir, name), bytes));
  commit.replace.push_back(name);
  if (bytes.size() <= Wal::kMaxRemembered) next = std::move(bytes);
  return Status::OK();
}

Status sync_dir_checked(const std::string& dir) {
  if (int e = sync_dir(dir)) return os_error("fsync collection directory", e);
  return Status::OK();
}

}  // namespace

Status prepare_snapshot_files(const Collection& c, const std::string& dir,
                              const Wal::SnapshotMemory* memory, SnapshotCommit& commit,
                              Wal::SnapshotMemory& next) {
  next = Wal::SnapshotMemory{};
  TESK_RETURN_IF_ERROR(prepare_remembered(dir, kSchemaFile,
                                          collection_schema_to_json(c.schema, true),
                                          memory ? &memory->schema : nullptr, next.schema, commit));
  TESK_RETURN_IF_ERROR(
      prepare_docs_files(c.docs, c.option.segment_num, dir, memory ? &memory->docs : nullptr, commit, next.docs));

  // An empty index map writes nothing for a collection that never had an
  // index file. When the file exists the map became empty (the indexes were
  // dropped): "{}" replaces it, or the dropped indexes would load again.
  if (!c.inverted_indexes.empty() || path_exists(join_path(dir, kInvertedFile))) {
    TESK_RETURN_IF_ERROR(
        prepare_remembered(dir, kInvertedFile, inverted_indexes_to_json(c.inverted_indexes),
                           memory ? &memory->inverted : nullptr, next.inverted, commit));
  }
  // The same rule for the full-text map. Small maps go through the
  // remembered-bytes check like the other small files; a large one is
  // streamed to disk without being held whole in memory.
  std::string fts_path = join_path(dir, kFtsFile);
  if (!c.fts_indexes.empty() || path_exists(fts_path)) {
    size_t entries = 0;
    for (const auto& [name, idx] : c.fts_indexes) entries += idx.posting_entries();
    if (entries <= kFtsInMemoryEntries) {
      TESK_RETURN_IF_ERROR(prepare_remembered(dir, kFtsFile, fts_indexes_to_json(c.fts_indexes),
                                              memory ? &memory->fts : nullptr, next.fts, commit));
    } else {
      TESK_RETURN_IF_ERROR(atomic_write_stream(
          fts_path,
          [&](FileWriter& fw) {
            JsonWriter w(fw.buffer(), true);
            write_fts_indexes(w, c.fts_indexes, [&] { fw.flush_if_full(); });
          },
          /*rename=*/false));
      commit.replace.push_back(kFtsFile);
    }
  }
  return Status::OK();
}

Status commit_prepared_snapshot(const std::string& dir, const SnapshotCommit& commit,
                                bool& committed) {
  committed = false;
  // The temporary files' directory entries must be durable before a record
  // names them.
  TESK_RETURN_IF_ERROR(sync_dir_checked(dir));
  return commit_snapshot(dir, commit, committed);
}

Status write_snapshot_files(const Collection& c, const std::string& dir,
                            Wal::SnapshotMemory* memory) {
  SnapshotCommit commit;
  Wal::SnapshotMemory next;
  TESK_RETURN_IF_ERROR(prepare_snapshot_files(c, dir, memory, commit, next));
  bool committed = false;
  Status st = commit_prepared_snapshot(dir, commit, committed);
  if (memory && committed) *memory = std::move(next);
  if (memory && !st.ok()) memory->docs.valid = false;
  return st;
}

namespace {

// Snapshot steps shared by init_storage and checkpoint, then roll and prune.
Status snapshot_roll_prune(const Collection& c, const std::string& dir) {
  if (int e = create_dir_all(dir)) return os_error("create_dir_all", e);
  TESK_RETURN_IF_ERROR(finish_snapshot_commit(dir));
  auto m = load_or_init_manifest(dir);
  if (!m.ok()) return std::move(m).error();
  SnapshotCommit commit;
  Wal::SnapshotMemory next;
  TESK_RETURN_IF_ERROR(prepare_snapshot_files(c, dir, nullptr, commit, next));
  Manifest rolled = m->rolled();
  TESK_RETURN_IF_ERROR(prepare_manifest(dir, rolled, commit));
  // As Wal::checkpoint: the active segment exists once the manifest names it.
  TESK_RETURN_IF_ERROR(detail::create_empty_segment(dir, rolled.wal_active_seq));
  bool committed = false;
  TESK_RETURN_IF_ERROR(commit_prepared_snapshot(dir, commit, committed));
  return prune_wal_segments(dir, rolled);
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

Result<std::vector<Doc>> load_docs(const SnapshotView& view) {
  std::vector<Doc> docs;
  std::string text;
  int err = 0;
  uint64_t segments = 0;
  while (view.exists(docs_segment_file_name(segments))) ++segments;
  uint64_t k = 0;
  for (;; ++k) {
    std::string name = docs_segment_file_name(k);
    if (!view.exists(name)) break;
    if (!read_file(view.path(name), text, err)) return read_error("read segment docs file", err);
    ProgressStep step(k, k + 1, std::max(segments, k + 1));
    TESK_RETURN_IF_ERROR(parse_docs_into(text, docs, name));
  }
  if (k > 0) return docs;
  if (!read_file(view.path(kDocsFile), text, err)) return read_error("read docs.json", err);
  TESK_RETURN_IF_ERROR(parse_docs_into(text, docs, kDocsFile));
  return docs;
}

std::optional<std::map<std::string, InvertedIndex>> try_load_inverted_indexes(
    const SnapshotView& view) {
  std::string text;
  int err = 0;
  if (!read_file(view.path(kInvertedFile), text, err)) return std::nullopt;
  auto m = inverted_indexes_from_json(text);
  if (!m.ok()) return std::nullopt;
  for (auto& [name, idx] : *m) idx.reconstruct_range_map();
  return std::move(*m);
}

std::optional<FtsIndexMap> try_load_fts_indexes(const SnapshotView& view) {
  std::string text;
  int err = 0;
  if (!read_file(view.path(kFtsFile), text, err)) return std::nullopt;
  auto m = fts_indexes_from_json(text);
  if (!m.ok()) return std::nullopt;
  return std::move(*m);
}

Result<std::vector<Doc>> load_docs(const std::string& dir) {
  auto view = SnapshotView::open(dir);
  if (!view.ok()) return std::move(view).error();
  return load_docs(*view);
}

std::optional<std::map<std::string, InvertedIndex>> try_load_inverted_indexes(
    const std::string& dir) {
  auto view = SnapshotView::open(dir);
  if (!view.ok()) return std::nullopt;
  return try_load_inverted_indexes(*view);
}

std::optional<FtsIndexMap> try_load_fts_indexes(const std::string& dir) {
  auto view = SnapshotView::open(dir);
  if (!view.ok()) return std::nullopt;
  return try_load_fts_indexes(*view);
}

namespace {

Result<LoadedCollection> load_from_path_unchecked(const std::string& dir) {
  // A commit record left by an interrupted snapshot write names the files
  // of the snapshot that stands; a load reads them where they are.
  auto view = SnapshotView::open(dir);
  if (!view.ok()) return std::move(view).error();
  std::string text;
  int err = 0;
  if (!read_file(view->path(kSchemaFile), text, err)) {
    return read_error("read schema.json", err);
  }
  auto schema = collection_schema_from_json(text);
  if (!schema.ok()) return Error::internal("parse schema.json failed: " + schema.error().message);
  text = std::string();

  // Progress: reading the documents, then replaying the log.
  auto docs = [&] {
    ProgressStep reading(0, 1, 2);
    return load_docs(*view);
  }();
  if (!docs.ok()) return std::move(docs).error();
  auto inverted = try_load_inverted_indexes(*view);
  auto fts = try_load_fts_indexes(*view);

  LoadedCollection out{Collection(std::move(*schema)), Manifest{}, false, WalTail{}, {}};
  Collection& c = out.collection;
  c.docs.assign(std::move(*docs));
  if (inverted) {
    c.inverted_indexes = std::move(*inverted);
    // The file names ids; the slot lists come from the documents.
    c.sync_inverted_slots();
  }
  if (fts) c.fts_indexes = std::move(*fts);

  auto m = read_manifest(dir, *view);
  if (!m.ok()) return std::move(m).error();
  out.manifest = m->manifest;
  out.manifest_on_disk = m->on_disk;
  {
    auto present = list_wal_segments(dir);
    if (!present.ok()) return std::move(present).error();
    auto missing = missing_wal_segments(out.manifest, *present);
    if (!missing.empty()) out.warnings.push_back(missing_segments_warning(dir, missing));
  }

  ProgressStep replaying(1, 2, 2);
  auto tail = replay_wal_segments([&c](WalRecord r) { c.apply_wal_record(std::move(r)); }, dir, out.manifest);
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
