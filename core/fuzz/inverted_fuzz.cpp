// libFuzzer target for inverted_indexes.json: the reader, the ordered maps
// rebuilt from it, its round trip, and filtered queries and writes through
// the indexes once they sit in a collection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_schema.h"
#include "fuzz_util.h"

using namespace tesk;
using namespace tesk::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = inverted_indexes_from_json(text);
  if (!m.ok()) return 0;
  for (auto& [name, idx] : *m) idx.reconstruct_range_map();
  std::string once = inverted_indexes_to_json(*m);
  auto m2 = inverted_indexes_from_json(once);
  if (!m2.ok() || inverted_indexes_to_json(*m2) != once) std::abort();

  Collection c = fuzz::indexed_collection();
  c.inverted_indexes = std::move(*m);
  c.sync_inverted_slots();
  fuzz::query_every_column(c);
  fuzz::write_through_indexes(c);
  return 0;
}
