// libFuzzer target for the readers of the collection directory: log record
// lines, manifest.json, inverted_indexes.json, documents files, and the
// replay of a whole active log segment (torn tails included).
//
// Input: one selector byte, then the file content.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "tesk/engine/collection.h"
#include "tesk/engine/db/snapshot.h"
#include "tesk/engine/storage/wal.h"
#include "tesk/model_json.h"

namespace {

using namespace tesk;
using namespace tesk::engine;

void replay_segment(std::string_view bytes) {
  // A scratch collection directory whose active segment is segment 1.
  const std::string& dir = fuzz::scratch_dir("storage");
  if (!atomic_write(join_path(dir, wal_file_name(1)), bytes).ok()) std::abort();
  Collection c(CollectionSchema{});
  auto tail = replay_wal_segments([&c](WalRecord r) { c.apply_wal_record(std::move(r)); }, dir, Manifest{1, 0, 0, 0});
  if (!tail.ok()) return;
  // What a writable open would keep must lie inside the file.
  if (tail->valid_len > bytes.size() || tail->size != bytes.size()) std::abort();
  if (tail->needs_newline && (tail->valid_len != bytes.size() || tail->torn)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto r = wal_record_from_json(text);
      // A number beyond the f32 range reads as an infinite element, which
      // writes as null; the write path refuses such vectors, so only finite
      // records must round-trip.
      bool finite = r.ok();
      for (const Doc& d : finite ? r->docs : std::vector<Doc>{}) {
        for (const auto& [name, v] : d.vectors) finite = finite && vector_values_finite(v);
      }
      if (finite) {
        // What was read must write back to a line that reads the same.
        std::string again = wal_record_to_json(*r);
        auto r2 = wal_record_from_json(again);
        if (!r2.ok() || wal_record_to_json(*r2) != again) std::abort();
      }
      break;
    }
    case 1: {
      auto m = manifest_from_json(text);
      if (m.ok() && !(*manifest_from_json(manifest_to_json(*m)) == *m)) std::abort();
      break;
    }
    case 2: {
      auto m = inverted_indexes_from_json(text);
      if (m.ok()) {
        for (auto& [name, idx] : *m) idx.reconstruct_range_map();
      }
      break;
    }
    case 3: {
      try {
        JsonReader r(text);
        r.begin_array();
        while (r.next_element()) (void)read_doc(r);
        r.expect_end();
      } catch (JsonError&) {
      }
      break;
    }
    default: replay_segment(text);
  }
  return 0;
}
