// libFuzzer target for schema.json, index metadata included: the reader,
// its round trip, and a collection built on the schema that is written to
// and queried through every index the metadata describes (graphs, IVF
// lists, inverted and full-text declarations).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_util.h"

using namespace tesk;
using namespace tesk::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = collection_schema_from_json(text);
  if (!s.ok()) return 0;
  std::string once = collection_schema_to_json(*s, true);
  auto s2 = collection_schema_from_json(once);
  if (!s2.ok() || collection_schema_to_json(*s2, true) != once) std::abort();

  Collection c(std::move(*s));
  std::vector<Doc> docs;
  for (int i = 0; i < 4; ++i) {
    Doc d;
    d.id = "d" + std::to_string(i);
    for (const auto& f : c.schema.fields) {
      d.fields[f.name] = f.data_type == DataType::String ? Json("alpha text") : Json(i);
    }
    for (const auto& v : c.schema.vectors) {
      if (v.dimension == 0 || v.dimension > 4096) continue;
      d.vectors[v.name] = DenseVec(std::vector<float>(v.dimension, 0.25f * static_cast<float>(i)));
    }
    docs.push_back(std::move(d));
  }
  if (c.validate_doc_vectors(docs).ok()) c.insert(std::move(docs));
  c.rebuild_in_memory_indexes();
  fuzz::query_every_column(c);
  fuzz::write_through_indexes(c);
  return 0;
}
