// Which files of a collection directory the collection itself writes.
//
// A collection directory may share its folder with files the user put there
// (a collection created in a folder that already held something). Only the
// files below are ever deleted by this system:
//   schema.json, docs.json, docs-{k}.json, inverted_indexes.json,
//   fts_indexes.json, manifest.json      the snapshot and the manifest
//   wal-{n}.jsonl                          log segments
//   {any of the above's stem}.tmp          their temporary files
//   snapshot-commit.json (and .tmp)        the commit record
//   tesk.lock                              the process lock file
//   index/{name}.diskann (and .diskann.tmp) DiskANN index files, and the
//                                          index/ folder once it is empty
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tesk/error.h"
#include "tesk/model.h"

namespace tesk::engine {

inline constexpr const char* kIndexDir = "index";

// A name directly in the collection directory that the collection writes
// (the lock file included).
bool is_collection_file_name(std::string_view name);

// A name inside index/ that an index build writes: "{x}.diskann" or its
// temporary "{x}.diskann.tmp".
bool is_index_file_name(std::string_view name);

// What a file of a collection directory is, by its path relative to the
// directory ('/'-separated): "schema", "documents", "index maps"
// (inverted_indexes.json, fts_indexes.json), "manifest", "log segment",
// "lock", "commit record", "temporary" (a snapshot file's or the commit
// record's temporary file), "index file", or "other" for a file the
// collection does not write.
std::string_view collection_file_kind(std::string_view rel);

// The index files of `dir`'s index/ folder that no column of `schema` names
// in its index metadata ("file"), as paths relative to `dir`
// ("index/a.diskann"), sorted. A missing or unreadable folder has none.
std::vector<std::string> unreferenced_index_files(const std::string& dir,
                                                  const CollectionSchema& schema);

// Deletes unreferenced_index_files (best effort: a file that cannot be
// deleted stays and is tried again next time), then index/ when empty.
void remove_unreferenced_index_files(const std::string& dir, const CollectionSchema& schema);

// Deletes the files the collection writes (the lock file last), the index/
// folder when nothing else is in it, then `dir` itself when it is empty.
// Anything else stays. Errors: "failed to destroy collection: {os error}"
// when a file of the collection cannot be deleted or the folder not read.
Status remove_collection_files(const std::string& dir);

}  // namespace tesk::engine
