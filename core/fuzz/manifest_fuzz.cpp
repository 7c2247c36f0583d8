// libFuzzer target for manifest.json: the reader, its round trip, and a
// replay of the directory's log segments against the manifest read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_util.h"
#include "tesk/engine/storage/manifest.h"
#include "tesk/engine/storage/wal.h"

using namespace tesk;
using namespace tesk::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = manifest_from_json(text);
  if (!m.ok()) return 0;
  auto again = manifest_from_json(manifest_to_json(*m));
  if (!again.ok() || !(*again == *m)) std::abort();
  // Segments 1 and 2 exist; the manifest decides which are replayed.
  const std::string& dir = fuzz::scratch_dir("manifest");
  static const bool seeded = [&] {
    const char* line = "{\"op\":\"upsert\",\"docs\":[{\"id\":\"a\",\"fields\":{\"x\":1}}]}\n";
    return atomic_write(join_path(dir, wal_file_name(1)), line).ok() &&
           atomic_write(join_path(dir, wal_file_name(2)), line).ok();
  }();
  if (!seeded) std::abort();
  Collection c(CollectionSchema{});
  (void)replay_wal_segments([&c](WalRecord r) { c.apply_wal_record(std::move(r)); }, dir, *m);
  return 0;
}
