// The collection directory: snapshot files, loading and checkpoints.
//
// A collection's durable state is a snapshot plus the log written since
// (wal.h). The snapshot is:
//   schema.json              the CollectionSchema
//   docs.json                all documents in storage order (segment_num < 2)
//   docs-{k}.json            documents whose id hashes to k (segment_num >= 2;
//                            64-bit FNV-1a of the id bytes, mod segment_num)
//   inverted_indexes.json    column -> InvertedIndex (when any exists)
//   fts_indexes.json         column -> full-text index (when any exists)
// all written pretty (two-space indentation, one element per line, "[]"/"{}"
// for empties, no trailing newline). A snapshot replaces its files together
// with the manifest as one commit (snapshot_commit.h): a crash at any point
// leaves either the old snapshot with the old manifest and its log segment,
// or the new snapshot with the new manifest, never a mix.
//
// No function here takes a lock: callers hold the collection's reader or
// writer lock (and, for writes, the directory's exclusive process lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tesk/engine/collection.h"
#include "tesk/engine/storage/file_io.h"
#include "tesk/engine/storage/manifest.h"
#include "tesk/engine/storage/snapshot_commit.h"
#include "tesk/engine/db/wal_writer.h"
#include "tesk/error.h"

namespace tesk::engine {

inline constexpr const char* kSchemaFile = "schema.json";
inline constexpr const char* kInvertedFile = "inverted_indexes.json";
inline constexpr const char* kFtsFile = "fts_indexes.json";

// ---------------------------------------------------------------- writing

// The first snapshot of a new collection: create the directory, load (or
// create) the manifest, write the snapshot files, roll the manifest and prune
// the log. Exactly the steps of checkpoint().
Status init_storage(const Collection& c, const std::string& dir);

// Snapshot, roll, prune, with the manifest read from disk. A state that keeps
// a Wal checkpoints through Wal::checkpoint instead, which uses the cached
// manifest and serialises concurrent checkpoints.
Status checkpoint(const Collection& c, const std::string& dir);

// The snapshot files (schema, documents, index maps) written under their
// temporary names, each fsynced; `commit` receives the names they replace
// and the documents files of the other layout, to be removed. When `memory`
// is given, a small file whose bytes equal what it remembers is not
// rewritten and documents files are written incrementally (docs_files.h);
// `next` receives what to remember once the commit is done. Nothing under a
// final name changes.
Status prepare_snapshot_files(const Collection& c, const std::string& dir,
                              const Wal::SnapshotMemory* memory, SnapshotCommit& commit,
                              Wal::SnapshotMemory& next);

// Syncs the directory (the prepared files' entries), then commit_snapshot:
// `committed` tells whether the new files stand (an error with `committed`
// true is a failed clean-up that the next finish_snapshot_commit completes).
Status commit_prepared_snapshot(const std::string& dir, const SnapshotCommit& commit,
                                bool& committed);

// prepare_snapshot_files and its commit, without the manifest.
Status write_snapshot_files(const Collection& c, const std::string& dir,
                            Wal::SnapshotMemory* memory = nullptr);

// ---------------------------------------------------------------- loading

// What a load produced: the collection (log replayed, in-memory indexes
// ready), the manifest it replayed against and the state of the active
// segment's tail. Nothing on disk is written: a writable open passes
// manifest/manifest_on_disk/tail to Wal::open, a read-only one just keeps
// the manifest.
struct LoadedCollection {
  Collection collection;
  Manifest manifest;
  bool manifest_on_disk = false;
  WalTail tail;
  // What the load noticed but could not mend, for the caller to pass on
  // (missing log segments: missing_segments_warning).
  std::vector<std::string> warnings;
};

// Writes nothing: a commit record left by an interrupted snapshot write is
// read through (SnapshotView), not carried out; writers finish it first
// (finish_snapshot_commit). Errors: those of reading the record, "read
// schema.json failed: {}" (NotFound when the file does not exist), "parse
// schema.json failed: {}", those of load_docs, "read manifest failed: {}",
// "parse manifest failed: {}" and those of replay.
Result<LoadedCollection> load_from_path(const std::string& dir);

// docs-0.json, docs-1.json, ... up to the first missing index, concatenated;
// docs.json when docs-0.json is missing. Errors: "read segment docs file
// failed: {}", "read docs.json failed: {}" (NotFound when missing),
// "parse docs-{k}.json failed: {}", "parse docs.json failed: {}". The
// forms taking a directory read through SnapshotView::open(dir).
Result<std::vector<Doc>> load_docs(const SnapshotView& view);
Result<std::vector<Doc>> load_docs(const std::string& dir);

// Missing, unreadable or malformed files load as no map, silently.
std::optional<std::map<std::string, InvertedIndex>> try_load_inverted_indexes(
    const SnapshotView& view);
std::optional<std::map<std::string, InvertedIndex>> try_load_inverted_indexes(
    const std::string& dir);

// The full-text index map (column -> FtsIndex). Missing, unreadable or
// malformed files load as no map, silently.
using FtsIndexMap = std::map<std::string, FtsIndex>;
std::optional<FtsIndexMap> try_load_fts_indexes(const SnapshotView& view);
std::optional<FtsIndexMap> try_load_fts_indexes(const std::string& dir);

// ---------------------------------------------------------------- index JSON

// One inverted index: {"eq_map": {value key: [ids]}, "range_enabled": bool}.
// eq_map is required ("missing field `eq_map`"); range_enabled defaults to
// false. Keys are written in ascending byte order.
void write_inverted_index(JsonWriter& w, const InvertedIndex& idx);
InvertedIndex read_inverted_index(JsonReader& r);  // throws JsonError
std::string inverted_indexes_to_json(const std::map<std::string, InvertedIndex>& m,
                                     bool pretty = true);
// InvalidArgument with the reader's message. The ordered maps are not
// rebuilt here (see try_load_inverted_indexes).
Result<std::map<std::string, InvertedIndex>> inverted_indexes_from_json(std::string_view text);

// fts_indexes.json: {column: FtsIndex JSON}. The stream form calls `flush`
// between pieces so a large map never sits whole in memory.
std::string fts_indexes_to_json(const FtsIndexMap& m, bool pretty = true);
void write_fts_indexes(JsonWriter& w, const FtsIndexMap& m, const std::function<void()>& flush);
// InvalidArgument with the reader's message (the pull reader builds no DOM).
Result<FtsIndexMap> fts_indexes_from_json(std::string_view text);

}  // namespace tesk::engine
