// Dictionary segmenter: prefix trie, DAG of dictionary words, maximal
// log-frequency route. The shared process-wide instance lives at the end.
#include "tesk/engine/index/segmenter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "tesk/engine/storage/file_io.h"
#include "tesk/unicode.h"

namespace tesk::engine {

namespace {

// Characters that form the runs the route cuts; everything else is a word on
// its own.
bool is_run_char(char32_t c) {
  // Code points from 0x4E00 to 0x9FD5, ASCII letters and digits, and the listed punctuation form
  // runs.
  if (c >= 0x4E00 && c <= 0x9FD5) return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '+':
    case '#':
    case '&':
    case '.':
    case '_':
    case '%':
    case '-': return true;
    default: return false;
  }
}

bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Leaves out '\n', which already separates lines before this is applied.
bool is_line_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Rejects truncated sequences, bad continuation bytes, overlong forms, surrogates and values above
// 0x10FFFF. The check i + n >= size makes sure all n continuation bytes exist.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c >> 3) == 0x1E) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

// Node ids index freq and weight; a node with freq 0 is only a prefix of longer words.
struct Segmenter::Impl {
  // Trie edges in one open-addressing table: (parent node << 21 | code
  // point) -> child node. Node 0 is the root.
  static constexpr uint64_t kEmpty = ~0ull;
  // The size stays a power of two, so slot_of can use a mask.
  std::vector<uint64_t> edge_keys = std::vector<uint64_t>(1024, kEmpty);
  std::vector<uint32_t> edge_vals = std::vector<uint32_t>(1024, 0);
  size_t edge_count = 0;
  std::vector<int64_t> freq{0};   // per node; 0 = a prefix only
  std::vector<double> weight{0};  // log(freq) - log(total), for freq > 0
  int64_t total = 0;
  double log_total = 0;
  size_t words = 0;

  // A code point fits in 21 bits, so node and code point never overlap inside the key.
  static uint64_t edge_key(uint32_t node, char32_t c) {
    return (static_cast<uint64_t>(node) << 21) | static_cast<uint64_t>(c);
  }
  // Multiplicative hash with linear probing; returns the key's slot or the empty slot where it
  // would go, and ends only because the table is never full.
  size_t slot_of(uint64_t key) const {
    size_t mask = edge_keys.size() - 1;
    size_t i = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
    while (edge_keys[i] != kEmpty && edge_keys[i] != key) i = (i + 1) & mask;
    return i;
  }
  // 0 means no edge, which is unambiguous because the root is never anyone's child.
  uint32_t child(uint32_t node, char32_t c) const {
    size_t i = slot_of(edge_key(node, c));
    return edge_keys[i] == kEmpty ? 0 : edge_vals[i];
  }
  // The old arrays are swapped out first, so slot_of probes the doubled table when reinserting.
  void grow() {
    std::vector<uint64_t> keys(edge_keys.size() * 2, kEmpty);
    std::vector<uint32_t> vals(edge_keys.size() * 2, 0);
    keys.swap(edge_keys);
    vals.swap(edge_vals);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == kEmpty) continue;
      size_t j = slot_of(keys[i]);
      edge_keys[j] = keys[i];
      edge_vals[j] = vals[i];
    }
  }
  uint32_t child_or_add(uint32_t node, char32_t c) {
    uint64_t key = edge_key(node, c);
    size_t i = slot_of(key);
    if (edge_keys[i] != kEmpty) return edge_vals[i];
    // Keeps the load at or below 3/4: 1024 slots hold 768 edges, and adding the 769th doubles the
    // table.
    if ((edge_count + 1) * 4 > edge_keys.size() * 3) {
      grow();
      i = slot_of(key);
    }
    uint32_t id = static_cast<uint32_t>(freq.size());
    freq.push_back(0);
    edge_keys[i] = key;
    edge_vals[i] = id;
    ++edge_count;
    return id;
  }

  void add_word(std::string_view word, int64_t f) {
    uint32_t node = 0;
    for (size_t at = 0, len = 0; at < word.size(); at += len) {
      node = child_or_add(node, unicode::decode_utf8(word, at, len));
    }
    // words counts nodes with a positive frequency, so setting an entry to 0 removes it from the
    // count.
    if (freq[node] == 0 && f > 0) ++words;
    if (freq[node] > 0 && f == 0) --words;
    freq[node] = f;
    total += f;
  }

  // Must run after loading: weight is the log of the word's share of all frequency, so freq 10 of
  // total 100 gives log(0.1), about -2.30.
  void finish() {
    log_total = total > 0 ? std::log(static_cast<double>(total)) : 0.0;
    weight.assign(freq.size(), 0.0);
    for (size_t i = 0; i < freq.size(); ++i) {
      if (freq[i] > 0) weight[i] = std::log(static_cast<double>(freq[i])) - log_total;
    }
  }

  // The word is the first field and the frequency the second; anything after them is ignored.
  Status load_line(std::string_view line, size_t line_no) {
    size_t a = 0;
    while (a < line.size() && is_line_space(line[a])) ++a;
    size_t b = line.size();
    while (b > a && is_line_space(line[b - 1])) --b;
    if (a == b) return Status::OK();  // blank line
    line = line.substr(a, b - a);
    size_t w_end = 0;
    while (w_end < line.size() && !is_line_space(line[w_end])) ++w_end;
    std::string_view word = line.substr(0, w_end);
    size_t f_at = w_end;
    while (f_at < line.size() && is_line_space(line[f_at])) ++f_at;
    size_t f_end = f_at;
    while (f_end < line.size() && !is_line_space(line[f_end])) ++f_end;
    std::string_view ftext = line.substr(f_at, f_end - f_at);
    auto bad = [&](const char* why) {
      return Error::invalid_argument("invalid dictionary entry at line " + std::to_string(line_no) +
                                     " (" + why + "): " + std::string(line));
    };
    if (!valid_utf8(word)) return bad("not UTF-8");
    if (ftext.empty()) return bad("missing frequency");
    int64_t f = 0;
    auto [end, ec] = std::from_chars(ftext.data(), ftext.data() + ftext.size(), f);
    if (ec != std::errc() || end != ftext.data() + ftext.size() || f < 0) {
      return bad("frequency is not a non-negative integer");
    }
    // Checked before add_word, so total cannot overflow.
    if (total > INT64_MAX - f) return bad("frequencies sum past 2^63");
    add_word(word, f);
    return Status::OK();
  }

  // Right-to-left dynamic program: best[idx] is the highest sum of weights for cutting
  // cps[idx..n], and end[idx] is where the chosen word ends. offs has n+1 entries, the last being
  // the run's byte length.
  void cut_run(std::string_view text, const std::vector<char32_t>& cps,
               const std::vector<size_t>& offs, std::vector<std::string_view>& out,
               std::vector<double>& best, std::vector<uint32_t>& end) const {
    const size_t n = cps.size();
    best.assign(n + 1, 0.0);
    end.assign(n, 0);
    for (size_t idx = n; idx-- > 0;) {
      bool found = false;
      double bv = 0;
      uint32_t bx = static_cast<uint32_t>(idx);
      uint32_t node = 0;
      for (size_t i = idx; i < n; ++i) {
        node = child(node, cps[i]);
        if (node == 0) break;
        if (freq[node] > 0) {
          double cand = weight[node] + best[i + 1];
          // Later (longer) words win ties.
          if (!found || cand >= bv) {
            bv = cand;
            bx = static_cast<uint32_t>(i);
            found = true;
          }
        }
      }
      // No dictionary word starts here, so the single character is scored as if it had frequency
      // 1, which is log(1/total).
      if (!found) bv = (0.0 - log_total) + best[idx + 1];
      best[idx] = bv;
      end[idx] = bx + 1;
    }
    // Consecutive single-character ASCII letters or digits are merged, so "ab1" with no dictionary
    // entries comes out as one word.
    size_t glue = SIZE_MAX;  // start of a pending run of single ASCII letters/digits
    for (size_t x = 0; x < n;) {
      size_t y = end[x];
      if (y - x == 1 && is_ascii_alnum(cps[x])) {
        if (glue == SIZE_MAX) glue = x;
      } else {
        if (glue != SIZE_MAX) {
          out.push_back(text.substr(offs[glue], offs[x] - offs[glue]));
          glue = SIZE_MAX;
        }
        out.push_back(text.substr(offs[x], offs[y] - offs[x]));
      }
      x = y;
    }
    if (glue != SIZE_MAX) out.push_back(text.substr(offs[glue], offs[n] - offs[glue]));
  }
};

// Defined here, where Impl is complete, so the unique_ptr can destroy it.
Segmenter::Segmenter() : impl_(std::make_unique<Impl>()) {}
Segmenter::Segmenter(Segmenter&&) noexcept = default;
Segmenter& Segmenter::operator=(Segmenter&&) noexcept = default;
Segmenter::~Segmenter() = default;

size_t Segmenter::word_count() const {
  return impl_->words;
}

// Stops at the first bad line, but finish() still runs, so lines already loaded stay usable; the
// last line needs no trailing newline.
Status Segmenter::load_text(std::string_view text) {
  size_t line_no = 0;
  Status st = Status::OK();
  while (!text.empty()) {
    ++line_no;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    st = impl_->load_line(line, line_no);
    if (!st.ok()) break;
  }
  impl_->finish();
  return st;
}

// Reads in blocks, and pending joins a line split across two reads; EINTR retries the read.
Status Segmenter::load_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::internal("cannot open " + path + ": " + os_error_text(errno));
  std::string pending;
  char block[8192];
  size_t line_no = 0;
  Status st = Status::OK();
  for (;;) {
    ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0) {
      if (errno == EINTR) continue;
      st = Error::internal("read failed: " + os_error_text(errno));
      break;
    }
    if (got == 0) break;
    pending.append(block, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      st = impl_->load_line(std::string_view(pending).substr(start, nl - start), ++line_no);
      if (!st.ok()) break;
    }
    if (!st.ok()) break;
    pending.erase(0, start);
  }
  ::close(fd);
  // A final line without a trailing newline is loaded only if everything before it succeeded.
  if (st.ok() && !pending.empty()) st = impl_->load_line(pending, ++line_no);
  impl_->finish();
  return st;
}

// Appends to out without clearing it; the pieces are views into text and must not outlive it.
void Segmenter::cut(std::string_view text, std::vector<std::string_view>& out) const {
  // Reused buffers; the thread-local block is reached once per call (inside
  // a shared object every access would be a call).
  struct Scratch {
    std::vector<char32_t> cps;
    std::vector<size_t> offs;
    std::vector<double> best;
    std::vector<uint32_t> end;
  };
  thread_local Scratch tls;
  Scratch& scratch = tls;
  std::vector<char32_t>& cps = scratch.cps;
  std::vector<size_t>& offs = scratch.offs;
  std::vector<double>& best = scratch.best;
  std::vector<uint32_t>& end = scratch.end;
  cps.clear();
  offs.clear();
  size_t run_start = 0;
  // Offsets are made relative to the run, with the run's end appended as the final offset that
  // cut_run expects.
  auto flush_run = [&](size_t at) {
    if (cps.empty()) return;
    offs.push_back(at);
    std::string_view run = text.substr(run_start, at - run_start);
    for (size_t& o : offs) o -= run_start;
    impl_->cut_run(run, cps, offs, out, best, end);
    cps.clear();
    offs.clear();
  };
  for (size_t at = 0, len = 0; at < text.size(); at += len) {
    char32_t c = unicode::decode_utf8(text, at, len);
    if (is_run_char(c)) {
      if (cps.empty()) run_start = at;
      cps.push_back(c);
      offs.push_back(at);
      continue;
    }
    flush_run(at);
    // CR followed by LF is emitted as one piece.
    if (c == '\r' && at + 1 < text.size() && text[at + 1] == '\n') len = 2;
    out.push_back(text.substr(at, len));
  }
  flush_run(text.size());
}

std::vector<std::string_view> Segmenter::cut(std::string_view text) const {
  std::vector<std::string_view> out;
  cut(text, out);
  return out;
}

// ---------------------------------------------------------------- shared instance

namespace {

// dir_mu guards the directories, and seg_mu guards the installed segmenter and its generation.
struct Shared {
  std::mutex dir_mu;  // builtin_dir, custom_dir
  std::string builtin_dir;
  std::optional<std::string> custom_dir;
  std::shared_mutex seg_mu;  // seg, generation
  std::shared_ptr<const Segmenter> seg;
  uint64_t generation = 0;
};

Shared& shared() {
  static Shared* s = new Shared();  // never destroyed: used until process end
  return *s;
}

// The directory is copied under the lock, and the slow load happens outside it; an empty directory
// gives an empty segmenter.
std::shared_ptr<const Segmenter> builtin_segmenter() {
  std::string dir;
  {
    std::lock_guard<std::mutex> lk(shared().dir_mu);
    dir = shared().builtin_dir;
  }
  auto seg = std::make_shared<Segmenter>();
  if (!dir.empty()) {
    // A built-in dictionary that cannot be read leaves the segmenter empty
    // rather than failing every text query: it still cuts, one character
    // per word.
    if (!seg->load_file(join_path(dir, "dict.txt")).ok()) seg = std::make_shared<Segmenter>();
  }
  return seg;
}

}  // namespace

void set_builtin_jieba_dict_dir(std::string dir) {
  std::lock_guard<std::mutex> lk(shared().dir_mu);
  shared().builtin_dir = std::move(dir);
}

// Opening the file first gives a plain open error; the dictionary is fully loaded before anything
// is published, so a failure leaves the current state unchanged.
std::optional<std::string> set_jieba_dict_dir(const std::string& dir) {
  std::string path = join_path(dir, "dict.txt");
  // A NUL byte would silently cut the path short and open some other file.
  if (path.find('\0') != std::string::npos) {
    return "cannot open jieba dict at " + path + ": path contains a NUL byte";
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open jieba dict at " + path + ": " + os_error_text(errno);
  ::close(fd);
  auto seg = std::make_shared<Segmenter>();
  Status st = seg->load_file(path);
  if (!st.ok()) {
    std::string msg = "failed to load jieba dict: ";
    unicode::append_debug_quoted(msg, st.error().message);
    return msg;
  }
  {
    std::lock_guard<std::mutex> lk(shared().dir_mu);
    shared().custom_dir = dir;
  }
  std::unique_lock<std::shared_mutex> lk(shared().seg_mu);
  shared().seg = std::move(seg);
  // Each successful install increases the generation, so callers can tell that the dictionary
  // changed.
  ++shared().generation;
  return std::nullopt;
}

std::optional<std::string> get_jieba_dict_dir() {
  std::lock_guard<std::mutex> lk(shared().dir_mu);
  return shared().custom_dir;
}

uint64_t jieba_dict_generation() {
  std::shared_lock<std::shared_mutex> lk(shared().seg_mu);
  return shared().generation;
}

// Fast path under the shared lock; once a segmenter is installed, it is returned on every call.
std::shared_ptr<const Segmenter> shared_segmenter() {
  {
    std::shared_lock<std::shared_mutex> lk(shared().seg_mu);
    if (shared().seg) return shared().seg;
  }
  // Loading the built-in dictionary takes a while; doing it outside the lock
  // keeps readers of an installed custom dictionary unblocked. Two first
  // users may both load; the first to install wins.
  auto seg = builtin_segmenter();
  std::unique_lock<std::shared_mutex> lk(shared().seg_mu);
  if (!shared().seg) shared().seg = std::move(seg);
  return shared().seg;
}

}  // namespace tesk::engine
