// A cheap summary of a collection directory's durable content, used to tell
// whether another process wrote it while this one held no lock on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesk::engine {

struct DirFingerprint {
  struct FileStamp {
    std::string name;
    uint64_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
    bool operator==(const FileStamp&) const = default;
  };
  // manifest.json's bytes (nullopt when missing). Every checkpoint rewrites
  // it, so a checkpoint by another process shows here even when the
  // sequence numbers happen to match.
  std::optional<std::string> manifest;
  // Size of the active segment named by the manifest (nullopt when absent):
  // appends without a checkpoint show only here.
  std::optional<uint64_t> active_segment_size;
  // Snapshot files (every regular file but the lock, the log segments,
  // the manifest and temporary files), by name.
  std::vector<FileStamp> files;

  bool operator==(const DirFingerprint&) const = default;
};

// Reads the fingerprint of a directory; unreadable parts count as absent.
DirFingerprint fingerprint_directory(const std::string& dir);

}  // namespace tesk::engine
