// The write-ahead log of a collection directory.
//
// Every document change is appended as one record line (see wal_record.h) to
// the active segment "wal-{seq:020}.jsonl" and synced before it is applied in
// memory. A checkpoint writes the snapshot files, rolls the manifest to the
// next segment and deletes the folded ones; on load the segments after the
// checkpoint are replayed onto the snapshot.
//
// Torn tails. Each record goes to the file in a single write() together with
// its line feed, so after a crash only the last line of the active segment
// can be incomplete. Replay reads segments as bytes split on '\n' (a cut
// inside a multi-byte character must not fail the whole segment) and, in the
// active segment only, skips a last line that does not parse when it is
// visibly torn: it lacks its line feed, or it begins with '{' but does not
// end with '}'. Damage anywhere else fails the load. A writable open then
// cuts the segment back to the end of the last applied record (Wal::open),
// so the fragment can never become a middle line once more records follow;
// a failed append likewise truncates the segment back to its size before
// the append.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tesk/engine/collection.h"
#include "tesk/engine/storage/docs_files.h"
#include "tesk/engine/storage/manifest.h"
#include "tesk/engine/storage/wal_record.h"
#include "tesk/error.h"

namespace tesk::engine {

// "wal-" + seq as 20 zero-padded decimal digits + ".jsonl".
std::string wal_file_name(uint64_t seq);

// The sequence number of a segment file name: the text between "wal-" and
// ".jsonl" read as an unsigned decimal with at most one leading '+'. Names
// that are not valid UTF-8, whose middle is empty or a lone sign, holds other
// characters or overflows 64 bits are not segments.
std::optional<uint64_t> parse_wal_file_name(std::string_view name);

// Sequence numbers of the segment files in a directory, ascending, each once. A missing
// directory has none; other failures: "read_dir failed: {}".
Result<std::vector<uint64_t>> list_wal_segments(const std::string& dir);

// A run of segment numbers [first, last] that the manifest or the other
// segments imply but that is not in the directory.
struct MissingSegments {
  uint64_t first = 0;
  uint64_t last = 0;
  bool operator==(const MissingSegments&) const = default;
};

// The segments a load should find but does not. Every checkpoint creates
// the next active segment (empty) before its manifest names it, so the
// active segment exists whenever the manifest names one after its
// checkpoint; and segments after the checkpoint are numbered without gaps,
// so every number between the lowest one present and the active one must be
// there too. Records logged in a missing segment are gone: a load says so
// (load_warnings) rather than quietly answering without them.
std::vector<MissingSegments> missing_wal_segments(const Manifest& m,
                                                  const std::vector<uint64_t>& present);

// The warning for missing segments, naming them and the directory.
std::string missing_segments_warning(const std::string& dir,
                                     const std::vector<MissingSegments>& missing);

// Appends one record to the active segment named by the manifest on disk and
// syncs it (fsync when full_sync, fdatasync otherwise); returns the bytes
// written, line feed included. The directory is never created: a collection
// whose directory is gone fails with "open wal segment failed: {}". A
// manifest that was never rolled (active 0) is first moved to segment 1, so
// that the record lands in a segment replay reads. Handles keep a Wal
// instead, which caches the manifest and the open segment.
Result<uint64_t> append_wal_record(const std::string& dir, const WalRecordView& record,
                                   bool full_sync);

namespace detail {
// The manifest a writer appends under. Replay reads the segments after
// wal_checkpoint_seq up to wal_active_seq, so a manifest that was never
// rolled (active 0) or claims the active segment as folded would make every
// appended record invisible to the next load: move it to the first segment
// replay reads (active >= 1, checkpoint = active - 1).
Manifest appendable(Manifest m);

// Opens (creating if needed) a segment for appending and reports its size.
// A newly created segment's directory entry is synced before any record is
// acknowledged in it. Errors: "open wal segment failed: {}", "fsync wal
// segment failed: {}".
Result<int> open_segment_for_append(const std::string& dir, uint64_t seq, uint64_t& size);

// Writes one serialised record (line feed included), given as consecutive
// parts, to an O_APPEND segment in one write call, and syncs it. On failure
// the segment is cut back to size_before; cut_back_failed reports that even
// that failed. `before_sync`, when given, runs once the bytes are written
// and their write-out has started, before the sync waits for it (work that
// hides behind the transfer); it runs whether the sync then succeeds or not,
// and must not throw.
Status append_record_bytes(int fd, uint64_t size_before, std::span<const std::string_view> parts,
                           bool full_sync, bool& cut_back_failed,
                           const std::function<void()>* before_sync = nullptr);

// Creates segment `seq` empty (truncating a stray file of that name, which
// no manifest names yet). A checkpoint does this before its commit, so that
// the segment a manifest names as active always exists and its absence
// later means it was lost. Its directory entry is made durable by the
// commit's directory fsync. Error: "open wal segment failed: {}".
Status create_empty_segment(const std::string& dir, uint64_t seq);
}  // namespace detail

// What replay found at the end of the active segment. A writable open hands
// this to Wal::open, which makes the file match what was applied.
struct WalTail {
  uint64_t seq = 0;            // the segment described (the active one)
  bool exists = false;         // the file was there at load (replayed or not)
  uint64_t size = 0;           // its size then
  uint64_t valid_len = 0;      // bytes to keep: through the last applied record
  bool needs_newline = false;  // the last applied record lacks its line feed
  bool torn = false;           // a torn final fragment was skipped
};

// Replays the segments after wal_checkpoint_seq up to wal_active_seq onto the
// collection with apply_wal_record, in ascending order. Only segments that
// exist are visited (the directory is listed), so a manifest whose numbers
// are far apart costs nothing. Changes nothing on disk. Errors: "open
// wal segment failed: {}", "read wal segment failed: {}", "parse wal record
// failed: {}" (records before the bad line stay applied).
Result<WalTail> replay_wal_segments(Collection& c, const std::string& dir, const Manifest& m);

// Deletes every segment whose number is <= wal_checkpoint_seq. Errors:
// "read_dir failed: {}", "read_dir entry failed: {}", "remove old wal segment
// failed: {}" (segments deleted before the failure stay deleted).
Status prune_wal_segments(const std::string& dir, const Manifest& m);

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
