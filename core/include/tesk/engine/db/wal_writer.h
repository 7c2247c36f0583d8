// The writer of a collection directory's log: appends records, and takes
// checkpoints that write the snapshot files, roll the manifest and prune the
// folded segments (see storage/wal.h for the log itself).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tesk/engine/collection.h"
#include "tesk/engine/storage/docs_files.h"
#include "tesk/engine/storage/manifest.h"
#include "tesk/engine/storage/wal.h"
#include "tesk/engine/storage/wal_record.h"
#include "tesk/error.h"

namespace tesk::engine {

// The durable side of one writable collection state: the cached manifest,
// the open active segment and the snapshot writer's memory of what it last
// wrote. One Wal per state, shared by every writable handle of that state.
//
// Contract:
//  - append() needs exclusive access to the state (the writer lock): it is
//    called only between other append() and checkpoint() calls, never
//    beside them.
//  - checkpoint() needs at least shared access (reader or writer lock); the
//    Wal serialises concurrent checkpoints itself with its checkpoint mutex,
//    which also guards every manifest write, so two flushes under the
//    reader lock cannot interleave their temporary files.
//  - manifest() may be called under shared access at any time.
//  - Once a Wal exists, every snapshot of its directory goes through it:
//    it skips rewriting schema/index files whose bytes it last wrote
//    itself, which is only sound when no one else writes them.
//
// Typical use by a collection handle:
//   new collection:   wal = Wal::create(collection, dir)
//   writable open:    loaded = load_from_path(dir);
//                     wal = Wal::open(dir, loaded.manifest,
//                                     loaded.manifest_on_disk, loaded.tail)
//   read-only open:   loaded = load_from_path(dir); keep loaded.manifest
//                     (no Wal: readers never write the directory)
//   write:            n = wal->append({op, docs, ids}, mode == "always");
//                     on success apply the change, then count n bytes
//                     (or apply it as `before_sync`, and undo it on failure)
//   checkpoint:       wal->checkpoint(collection)
//   statistics:       wal->manifest() (or read_manifest(dir) for readers)
class Wal {
 public:
  // Writable open after load_from_path: takes the manifest and the tail
  // replay reported. A manifest that was missing on disk is saved; one that
  // was never rolled moves to segment 1. The active segment is cut back to
  // the last applied record (and fsynced), or given its missing line feed.
  // If the manifest or the active segment changed since the load (another
  // writer came in between), the open fails rather than cut away records
  // the loaded state does not hold: "open wal segment failed: {path}
  // changed since the collection was loaded".
  static Result<std::unique_ptr<Wal>> open(std::string dir, const Manifest& manifest,
                                           bool manifest_on_disk, const WalTail& tail);
  // First snapshot of a new collection (init_storage through the Wal):
  // creates the directory, writes the snapshot, rolls and prunes.
  static Result<std::unique_ptr<Wal>> create(const Collection& c, std::string dir);

  ~Wal();
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;

  const std::string& dir() const { return dir_; }
  Manifest manifest() const;
  // Size of the active segment after the last append through this Wal (0
  // before the first append after a checkpoint). Same access rule as
  // append().
  uint64_t active_segment_size() const { return size_; }

  // Appends and syncs one record; returns the bytes written (line feed
  // included). On failure nothing of the record stays in the segment; if
  // the segment cannot be cut back, the Wal refuses appends until reopened.
  // `before_sync` is as for detail::append_record_bytes: it runs only if
  // the record's bytes were written, and may move from the record's
  // documents (they are serialised by then).
  Result<uint64_t> append(const WalRecordView& record, bool full_sync,
                          const std::function<void()>* before_sync = nullptr);

  // Snapshot, manifest roll and prune, the snapshot files and the manifest
  // replaced as one commit (snapshot_commit.h). The directory is never
  // created: a checkpoint of a removed collection fails. `committed`, when
  // given, tells whether the commit point was passed:
  //  - an error before it changed nothing on disk that a load reads; the
  //    cached manifest still matches the directory and the next checkpoint
  //    starts over;
  //  - after it the new snapshot stands even if an error is returned (a
  //    failed rename, removal or fsync of the clean-up, or the pruning):
  //    appends go to the new segment, and the next checkpoint (or open)
  //    completes the clean-up first.
  // The commit is durable (directory fsync) before the folded segments are
  // deleted: otherwise a crash could bring back the old manifest after its
  // segment was gone, losing acknowledged records.
  Status checkpoint(const Collection& c, bool* committed = nullptr);

  // Memory of the bytes last written to the small snapshot files, so an
  // unchanged schema or index file is not rewritten (files larger than
  // kMaxRemembered are always rewritten), and of the documents files, which
  // are written incrementally.
  struct SnapshotMemory {
    std::optional<std::string> schema;
    std::optional<std::string> inverted;
    std::optional<std::string> fts;
    DocsFileMemory docs;
  };
  static constexpr size_t kMaxRemembered = 4u << 20;

 private:
  Wal(std::string dir, Manifest m) : dir_(std::move(dir)), manifest_(m) {}
  Status open_segment();
  void close_segment();
  Status checkpoint_locked(const Collection& c, bool& committed);

  std::string dir_;
  Manifest manifest_;
  int fd_ = -1;          // active segment, opened on the first append
  uint64_t size_ = 0;    // its size: where a failed append is cut back to
  bool broken_ = false;  // a failed append could not be cut back
  // A commit record may be left over (the clean-up of a commit failed, or
  // the directory was not checked yet): finish it before the next snapshot.
  bool commit_unfinished_ = true;
  WalRecordText text_;  // the record being appended; buffers reused across appends
  SnapshotMemory memory_;
  mutable std::mutex checkpoint_mu_;
};

}  // namespace tesk::engine
