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

// Replays the segments after wal_checkpoint_seq up to wal_active_seq: each
// record, in ascending order, is handed to `apply`. Only segments that
// exist are visited (the directory is listed), so a manifest whose numbers
// are far apart costs nothing. Changes nothing on disk. Errors: "open
// wal segment failed: {}", "read wal segment failed: {}", "parse wal record
// failed: {}" (records before the bad line stay applied).
using WalApply = std::function<void(WalRecord)>;
Result<WalTail> replay_wal_segments(const WalApply& apply, const std::string& dir,
                                    const Manifest& m);

// Deletes every segment whose number is <= wal_checkpoint_seq. Errors:
// "read_dir failed: {}", "read_dir entry failed: {}", "remove old wal segment
// failed: {}" (segments deleted before the failure stay deleted).
Status prune_wal_segments(const std::string& dir, const Manifest& m);

}  // namespace tesk::engine
