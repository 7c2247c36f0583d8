// The documents files of a snapshot: docs.json, or docs-{k}.json per segment.
//
// A checkpoint writes only what changed since the files this process last
// wrote. The writer remembers, per slot of the document store, where the
// document's text sits in its file, and the identity (inode, size, mtime)
// of each file it wrote. At the next checkpoint:
//   - a file none of whose documents changed, none removed and none added,
//     and whose identity still matches, is not written at all;
//   - any other file is written anew under its temporary name, unchanged
//     documents copied from the previous file as byte ranges (runs of
//     neighbours in one copy, in the kernel where it can) and changed ones
//     serialised;
// so the bytes are always those of a full rewrite. Files are written under
// their temporary names; the snapshot's commit (snapshot_commit.h) renames
// them together with the other snapshot files.
// Anything the memory cannot vouch for — first checkpoint after a load,
// slots renumbered, layout changed, a file changed behind our back, an
// earlier failure — means a full rewrite.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tesk/engine/storage/doc_store.h"
#include "tesk/engine/storage/file_io.h"
#include "tesk/engine/storage/snapshot_commit.h"
#include "tesk/error.h"

namespace tesk::engine {

// "docs-{k}.json".
std::string docs_segment_file_name(uint64_t k);
// The one documents file of a collection with segment_num below 2.
inline constexpr const char* kDocsFile = "docs.json";

// 64-bit FNV-1a of the bytes.
uint64_t fnv1a64(std::string_view bytes);

// What the writer remembers of the documents files it last wrote.
struct DocsFileMemory {
  struct Range {
    uint64_t offset = 0;  // of the document's '{' in its file
    uint32_t length = 0;  // 0: not in any remembered file
    uint32_t file = 0;    // segment number (0 for docs.json)
  };
  bool valid = false;
  uint32_t files = 0;                  // 1 for docs.json, else segment_num
  uint64_t generation = 0;             // of the document store's slot numbering
  uint64_t stamp = 0;                  // the store's change stamp when written
  std::vector<FileIdentity> identity;  // per file
  std::vector<Range> slots;            // per slot
};

// Writes the documents files of the collection's layout (segment_num < 2:
// docs.json; otherwise docs-0.json .. docs-{n-1}.json) under their
// temporary names, each fsynced, and adds to `commit` the names they
// replace and the existing files of the other layout, to be removed. With
// `memory`, unchanged files are skipped and unchanged documents copied as
// described above. `fresh` receives what to remember once the commit is
// done. Errors: "create temp file failed: {}", "write temp file failed:
// {}", "sync temp file failed: {}".
Status prepare_docs_files(const DocStore& docs, uint32_t segment_num, const std::string& dir, const DocsFileMemory* memory,
                          SnapshotCommit& commit, DocsFileMemory& fresh);

// prepare_docs_files, then the commit of these files alone; `memory` is
// updated once they are in place.
Status write_docs_files(const DocStore& docs, uint32_t segment_num, const std::string& dir,
                        DocsFileMemory* memory);

}  // namespace tesk::engine
