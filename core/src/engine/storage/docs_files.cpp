// Documents files: full and incremental writes with the same bytes.
#include "tesk/engine/storage/docs_files.h"

#include <unistd.h>

#include <cerrno>

#include "tesk/engine/storage/file_system.h"
#include "tesk/engine/storage/snapshot.h"
#include "tesk/model_json.h"

namespace tesk::engine {

std::string docs_segment_file_name(uint64_t k) {
  return "docs-" + std::to_string(k) + ".json";
}

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

namespace {

// Pretty array layout: the first element follows "[\n  ", every later one
// ",\n  "; a document's own text does not depend on its neighbours.
constexpr uint64_t kFirstSeparator = 3;
constexpr uint64_t kSeparator = 4;

// One stored document, read in place: its own vectors and its rows of the
// column store merged in name order, exactly as write_doc writes the whole
// document.
void write_stored_doc(JsonWriter& w, const DocStore& docs, uint32_t slot) {
  const Doc& d = docs.at(slot);
  write_doc_head(w, d);
  docs.for_each_vector(slot, [&](std::string_view name, const VectorView& v) {
    w.key(name);
    if (v.stored) {
      write_stored_vector(w, *v.stored);
    } else {
      w.f32_array(v.dense);
    }
  });
  write_doc_tail(w, d);
}

// Removes name_of(k), name_of(k+1), ... up to the first that does not exist.
// Failures are ignored: a stale file of the other layout is harmless once the
// current layout's files are in place (loading prefers docs-0.json, which is
// removed first).
template <typename NameOf>
void remove_upward(const std::string& dir, uint64_t k, NameOf name_of) {
  for (;; ++k) {
    std::string path = join_path(dir, name_of(k));
    if (!path_exists(path)) break;
    (void)sys::unlink(path.c_str());
  }
}

// Removes a file whose presence would make a load read the wrong layout.
// Unlike the clean-up of stale files, this one must succeed before the
// snapshot goes on: the log is pruned once the checkpoint completes.
Status remove_required(const std::string& dir, const std::string& name) {
  std::string path = join_path(dir, name);
  if (sys::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return os_error("remove " + name, errno);
  }
  return Status::OK();
}

// Makes the renames and removals so far durable before the next one, where
// their order decides what a load after a crash reads.
Status sync_dir_checked(const std::string& dir) {
  if (int e = sync_dir(dir)) return os_error("fsync collection directory", e);
  return Status::OK();
}

// Whether the directory holds exactly the files docs-0 .. docs-{n-1}.
bool has_segment_layout(const std::string& dir, uint32_t n) {
  for (uint32_t k = 0; k < n; ++k) {
    if (!path_exists(join_path(dir, docs_segment_file_name(k)))) return false;
  }
  return !path_exists(join_path(dir, docs_segment_file_name(n)));
}

class DocsWriter {
 public:
  DocsWriter(const DocStore& docs, const DocsFileMemory* old, DocsFileMemory& fresh)
      : docs_(docs), old_(old), fresh_(fresh) {}

  // Whether the slot's text in the remembered file is still its text.
  bool clean(uint32_t s) const {
    return old_ && s < old_->slots.size() && old_->slots[s].length != 0 &&
           docs_.slot_stamp(s) <= old_->stamp;
  }

  // Writes file k (its temporary name; renamed unless `rename` is false)
  // holding `slots` in order, recording each document's range in fresh_.
  Status write_file(const std::string& path, uint32_t k, const std::vector<uint32_t>& slots,
                    bool rename) {
    ReadFile src;
    FileIdentity id;
    const bool can_copy =
        old_ && src.open(path) && fstat_identity(src.fd(), id) && id == old_->identity[k];
    return atomic_write_stream(
        path,
        [&](FileWriter& fw) {
          JsonWriter w(fw.buffer(), true);
          w.begin_array();
          bool first = true;
          // A run of unchanged documents that were neighbours in the old
          // file: one copy, started at run_old, ending at run_end.
          bool in_run = false;
          uint64_t run_old = 0, run_end = 0, run_new = 0;
          auto end_run = [&] {
            if (in_run) fw.copy_from(src.fd(), run_old, run_end - run_old);
            in_run = false;
          };
          for (uint32_t s : slots) {
            if (can_copy && clean(s)) {
              const DocsFileMemory::Range& r = old_->slots[s];
              if (!in_run || r.offset != run_end + kSeparator) {
                end_run();
                w.raw_value();  // the separator; the copied text is the value
                run_old = r.offset;
                run_new = fw.position();
                in_run = true;
              }
              fresh_.slots[s] = {run_new + (r.offset - run_old), r.length, k};
              run_end = r.offset + r.length;
            } else {
              end_run();
              uint64_t start = fw.position() + (first ? kFirstSeparator : kSeparator);
              write_stored_doc(w, docs_, s);
              uint64_t length = fw.position() - start;
              fresh_.slots[s] = {start, length <= UINT32_MAX ? static_cast<uint32_t>(length) : 0,
                                 k};
              fw.flush_if_full();
            }
            first = false;
          }
          end_run();
          w.end_array();
        },
        rename);
  }

 private:
  const DocStore& docs_;
  const DocsFileMemory* old_;
  DocsFileMemory& fresh_;
};

Status write_docs_checked(const Collection& c, const std::string& dir, DocsFileMemory* memory) {
  const DocStore& docs = c.docs;
  const uint32_t n = c.option.segment_num;
  const uint32_t files = n < 2 ? 1 : n;
  auto name_of = [&](uint32_t k) {
    return files == 1 ? std::string(kDocsFile) : docs_segment_file_name(k);
  };
  std::vector<std::vector<uint32_t>> per_file(files);
  docs.for_each_slot([&](uint32_t slot, const Doc& d) {
    per_file[files == 1 ? 0 : fnv1a64(d.id) % files].push_back(slot);
  });

  DocsFileMemory fresh;
  fresh.files = files;
  fresh.generation = docs.generation();
  fresh.stamp = docs.change_stamp();
  fresh.identity.resize(files);
  fresh.slots.resize(docs.slot_count());
  const DocsFileMemory* old = nullptr;
  if (memory && memory->valid && memory->files == files &&
      memory->generation == docs.generation() && docs.all_changed_stamp() <= memory->stamp &&
      memory->slots.size() <= docs.slot_count()) {
    old = memory;
  }
  DocsWriter writer(docs, old, fresh);

  // A file must be written when a document of it changed, was removed or
  // was added, or when it is not the file remembered.
  std::vector<bool> write(files, true);
  if (old) {
    std::vector<bool> changed(files, false);
    for (uint32_t s = 0; s < old->slots.size(); ++s) {
      if (old->slots[s].length != 0 && !docs.is_live(s)) changed[old->slots[s].file] = true;
    }
    for (uint32_t k = 0; k < files; ++k) {
      for (uint32_t s : per_file[k]) {
        if (!writer.clean(s)) {
          changed[k] = true;
          break;
        }
      }
      FileIdentity now;
      write[k] = changed[k] || !stat_identity(join_path(dir, name_of(k)), now) ||
                 !(now == old->identity[k]);
    }
  }

  // A load reads docs-0, docs-1, ... up to the first missing file when
  // docs-0 exists, and docs.json otherwise. Every step below keeps the
  // directory loadable as a whole snapshot, old or new, so a crash or a
  // failed call at any point loses nothing the log does not replay.
  //
  // With segments, every temporary file is written and synced first and the
  // renames follow in one burst.
  const bool same_layout = files == 1 || has_segment_layout(dir, files);
  if (!same_layout) write.assign(files, true);
  for (uint32_t k = 0; k < files; ++k) {
    if (!write[k]) continue;
    TESK_RETURN_IF_ERROR(
        writer.write_file(join_path(dir, name_of(k)), k, per_file[k], /*rename=*/files == 1));
  }
  if (files == 1) {
    // docs.json counts only once docs-0.json is gone.
    if (path_exists(join_path(dir, docs_segment_file_name(0)))) {
      TESK_RETURN_IF_ERROR(sync_dir_checked(dir));
      TESK_RETURN_IF_ERROR(remove_required(dir, docs_segment_file_name(0)));
    }
  } else if (same_layout) {
    // The same partition: each document lives in one file, old or new, and
    // the log brings an old one up to date; any order of renames will do.
    for (uint32_t k = 0; k < files; ++k) {
      if (write[k]) TESK_RETURN_IF_ERROR(commit_tmp(join_path(dir, name_of(k))));
    }
    (void)sync_dir(dir);
  } else {
    // A new layout (every file was written).
    // A mix of old and new segment files would lose or duplicate documents,
    // so docs-0.json is the switch: while it is absent docs.json holds the
    // whole snapshot (written first when the old layout was segmented), and
    // it is renamed last, after every other new file is in place and every
    // stale one is gone.
    if (path_exists(join_path(dir, docs_segment_file_name(0)))) {
      std::vector<uint32_t> all;
      all.reserve(docs.size());
      docs.for_each_slot([&](uint32_t slot, const Doc&) { all.push_back(slot); });
      DocsFileMemory scratch;
      scratch.slots.resize(docs.slot_count());
      DocsWriter whole(docs, nullptr, scratch);
      TESK_RETURN_IF_ERROR(whole.write_file(join_path(dir, kDocsFile), 0, all, /*rename=*/true));
      TESK_RETURN_IF_ERROR(sync_dir_checked(dir));
      TESK_RETURN_IF_ERROR(remove_required(dir, docs_segment_file_name(0)));
    }
    for (uint32_t k = files - 1; k >= 1; --k) {
      TESK_RETURN_IF_ERROR(commit_tmp(join_path(dir, name_of(k))));
    }
    for (uint64_t k = files; path_exists(join_path(dir, docs_segment_file_name(k))); ++k) {
      TESK_RETURN_IF_ERROR(remove_required(dir, docs_segment_file_name(k)));
    }
    TESK_RETURN_IF_ERROR(sync_dir_checked(dir));
    TESK_RETURN_IF_ERROR(commit_tmp(join_path(dir, name_of(0))));
    (void)sync_dir(dir);
  }

  bool known = true;
  for (uint32_t k = 0; k < files; ++k) {
    if (write[k]) {
      known = known && stat_identity(join_path(dir, name_of(k)), fresh.identity[k]);
    } else {
      fresh.identity[k] = old->identity[k];
      for (uint32_t s : per_file[k]) fresh.slots[s] = old->slots[s];
    }
  }
  if (files == 1) {
    remove_upward(dir, 1, docs_segment_file_name);
  } else {
    (void)sys::unlink(join_path(dir, kDocsFile).c_str());
    remove_upward(dir, files, docs_segment_file_name);
  }
  if (memory) {
    *memory = std::move(fresh);
    memory->valid = known;
  }
  return Status::OK();
}

}  // namespace

Status write_docs_files(const Collection& c, const std::string& dir, DocsFileMemory* memory) {
  Status st = write_docs_checked(c, dir, memory);
  // After a failure nothing remembered can be trusted: the next write is
  // full.
  if (!st.ok() && memory) *memory = DocsFileMemory{};
  return st;
}

}  // namespace tesk::engine
