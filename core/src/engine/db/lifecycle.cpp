#include "tesk/engine/db/lifecycle.h"

#include <cerrno>
#include <filesystem>

#include "tesk/engine/db/collection_files.h"
#include "tesk/engine/db/messages.h"
#include "tesk/engine/db/registry.h"
#include "tesk/engine/storage/file_io.h"
#include "tesk/engine/db/snapshot.h"

namespace tesk::engine {

namespace fs = std::filesystem;

namespace {

// The system calls read a path up to its first NUL byte: "c\0x" would act
// on the directory "c" (create it, lock it, or remove it).
Status check_path(const std::string& path) {
  if (path.find('\0') == std::string::npos) return Status::OK();
  return Error::invalid_argument("invalid collection path: contains a NUL byte: " +
                                 debug_quote(path));
}

}  // namespace

Result<CollectionHandle> create_and_open(const std::string& path, const CollectionSchema& schema,
                                         const CollectionOption& option,
                                         const DurabilitySettings& settings) {
  TESK_RETURN_IF_ERROR(check_path(path));
  auto lock = acquire_process_lock(path, true);
  if (!lock.ok()) return std::move(lock).error();

  // A snapshot commit that a crash interrupted decides whether a collection
  // exists here.
  if (path_exists(path)) TESK_RETURN_IF_ERROR(finish_snapshot_commit(path));
  std::shared_ptr<Database> db;
  if (path_exists(join_path(path, kSchemaFile)) &&
      (path_exists(join_path(path, kDocsFile)) ||
       path_exists(join_path(path, docs_segment_file_name(0))))) {
    auto loaded = Database::load(path, false);
    if (!loaded.ok()) return std::move(loaded).error();
    db = std::move(*loaded);
    db->modify_unlogged([&](Collection& c) { c.option = option; });
  } else {
    Collection c(CollectionSchema{schema.name, schema.fields, schema.vectors});
    // The first snapshot already uses the requested layout.
    c.option = option;
    auto created = Database::create(path, std::move(c));
    if (!created.ok()) return std::move(created).error();
    db = std::move(*created);
  }
  registry_insert(path, db);
  return CollectionHandle(path, settings, option.read_only, std::move(db), std::move(lock->file));
}

Result<CollectionHandle> open(const std::string& path, const CollectionOption& option, bool reload,
                              const DurabilitySettings& settings) {
  TESK_RETURN_IF_ERROR(check_path(path));
  auto lock = acquire_process_lock(path, !option.read_only);
  if (!lock.ok()) return std::move(lock).error();

  std::shared_ptr<Database> db = reload ? nullptr : registry_lookup(path);
  // A state loaded for readers has no log writer; a writer reloads it.
  if (db && !option.read_only && !db->writable()) db = nullptr;
  // While no handle of this process held the lock, another process may have
  // written the directory: a state that missed those writes would answer
  // from old data and, worse, its next checkpoint would overwrite them.
  if (db && lock->fresh && db->changed_on_disk()) db = nullptr;
  if (db) {
    db->modify_unlogged([&](Collection& c) {
      // The shared read_only flag is only ever cleared here: a reader sharing
      // a writer's state must not stop the writer's changes from being
      // applied. Read-only handles refuse writes themselves.
      c.option.segment_num = 0;
      c.option.enable_mmap = option.enable_mmap;
      if (!option.read_only) c.option.read_only = false;
    });
  } else {
    auto loaded = Database::load(path, option.read_only);
    if (!loaded.ok()) return std::move(loaded).error();
    db = std::move(*loaded);
    db->modify_unlogged([&](Collection& c) {
      c.option.segment_num = 0;
      c.option.enable_mmap = option.enable_mmap;
    });
    registry_insert(path, db);
  }
  return CollectionHandle(path, settings, option.read_only, std::move(db), std::move(lock->file));
}

Status destroy(const std::string& path) {
  TESK_RETURN_IF_ERROR(check_path(path));
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  if (!fs::exists(st)) {
    registry_remove(path);
    forget_process_lock(path);
    return Status::OK();
  }
  // Only a directory is a collection: anything else is refused, not deleted.
  if (!fs::is_directory(st)) {
    return Error::internal("failed to destroy collection: " + os_error_text(ENOTDIR));
  }
  if (!path_exists(join_path(path, kSchemaFile)) && !path_exists(join_path(path, kLockFile))) {
    // A folder of something else: nothing in it was written by a collection.
    return Error::internal("failed to destroy collection: not a collection directory: " +
                           debug_quote(path));
  }
  // A collection another process has open is not deleted under it: the
  // lock is held (exclusively) until the files are gone.
  auto lock = lock_for_destroy(path);
  if (!lock.ok()) return std::move(lock).error();
  registry_remove(path);
  forget_process_lock(path);
  // Only what the collection wrote goes; the user's own files (a collection
  // created in a folder that already held them) and the folder with them stay.
  return remove_collection_files(path);
}

Status destroy(const CollectionHandle& handle) {
  if (handle.read_only()) return Error::invalid_argument(kReadOnlyMessage);
  return destroy(handle.path());
}

}  // namespace tesk::engine
