// libFuzzer target for a documents file (docs.json, docs-{k}.json): the
// reader, the documents placed in an indexed collection as a load places
// them, queries and writes over them, and a snapshot of them that must load
// again.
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
  std::vector<Doc> docs;
  try {
    JsonReader r(text);
    if (r.peek() != '[') return 0;
    r.begin_array();
    while (r.next_element()) docs.push_back(read_doc(r));
    r.expect_end();
  } catch (JsonError&) {
    return 0;
  }
  Collection c = fuzz::indexed_collection();
  c.docs.assign(std::move(docs));
  c.rebuild_in_memory_indexes();
  fuzz::query_every_column(c);
  if (fuzz::all_vectors_finite(c)) {
    // What was loaded must survive a checkpoint.
    const std::string& dir = fuzz::scratch_dir("docs");
    fuzz::clear_dir(dir);
    if (!write_snapshot_files(c, dir).ok()) std::abort();
    auto loaded = load_from_path(dir);
    if (!loaded.ok() || loaded->collection.docs.size() != c.docs.size()) std::abort();
  }
  fuzz::write_through_indexes(c);
  return 0;
}
