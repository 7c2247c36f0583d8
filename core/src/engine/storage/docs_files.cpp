// Documents files: full and incremental writes with the same bytes.
#include "tesk/engine/storage/docs_files.h"

#include <unistd.h>

#include <cerrno>

#include "tesk/engine/storage/snapshot_commit.h"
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

// Names name_of(k), name_of(k+1), ... up to the first that does not exist.
template <typename NameOf>
void existing_upward(const std::string& dir, uint64_t k, NameOf name_of,
                     std::vector<std::string>& out) {
  for (;; ++k) {
    std::string name = name_of(k);
    if (!path_exists(join_path(dir, name))) break;
    out.push_back(std::move(name));
  }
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

  // Writes file k under its temporary name (synced, not renamed) holding
  // `slots` in order, recording each document's range in fresh_. Unchanged
  // documents are copied from the file of the final name, which the
  // snapshot being written has not replaced yet.
  Status write_file(const std::string& path, uint32_t k, const std::vector<uint32_t>& slots) {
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
        /*rename=*/false);
  }

 private:
  const DocStore& docs_;
  const DocsFileMemory* old_;
  DocsFileMemory& fresh_;
};

}  // namespace

Status prepare_docs_files(const DocStore& docs, uint32_t segment_num, const std::string& dir, const DocsFileMemory* memory,
                          SnapshotCommit& commit, DocsFileMemory& fresh) {
  const uint32_t n = segment_num;
  const uint32_t files = n < 2 ? 1 : n;
  auto name_of = [&](uint32_t k) {
    return files == 1 ? std::string(kDocsFile) : docs_segment_file_name(k);
  };
  std::vector<std::vector<uint32_t>> per_file(files);
  docs.for_each_slot([&](uint32_t slot, const Doc& d) {
    per_file[files == 1 ? 0 : fnv1a64(d.id) % files].push_back(slot);
  });

  fresh = DocsFileMemory{};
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
  // A new layout rewrites every file.
  if (files > 1 && !has_segment_layout(dir, files)) write.assign(files, true);

  bool known = true;
  for (uint32_t k = 0; k < files; ++k) {
    std::string path = join_path(dir, name_of(k));
    if (write[k]) {
      TESK_RETURN_IF_ERROR(writer.write_file(path, k, per_file[k]));
      commit.replace.push_back(name_of(k));
      // A rename keeps the file's identity.
      known = known && stat_identity(tmp_path_for(path), fresh.identity[k]);
    } else {
      fresh.identity[k] = old->identity[k];
      for (uint32_t s : per_file[k]) fresh.slots[s] = old->slots[s];
    }
  }
  // The files of the other layout go in the same commit: a load must never
  // find documents files of two layouts (it prefers docs-0.json, then
  // stops at the first missing segment).
  if (files == 1) {
    existing_upward(dir, 0, docs_segment_file_name, commit.remove);
  } else {
    if (path_exists(join_path(dir, kDocsFile))) commit.remove.push_back(kDocsFile);
    existing_upward(dir, files, docs_segment_file_name, commit.remove);
  }
  fresh.valid = known;
  return Status::OK();
}

Status write_docs_files(const DocStore& docs, uint32_t segment_num, const std::string& dir,
                        DocsFileMemory* memory) {
  SnapshotCommit commit;
  DocsFileMemory fresh;
  Status st = prepare_docs_files(docs, segment_num, dir, memory, commit, fresh);
  bool committed = false;
  if (st.ok()) {
    if (int e = sync_dir(dir)) st = os_error("fsync collection directory", e);
  }
  if (st.ok()) st = commit_snapshot(dir, commit, committed);
  if (memory) {
    // Once committed, the files are the new ones; before, the old ones
    // are still in place.
    if (committed) *memory = std::move(fresh);
    if (!st.ok()) memory->valid = false;
  }
  return st;
}

}  // namespace tesk::engine
