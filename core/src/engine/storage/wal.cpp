// Log segments: names, appending, replay and pruning.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "tesk/progress.h"
#include "tesk/engine/storage/file_io.h"
#include "tesk/engine/storage/file_system.h"
#include "tesk/engine/storage/wal.h"
#include "tesk/engine/storage/snapshot_commit.h"
#include "tesk/unicode.h"

namespace tesk::engine {

std::string wal_file_name(uint64_t seq) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "wal-%020llu.jsonl", static_cast<unsigned long long>(seq));
  return buf;
}

std::optional<uint64_t> parse_wal_file_name(std::string_view name) {
  // Prefix and suffix are ASCII and the middle must be ASCII digits, so a
  // name that is not valid UTF-8 can never pass.
  constexpr std::string_view kPrefix = "wal-", kSuffix = ".jsonl";
  if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  if (name.size() < kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  name.remove_suffix(kSuffix.size());
  if (!name.empty() && name[0] == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : name) {
    if (ch < '0' || ch > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(ch - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {

// Calls f(name) for every directory entry except "." and "..".
template <typename F>
Status for_each_entry(const std::string& dir, F&& f, bool missing_is_empty) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) {
    if (missing_is_empty && errno == ENOENT) return Status::OK();
    return os_error("read_dir", errno);
  }
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return os_error("read_dir entry", err);
      return Status::OK();
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    Status st = f(name);
    if (!st.ok()) {
      ::closedir(d);
      return st;
    }
  }
}

}  // namespace

Result<std::vector<uint64_t>> list_wal_segments(const std::string& dir) {
  std::vector<uint64_t> out;
  Status st = for_each_entry(
      dir,
      [&](std::string_view name) {
        if (auto s = parse_wal_file_name(name)) out.push_back(*s);
        return Status::OK();
      },
      /*missing_is_empty=*/true);
  if (!st.ok()) return std::move(st).error();
  std::sort(out.begin(), out.end());
  // "wal-1.jsonl" and "wal-00000000000000000001.jsonl" name one number.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<MissingSegments> missing_wal_segments(const Manifest& m,
                                                  const std::vector<uint64_t>& present) {
  std::vector<MissingSegments> out;
  if (m.wal_active_seq == 0 || m.wal_checkpoint_seq >= m.wal_active_seq) return out;
  // The implied run: from the lowest segment present after the checkpoint
  // (or the active one alone) up to the active one.
  std::vector<uint64_t> in_range;
  for (uint64_t s : present) {
    if (s > m.wal_checkpoint_seq && s <= m.wal_active_seq) in_range.push_back(s);
  }
  std::sort(in_range.begin(), in_range.end());
  in_range.erase(std::unique(in_range.begin(), in_range.end()), in_range.end());
  uint64_t next = in_range.empty() ? m.wal_active_seq : in_range.front();
  for (uint64_t s : in_range) {
    if (s > next) out.push_back({next, s - 1});
    next = s + 1;
  }
  if (in_range.empty() || in_range.back() != m.wal_active_seq) {
    out.push_back({next, m.wal_active_seq});
  }
  return out;
}

std::string missing_segments_warning(const std::string& dir,
                                     const std::vector<MissingSegments>& missing) {
  std::string names;
  uint64_t count = 0;
  for (const MissingSegments& r : missing) {
    if (!names.empty()) names += ", ";
    names += wal_file_name(r.first);
    if (r.last != r.first) names += " to " + wal_file_name(r.last);
    count += r.last - r.first + 1;
  }
  std::string out = std::string(count == 1 ? "log segment " : "log segments ") + names +
                    " missing in ";
  unicode::append_debug_quoted(out, dir);
  return out + ": changes logged there after the last checkpoint are lost";
}

Status prune_wal_segments(const std::string& dir, const Manifest& m) {
  return for_each_entry(
      dir,
      [&](std::string_view name) -> Status {
        auto s = parse_wal_file_name(name);
        if (!s || *s > m.wal_checkpoint_seq) return Status::OK();
        if (sys::unlink(join_path(dir, name).c_str()) != 0) {
          return os_error("remove old wal segment", errno);
        }
        return Status::OK();
      },
      /*missing_is_empty=*/false);
}

// ---------------------------------------------------------------- appending

Manifest detail::appendable(Manifest m) {
  if (m.wal_active_seq == 0) m.wal_active_seq = 1;
  if (m.wal_checkpoint_seq >= m.wal_active_seq) m.wal_checkpoint_seq = m.wal_active_seq - 1;
  return m;
}

Result<int> detail::open_segment_for_append(const std::string& dir, uint64_t seq, uint64_t& size) {
  std::string path = join_path(dir, wal_file_name(seq));
  // O_CREAT makes the file, never the directory: a removed collection
  // directory fails here instead of coming back half-empty.
  bool created = false;
  int fd = sys::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = sys::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    created = fd >= 0;
  }
  if (fd < 0) return os_error("open wal segment", errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    sys::close(fd);
    return os_error("open wal segment", e);
  }
  if (created) {
    // fdatasync of the file does not make its name durable.
    if (int e = sync_dir(dir)) {
      sys::close(fd);
      return os_error("fsync wal segment", e);
    }
  }
  size = static_cast<uint64_t>(st.st_size);
  return fd;
}

Status detail::create_empty_segment(const std::string& dir, uint64_t seq) {
  std::string path = join_path(dir, wal_file_name(seq));
  int fd = sys::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error("open wal segment", errno);
  sys::close(fd);
  return Status::OK();
}

Status detail::append_record_bytes(int fd, uint64_t size_before,
                                   std::span<const std::string_view> parts, bool full_sync,
                                   bool& cut_back_failed,
                                   const std::function<void()>* before_sync) {
  cut_back_failed = false;
  auto cut_back = [&]() {
    // Leave nothing of a record that the caller will report as not written.
    if (sys::ftruncate(fd, static_cast<off_t>(size_before)) != 0) cut_back_failed = true;
  };
  size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  if (int e = write_all(fd, parts)) {
    cut_back();
    return os_error("append wal segment", e);
  }
  if (before_sync) {
    // The device starts writing the record out now, and the sync below only
    // waits for what is left: the work in between hides behind the
    // transfer. (Only a hint: the sync reports any write-back error.)
    (void)::sync_file_range(fd, static_cast<off_t>(size_before), static_cast<off_t>(size),
                            SYNC_FILE_RANGE_WRITE);
    (*before_sync)();
  }
  int rc = full_sync ? sys::fsync(fd) : sys::fdatasync(fd);
  if (rc != 0) {
    int e = errno;
    cut_back();
    return os_error(full_sync ? "fsync wal segment" : "fdatasync wal segment", e);
  }
  return Status::OK();
}

Result<uint64_t> append_wal_record(const std::string& dir, const WalRecordView& record,
                                   bool full_sync) {
  // The directory is never created here: a write through a collection whose
  // directory was removed must fail, not start a new half-empty collection.
  struct stat st;
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return os_error("open wal segment", errno);
  if (!S_ISDIR(st.st_mode)) return os_error("open wal segment", ENOTDIR);

  // An interrupted snapshot commit decides which manifest stands.
  TESK_RETURN_IF_ERROR(finish_snapshot_commit(dir));
  auto mr = read_manifest(dir);
  if (!mr.ok()) return std::move(mr).error();
  Manifest m = detail::appendable(mr->manifest);
  if (!mr->on_disk || !(m == mr->manifest)) TESK_RETURN_IF_ERROR(save_manifest(dir, m));

  uint64_t size = 0;
  auto fd_or = detail::open_segment_for_append(dir, m.wal_active_seq, size);
  if (!fd_or.ok()) return std::move(fd_or).error();
  int fd = *fd_or;
  WalRecordText text;
  text.assign(record);
  bool cut_back_failed = false;
  Status s = detail::append_record_bytes(fd, size, text.parts(), full_sync, cut_back_failed);
  sys::close(fd);
  if (!s.ok()) return std::move(s).error();
  return static_cast<uint64_t>(text.size());
}

// ---------------------------------------------------------------- replay

namespace {

// Length of a Unicode white-space character encoded at the start (forward)
// or end (backward) of s, or 0.
size_t ws_prefix(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (c == 0xC2 && s.size() >= 2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;                     // U+1680
    if (c == 0xE2 && at(1) == 0x80 && (at(2) <= 0x8A && at(2) >= 0x80)) return 3;  // U+2000..200A
    if (c == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) return 3;
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

size_t ws_suffix(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s.back());
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (size_t n : {2u, 3u}) {
    if (s.size() >= n && ws_prefix(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trim_ws(std::string_view s) {
  while (size_t n = ws_prefix(s)) s.remove_prefix(n);
  while (size_t n = ws_suffix(s)) s.remove_suffix(n);
  return s;
}

struct Line {
  std::string_view text;  // trimmed, not empty
  size_t end;             // offset of its '\n', or the file size
  bool terminated;
};

}  // namespace

Result<WalTail> replay_wal_segments(const WalApply& apply, const std::string& dir,
                                    const Manifest& m) {
  WalTail tail;
  tail.seq = m.wal_active_seq;
  {
    // What the active segment looks like now, replayed or not: a writable
    // open checks that nobody changed it in between.
    struct stat st;
    std::string path = join_path(dir, wal_file_name(m.wal_active_seq));
    if (::stat(path.c_str(), &st) == 0) {
      tail.exists = true;
      tail.size = static_cast<uint64_t>(st.st_size);
      tail.valid_len = tail.size;
    }
  }
  if (m.wal_checkpoint_seq >= m.wal_active_seq) return tail;
  // Only the segments present: counting from the checkpoint up to the
  // active number would visit every missing number in between, which a
  // manifest like {active 2^63, checkpoint 0} turns into an endless loop.
  auto present = list_wal_segments(dir);
  if (!present.ok()) return std::move(present).error();
  std::string data;
  std::vector<Line> lines;
  for (uint64_t s : *present) {
    if (s <= m.wal_checkpoint_seq || s > m.wal_active_seq) continue;
    const bool active = s == m.wal_active_seq;
    std::string path = join_path(dir, wal_file_name(s));
    int fd = sys::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Removed since the listing: as if it had not been there.
      if (errno == ENOENT) continue;
      return os_error("open wal segment", errno);
    }
    int err = 0;
    bool ok = read_fd(fd, data, err);
    sys::close(fd);
    if (!ok) return os_error("read wal segment", err);

    lines.clear();
    for (size_t pos = 0; pos < data.size();) {
      size_t nl = data.find('\n', pos);
      bool terminated = nl != std::string::npos;
      size_t end = terminated ? nl : data.size();
      std::string_view t = trim_ws(std::string_view(data).substr(pos, end - pos));
      if (!t.empty()) lines.push_back({t, end, terminated});
      pos = terminated ? nl + 1 : data.size();
    }

    uint64_t valid_len = 0;
    bool needs_newline = false;
    bool torn = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      const Line& line = lines[i];
      auto rec = wal_record_from_json(line.text);
      if (!rec.ok()) {
        bool last = i + 1 == lines.size();
        bool looks_torn = !line.terminated || (line.text.front() == '{' && line.text.back() != '}');
        if (active && last && looks_torn) {
          torn = true;
          break;
        }
        return Error::internal("parse wal record failed: " + rec.error().message);
      }
      apply(std::move(*rec));
      report_progress(i + 1, lines.size());
      valid_len = line.terminated ? line.end + 1 : line.end;
      needs_newline = !line.terminated;
    }
    if (active) {
      tail.exists = true;
      tail.size = data.size();
      tail.torn = torn;
      tail.valid_len = torn ? valid_len : data.size();
      tail.needs_newline = needs_newline && !torn && valid_len == data.size();
      break;
    }
  }
  return tail;
}

}  // namespace tesk::engine
