// The manifest: which log segment appends go to and which segments a
// checkpoint has already folded into the snapshot files.
//
// manifest.json holds four unsigned integers in this key order (pretty
// layout, all required when read):
//   wal_active_seq              segment that appends go to
//   wal_checkpoint_seq          segments up to this one are in the snapshot
//   wal_ops_since_checkpoint    written as 0 at every roll
//   wal_bytes_since_checkpoint  written as 0 at every roll
// After every roll wal_checkpoint_seq == wal_active_seq - 1, so the changes
// not yet in the snapshot are exactly those of the active segment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tesk/engine/storage/snapshot_commit.h"
#include "tesk/error.h"

namespace tesk::engine {

struct Manifest {
  uint64_t wal_active_seq = 0;
  uint64_t wal_checkpoint_seq = 0;
  uint64_t wal_ops_since_checkpoint = 0;
  uint64_t wal_bytes_since_checkpoint = 0;
  bool operator==(const Manifest&) const = default;

  // The manifest after a checkpoint: the active segment is folded in and
  // appends move on to the next one.
  Manifest rolled() const { return {wal_active_seq + 1, wal_active_seq, 0, 0}; }
};

inline constexpr const char* kManifestFile = "manifest.json";

std::string manifest_to_json(const Manifest& m);  // pretty layout
// InvalidArgument with the reader's message on failure.
Result<Manifest> manifest_from_json(std::string_view text);

// Reads the manifest of a directory without writing anything (read-only
// opens and statistics use this). Only "file does not exist" counts as
// missing; any other failure is "read manifest failed: {}". A missing
// manifest is derived in memory: when log segments are present, from the
// highest one (active = highest, checkpoint = active - 1, since only the
// active segment can hold changes a snapshot lacks); otherwise all zeros.
// While a snapshot commit is pending the manifest it names is read
// (snapshot_commit.h).
struct ManifestRead {
  Manifest manifest;
  bool on_disk = false;
};
Result<ManifestRead> read_manifest(const std::string& dir);
Result<ManifestRead> read_manifest(const std::string& dir, const SnapshotView& view);

// read_manifest, then save it when it was missing. Writers only.
Result<Manifest> load_or_init_manifest(const std::string& dir);

// Pretty JSON through atomic_write ("manifest.tmp", file and directory
// synced). Writers must serialise manifest writes and checkpoints per
// collection directory (Wal does this with its checkpoint mutex).
Status save_manifest(const std::string& dir, const Manifest& m);

// The manifest written under its temporary name and added to a snapshot's
// commit, so that it changes together with the snapshot files.
Status prepare_manifest(const std::string& dir, const Manifest& m, SnapshotCommit& commit);

}  // namespace tesk::engine
