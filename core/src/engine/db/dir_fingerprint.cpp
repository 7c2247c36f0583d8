/*
 * Captures what a collection directory holds so a later capture can be compared with it: the
 * manifest's raw text, the size of the active log segment that manifest names, and the name, size
 * and modification time of the other regular files. Log segments, the lock file, the manifest and
 * ".tmp" files are kept out of the file list. The writer updates the active segment size itself
 * after each append, so its own log writes do not count as changes.
 */
#include "tesk/engine/db/dir_fingerprint.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "tesk/engine/db/lock_file.h"
#include "tesk/engine/storage/file_io.h"
#include "tesk/engine/storage/manifest.h"
#include "tesk/engine/storage/wal.h"

namespace tesk::engine {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

DirFingerprint fingerprint_directory(const std::string& dir) {
  DirFingerprint fp;
  std::string text;
  int err = 0;
  // A missing or unreadable manifest leaves the field empty.
  if (read_file(join_path(dir, kManifestFile), text, err)) fp.manifest = std::move(text);
  // The segment size is only recorded when the manifest parses, since the manifest names the
  // active segment.
  if (auto m = read_manifest(dir); m.ok()) {
    struct stat st;
    std::string seg = join_path(dir, wal_file_name(m->manifest.wal_active_seq));
    if (::stat(seg.c_str(), &st) == 0) fp.active_segment_size = static_cast<uint64_t>(st.st_size);
  }
  DIR* d = ::opendir(dir.c_str());
  // An unopenable directory still returns whatever was gathered above.
  if (!d) return fp;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == ".." || name == kLockFile || name == kManifestFile ||
        ends_with(name, ".tmp") || parse_wal_file_name(name)) {
      continue;
    }
    struct stat st;
    // Entries that vanish between readdir and stat, and anything that is not a regular file, are
    // left out.
    if (::stat(join_path(dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    fp.files.push_back({std::string(name), static_cast<uint64_t>(st.st_size),
                        static_cast<int64_t>(st.st_mtim.tv_sec),
                        static_cast<int64_t>(st.st_mtim.tv_nsec)});
  }
  ::closedir(d);
  // Sorting by name makes two captures of an unchanged directory compare equal whatever order
  // readdir returned.
  std::sort(fp.files.begin(), fp.files.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return fp;
}

}  // namespace tesk::engine
