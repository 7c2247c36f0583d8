// libFuzzer target for one write-ahead log line: the record parser, its
// round trip, and the replay of the record onto an indexed collection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_schema.h"
#include "fuzz_util.h"
#include "tesk/engine/storage/wal_record.h"

using namespace tesk;
using namespace tesk::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = wal_record_from_json(text);
  if (!r.ok()) return 0;
  // A number beyond the 32-bit float range reads as an infinite element,
  // which writes as null; the write path refuses such vectors, so only
  // finite records must round-trip.
  bool finite = true;
  for (const Doc& d : r->docs) {
    for (const auto& [name, v] : d.vectors) finite = finite && vector_values_finite(v);
  }
  if (finite) {
    std::string again = wal_record_to_json(*r);
    auto r2 = wal_record_from_json(again);
    if (!r2.ok() || wal_record_to_json(*r2) != again) std::abort();
  }
  Collection c = fuzz::indexed_collection();
  c.apply_wal_record(std::move(*r));
  fuzz::query_every_column(c);
  fuzz::write_through_indexes(c);
  return 0;
}
