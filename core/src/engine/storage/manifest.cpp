/*
 * Stores the Manifest's four WAL counters as JSON and reads them back strictly: all four keys must
 * be present with unsigned values, and unknown keys are skipped. Reads go through a SnapshotView,
 * so a manifest replaced by a pending snapshot commit is read from its temporary file. A missing
 * manifest is rebuilt from the WAL segments on disk. Saves use atomic_write, or, inside a snapshot
 * commit, a temporary file listed in the commit's replace names.
 */
#include <sys/stat.h>

#include <cerrno>

#include "tesk/engine/storage/file_io.h"
#include "tesk/engine/storage/manifest.h"
#include "tesk/engine/storage/wal.h"
#include "tesk/model_json.h"

namespace tesk::engine {

std::string manifest_to_json(const Manifest& m) {
  std::string out;
  JsonWriter w(out, true);
  w.begin_object();
  w.key("wal_active_seq");
  w.u64(m.wal_active_seq);
  w.key("wal_checkpoint_seq");
  w.u64(m.wal_checkpoint_seq);
  w.key("wal_ops_since_checkpoint");
  w.u64(m.wal_ops_since_checkpoint);
  w.key("wal_bytes_since_checkpoint");
  w.u64(m.wal_bytes_since_checkpoint);
  w.end_object();
  return out;
}

namespace {

uint64_t read_u64(JsonReader& r) {
  Json v = r.parse_value();
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // A negative integer gets an "invalid value" message, and any other non-u64 value, such as a
  // float or a string, gets an "invalid type" one.
  if (v.is_number_integer()) {
    throw JsonError{"invalid value: " + JsonReader::describe(v) + ", expected u64"};
  }
  throw JsonError{"invalid type: " + JsonReader::describe(v) + ", expected u64"};
}

Manifest read_manifest_record(JsonReader& r) {
  if (r.peek() != '{') {
    // The value is parsed only so the error can describe it.
    throw JsonError{"invalid type: " + JsonReader::describe(r.parse_value()) +
                    ", expected struct Manifest"};
  }
  Manifest m;
  FieldTracker t({"wal_active_seq", "wal_checkpoint_seq", "wal_ops_since_checkpoint",
                  "wal_bytes_since_checkpoint"});
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    switch (t.see(key)) {
      case 0: m.wal_active_seq = read_u64(r); break;
      case 1: m.wal_checkpoint_seq = read_u64(r); break;
      case 2: m.wal_ops_since_checkpoint = read_u64(r); break;
      case 3: m.wal_bytes_since_checkpoint = read_u64(r); break;
      default: r.skip_value();
    }
  }
  t.require({0, 1, 2, 3});
  return m;
}

}  // namespace

Result<Manifest> manifest_from_json(std::string_view text) {
  return read_whole<Manifest>(text, [](JsonReader& r) { return read_manifest_record(r); });
}

Result<ManifestRead> read_manifest(const std::string& dir) {
  auto view = SnapshotView::open(dir);
  if (!view.ok()) return std::move(view).error();
  return read_manifest(dir, *view);
}

Result<ManifestRead> read_manifest(const std::string& dir, const SnapshotView& view) {
  std::string path = view.path(kManifestFile);
  std::string text;
  int err = 0;
  if (!read_file(path, text, err)) {
    if (err != ENOENT) return os_error("read manifest", err);
    // Missing. Segments left behind still hold acknowledged changes: start
    // from the highest so that replay and later appends do not skip them.
    auto segs = list_wal_segments(dir);
    if (!segs.ok()) return std::move(segs).error();
    ManifestRead out;
    if (!segs->empty()) {
      // Example: segments 3, 4 and 7 give active 7 and checkpoint 6. The hi == 0 check keeps
      // segment 0 from wrapping the checkpoint below zero.
      uint64_t hi = segs->back();
      out.manifest.wal_active_seq = hi;
      out.manifest.wal_checkpoint_seq = hi == 0 ? 0 : hi - 1;
    }
    return out;
  }
  auto m = manifest_from_json(text);
  if (!m.ok()) return Error::internal("parse manifest failed: " + m.error().message);
  return ManifestRead{*m, true};
}

Result<Manifest> load_or_init_manifest(const std::string& dir) {
  auto r = read_manifest(dir);
  if (!r.ok()) return std::move(r).error();
  // A manifest built from segments is written at once, so later loads find it on disk.
  if (!r->on_disk) TESK_RETURN_IF_ERROR(save_manifest(dir, r->manifest));
  return r->manifest;
}

Status save_manifest(const std::string& dir, const Manifest& m) {
  return atomic_write(join_path(dir, kManifestFile), manifest_to_json(m));
}

Status prepare_manifest(const std::string& dir, const Manifest& m, SnapshotCommit& commit) {
  TESK_RETURN_IF_ERROR(write_temp_file(join_path(dir, kManifestFile), manifest_to_json(m)));
  // Listing the manifest in replace makes the commit's rename put the temporary file in place.
  commit.replace.push_back(kManifestFile);
  return Status::OK();
}

}  // namespace tesk::engine
