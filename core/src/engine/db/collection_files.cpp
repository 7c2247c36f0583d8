#include "tesk/engine/db/collection_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "tesk/engine/db/lock_file.h"
#include "tesk/engine/db/snapshot.h"
#include "tesk/engine/storage/manifest.h"
#include "tesk/engine/storage/file_io.h"
#include "tesk/engine/storage/file_system.h"
#include "tesk/engine/storage/snapshot_commit.h"
#include "tesk/engine/storage/wal.h"

namespace tesk::engine {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Names of a directory's entries (without "." and ".."), or the errno.
int list_dir(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      return err;
    }
    std::string_view name(e->d_name);
    if (name != "." && name != "..") out.emplace_back(name);
  }
}

bool is_real_directory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The index/ entries a column's metadata names ("index/a.diskann" -> "a.diskann").
std::set<std::string, std::less<>> referenced_index_names(const CollectionSchema& schema) {
  std::set<std::string, std::less<>> out;
  auto note = [&](const std::optional<Json>& meta) {
    if (!meta || !meta->is_object()) return;
    auto it = meta->find("file");
    if (it == meta->end() || !it->is_string()) return;
    std::string_view file = it->get_ref<const std::string&>();
    constexpr std::string_view kPrefix = "index/";
    if (file.substr(0, kPrefix.size()) != kPrefix) return;
    file.remove_prefix(kPrefix.size());
    if (!file.empty() && file.find('/') == std::string_view::npos) out.emplace(file);
  };
  for (const FieldSchema& f : schema.fields) note(f.index_param);
  for (const VectorSchema& v : schema.vectors) note(v.index_param);
  return out;
}

}  // namespace

bool is_collection_file_name(std::string_view name) {
  if (name == kLockFile || name == kSnapshotCommitFile) return true;
  if (is_snapshot_file_name(name) || parse_wal_file_name(name)) return true;
  // The temporary file of a snapshot file or of the commit record.
  if (ends_with(name, ".tmp")) {
    std::string stem(name.substr(0, name.size() - 4));
    if (stem == "snapshot-commit") return true;
    return is_snapshot_file_name(stem + ".json");
  }
  return false;
}

bool is_index_file_name(std::string_view name) {
  for (std::string_view suffix : {std::string_view(".diskann"), std::string_view(".diskann.tmp")}) {
    if (ends_with(name, suffix) && name.size() > suffix.size()) return true;
  }
  return false;
}

std::string_view collection_file_kind(std::string_view rel) {
  size_t slash = rel.find('/');
  if (slash != std::string_view::npos) {
    std::string_view folder = rel.substr(0, slash), name = rel.substr(slash + 1);
    return folder == kIndexDir && is_index_file_name(name) ? "index file" : "other";
  }
  if (rel == kSchemaFile) return "schema";
  if (rel == kManifestFile) return "manifest";
  if (rel == kInvertedFile || rel == kFtsFile) return "index maps";
  if (rel == kLockFile) return "lock";
  if (rel == kSnapshotCommitFile) return "commit record";
  if (parse_wal_file_name(rel)) return "log segment";
  if (is_snapshot_file_name(rel)) return "documents";  // docs.json, docs-{k}.json
  if (is_collection_file_name(rel)) return "temporary";
  return "other";
}

std::vector<std::string> unreferenced_index_files(const std::string& dir,
                                                  const CollectionSchema& schema) {
  std::vector<std::string> out;
  const std::string index_dir = join_path(dir, kIndexDir);
  if (!is_real_directory(index_dir)) return out;
  std::vector<std::string> names;
  if (list_dir(index_dir, names) != 0) return out;
  auto referenced = referenced_index_names(schema);
  for (const std::string& name : names) {
    if (!is_index_file_name(name) || referenced.count(name)) continue;
    out.push_back(std::string(kIndexDir) + "/" + name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void remove_unreferenced_index_files(const std::string& dir, const CollectionSchema& schema) {
  std::vector<std::string> stray = unreferenced_index_files(dir, schema);
  if (stray.empty()) return;
  for (const std::string& rel : stray) (void)sys::unlink(join_path(dir, rel).c_str());
  // Empty now (only index files were ever in it): the folder goes too, as
  // it does when the collection is destroyed. ENOTEMPTY keeps it.
  (void)::rmdir(join_path(dir, kIndexDir).c_str());
  (void)sync_dir(dir);
}

Status remove_collection_files(const std::string& dir) {
  auto failed = [](int err) {
    return Error::internal("failed to destroy collection: " + os_error_text(err));
  };
  std::vector<std::string> names;
  if (int err = list_dir(dir, names)) return failed(err);
  std::sort(names.begin(), names.end());

  const std::string index_dir = join_path(dir, kIndexDir);
  if (is_real_directory(index_dir)) {
    std::vector<std::string> inside;
    if (int err = list_dir(index_dir, inside)) return failed(err);
    for (const std::string& name : inside) {
      if (!is_index_file_name(name)) continue;
      if (sys::unlink(join_path(index_dir, name).c_str()) != 0 && errno != ENOENT &&
          errno != EISDIR) {
        return failed(errno);
      }
    }
    // Something else in it (the user's): the folder stays.
    (void)::rmdir(index_dir.c_str());
  }
  // The lock file goes last: while it exists, another process that opens the
  // collection meanwhile contends for the lock this call holds.
  for (const std::string& name : names) {
    if (name == kLockFile || !is_collection_file_name(name)) continue;
    // A folder under one of these names is not something the collection
    // wrote (EISDIR): it stays.
    if (sys::unlink(join_path(dir, name).c_str()) != 0 && errno != ENOENT && errno != EISDIR) {
      return failed(errno);
    }
  }
  if (sys::unlink(join_path(dir, kLockFile).c_str()) != 0 && errno != ENOENT) {
    return failed(errno);
  }
  // Only an empty directory goes: anything left is not the collection's.
  if (::rmdir(dir.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT) {
    return failed(errno);
  }
  return Status::OK();
}

}  // namespace tesk::engine
