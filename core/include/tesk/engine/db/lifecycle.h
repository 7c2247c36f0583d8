// Creating, opening and destroying collection directories.
#pragma once

#include <string>

#include "tesk/engine/db/handle.h"
#include "tesk/error.h"
#include "tesk/model.h"

namespace tesk::engine {

// Takes the process lock exclusively (whatever option.read_only says). A
// directory holding schema.json and docs.json (or docs-0.json) is loaded and
// `schema` ignored; otherwise a new collection with a copy of the schema's
// name, fields and vectors is created and its first snapshot written. The
// option's three values go into the state, which replaces any registered
// one. The handle refuses writes when option.read_only is set.
Result<CollectionHandle> create_and_open(const std::string& path, const CollectionSchema& schema,
                                         const CollectionOption& option,
                                         const DurabilitySettings& settings);

// Takes the process lock (shared for a read-only option, else exclusive)
// and reuses the registered state of the path, unless `reload` is set, no
// state is registered, a writer finds only a read-only load, or the lock was
// taken afresh and the directory changed since this process last loaded or
// wrote it; then the directory is loaded (NotFound "read schema.json failed:
// ..." when there is none) and registered. segment_num 0 and the option's
// enable_mmap go into the state; a writable open clears its read_only.
Result<CollectionHandle> open(const std::string& path, const CollectionOption& option, bool reload,
                              const DurabilitySettings& settings);

// Destroys the collection at `path`: takes its process lock exclusively
// (without waiting; a handle of this process holding it exclusively is
// enough, see lock_for_destroy), forgets the path's registered state
// (marking it stale) and lock, then deletes the files and folders the
// collection writes (collection_files.h) and the directory once it is
// empty; anything else in it stays and the call succeeds. A missing path
// succeeds; a directory holding neither schema.json nor tesk.lock is not a
// collection and is left alone. Errors (Internal): "failed to destroy
// collection: in use by another process: {quoted path}", "failed to destroy
// collection: not a collection directory: {quoted path}", "failed to
// destroy collection: {os error}".
Status destroy(const std::string& path);

// destroy of a handle's path; a read-only handle fails with InvalidArgument
// "collection is read-only".
Status destroy(const CollectionHandle& handle);

}  // namespace tesk::engine
