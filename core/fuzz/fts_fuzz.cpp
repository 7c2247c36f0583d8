// libFuzzer target for fts_indexes.json: the reader, its round trip, and
// full-text queries and the index maintenance of writes once the indexes sit
// in a collection.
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
  auto m = fts_indexes_from_json(text);
  if (!m.ok()) return 0;
  std::string once = fts_indexes_to_json(*m);
  auto m2 = fts_indexes_from_json(once);
  if (!m2.ok() || fts_indexes_to_json(*m2) != once) std::abort();

  Collection c = fuzz::indexed_collection();
  c.fts_indexes = std::move(*m);
  fuzz::query_every_column(c);
  fuzz::write_through_indexes(c);
  return 0;
}
