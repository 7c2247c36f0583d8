// libFuzzer target for a whole collection directory: the input is a small
// archive of files, loaded as a collection is opened, then queried, written
// and checkpointed; a checkpoint of what loaded must load again.
//
// Archive: records of one name byte (an index into kNames), a 16-bit
// little-endian length and that many bytes of content; a later record of a
// name replaces an earlier one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "fuzz_util.h"

using namespace tesk;
using namespace tesk::engine;

namespace {

constexpr const char* kNames[] = {
    "schema.json",           "docs.json",        "docs-0.json",
    "docs-1.json",           "manifest.json",    "inverted_indexes.json",
    "fts_indexes.json",      "wal-00000000000000000001.jsonl",
    "wal-00000000000000000002.jsonl"};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<std::string, std::string> files;
  size_t pos = 0;
  while (pos + 3 <= size) {
    const char* name = kNames[data[pos] % kNameCount];
    size_t len = data[pos + 1] | (static_cast<size_t>(data[pos + 2]) << 8);
    pos += 3;
    len = std::min(len, size - pos);
    files[name].assign(reinterpret_cast<const char*>(data) + pos, len);
    pos += len;
  }
  const std::string& dir = fuzz::scratch_dir("load");
  fuzz::clear_dir(dir);
  for (const auto& [name, content] : files) {
    if (!atomic_write(join_path(dir, name), content).ok()) std::abort();
  }
  auto loaded = load_from_path(dir);
  if (!loaded.ok()) return 0;
  Collection& c = loaded->collection;
  fuzz::query_every_column(c);
  fuzz::write_through_indexes(c);
  if (!fuzz::all_vectors_finite(c)) return 0;
  // A checkpoint of the loaded state is a complete snapshot: it loads.
  const std::string& again = fuzz::scratch_dir("load-again");
  fuzz::clear_dir(again);
  Status written = write_snapshot_files(c, again);
  if (!written.ok()) std::abort();
  auto reloaded = load_from_path(again);
  if (!reloaded.ok() || reloaded->collection.docs.size() != c.docs.size()) std::abort();
  return 0;
}
