// Writes and loads a snapshot of synthetic documents and prints the timings
// as one JSON object on stdout. bench/snapshot.py runs it and compares the
// figures with orjson on the very docs.json written here.
//
// usage: tesk_bench_snapshot DIR [N_DOCS] [DIM] [REPEAT]
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "tesk/engine/collection.h"
#include "tesk/engine/db/snapshot.h"
#include "tesk/engine/storage/wal.h"
#include "tesk/model_json.h"

using namespace tesk;
using namespace tesk::engine;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time of the process: less disturbed than wall time when other work
// shares the machine.
double cpu_now() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Best {
  double wall = 1e30, cpu = 1e30;
  double w0 = 0, c0 = 0;
  void start() {
    w0 = now();
    c0 = cpu_now();
  }
  void stop() {
    wall = std::min(wall, now() - w0);
    cpu = std::min(cpu, cpu_now() - c0);
  }
};

CollectionSchema bench_schema(uint32_t dim) {
  CollectionSchema s;
  s.name = "bench";
  s.fields.push_back({"title", DataType::String, false, std::nullopt});
  s.fields.push_back({"count", DataType::Int64, false, std::nullopt});
  s.fields.push_back({"price", DataType::Double, false, std::nullopt});
  s.fields.push_back({"flag", DataType::Bool, false, std::nullopt});
  s.vectors.push_back({"emb", DataType::VectorFp32, dim, std::nullopt});
  return s;
}

// Copies `from` to a new file `to` with copy_file_range, syncs it and
// removes it again.
bool copy_and_sync(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = out >= 0;
  while (ok) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n < 0) ok = false;
    if (n <= 0) break;
  }
  if (ok) ok = fsync(out) == 0;
  if (out >= 0) close(out);
  close(in);
  unlink(to.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [N_DOCS] [DIM] [REPEAT]\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  uint32_t dim = argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 128;
  int repeat = argc > 4 ? std::atoi(argv[4]) : 3;

  Collection c(bench_schema(dim));
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<Doc> docs;
  docs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Doc d;
    d.id = "doc-" + std::to_string(i);
    DenseVec v(dim);
    for (auto& x : v) x = unit(rng);
    d.vectors["emb"] = std::move(v);
    d.fields["title"] = "title of document " + std::to_string(i);
    d.fields["count"] = static_cast<int64_t>(rng() % 100000);
    d.fields["price"] = static_cast<double>(rng() % 100000) / 100.0;
    d.fields["flag"] = (i % 3) == 0;
    docs.push_back(std::move(d));
  }
  c.insert(std::move(docs));

  Best write, serialize, incremental, whole_copy, load, undo_copy;
  size_t bytes = 0, loaded = 0;
  for (int r = 0; r < repeat; ++r) {
    // Serialisation alone: the same text, streamed through a 1 MB buffer
    // as the snapshot writer does, but never written anywhere.
    serialize.start();
    {
      std::string out;
      out.reserve(FileWriter::kFlushThreshold + (FileWriter::kFlushThreshold >> 2));
      bytes = 0;
      JsonWriter w(out, true);
      w.begin_array();
      c.docs.for_each_slot([&](uint32_t slot, const Doc&) {
        write_doc(w, c.docs.materialize(slot));
        if (out.size() >= FileWriter::kFlushThreshold) {
          bytes += out.size();
          out.clear();
        }
      });
      w.end_array();
      bytes += out.size();
    }
    serialize.stop();

    // The snapshot's docs.json written in full: streamed to the temporary
    // file, fsync, rename.
    write.start();
    Status st = write_snapshot_files(c, dir);
    write.stop();
    if (!st.ok()) {
      std::fprintf(stderr, "write failed: %s\n", st.error().message.c_str());
      return 1;
    }

    // A checkpoint after 100 single-document writes spread over the
    // collection: unchanged documents are copied from the previous file.
    Wal::SnapshotMemory memory;
    st = write_snapshot_files(c, dir, &memory);
    for (int i = 0; i < 100; ++i) {
      Doc d = c.docs.materialize(c.docs.first_slot("doc-" + std::to_string(rng() % n)));
      d.fields["count"] = static_cast<int64_t>(i);
      c.upsert({std::move(d)});
    }
    incremental.start();
    if (st.ok()) st = write_snapshot_files(c, dir, &memory);
    incremental.stop();
    if (!st.ok()) {
      std::fprintf(stderr, "write failed: %s\n", st.error().message.c_str());
      return 1;
    }

    // The least any checkpoint pays that keeps the documents in one new
    // file: the previous file copied whole inside the kernel and synced,
    // nothing serialised. Without reflinks the copy moves every byte.
    whole_copy.start();
    if (!copy_and_sync(dir + "/docs.json", dir + "/docs.json.copy")) {
      std::fprintf(stderr, "copy of docs.json failed\n");
      return 1;
    }
    whole_copy.stop();

    // What a schema change that changes documents pays to be undoable: the
    // store copies itself before its first change (DocStore::
    // save_before_change; restored if the checkpoint fails).
    undo_copy.start();
    {
      std::optional<DocStore> saved;
      saved.emplace(c.docs);
      if (saved->size() != c.docs.size()) return 1;
    }
    undo_copy.stop();

    load.start();
    auto back = load_docs(dir);
    load.stop();
    if (!back.ok()) {
      std::fprintf(stderr, "load failed: %s\n", back.error().message.c_str());
      return 1;
    }
    loaded = back->size();
  }
  std::printf(
      "{\"docs\": %zu, \"dim\": %u, \"bytes\": %zu, \"serialize\": [%.6f, %.6f], "
      "\"write_snapshot\": [%.6f, %.6f], \"incremental\": [%.6f, %.6f], "
      "\"whole_copy\": [%.6f, %.6f], \"load_docs\": [%.6f, %.6f], "
      "\"undo_copy\": [%.6f, %.6f]}\n",
      loaded, dim, bytes, serialize.wall, serialize.cpu, write.wall, write.cpu, incremental.wall,
      incremental.cpu, whole_copy.wall, whole_copy.cpu, load.wall, load.cpu, undo_copy.wall, undo_copy.cpu);
  return 0;
}
