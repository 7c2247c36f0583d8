// libFuzzer target: DiskANN index files. Every input is parsed as a header
// and opened as a file; an index that opens is searched. Nothing may crash
// or read outside the file, whatever the bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "tesk/engine/index/diskann_index.h"
#include "tesk/engine/index/diskann_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tesk::engine;
  (void)DiskAnnHeader::from_bytes(std::span<const uint8_t>(data, size));

  static const std::string path = fuzz::scratch_dir("diskann") + "/index.diskann";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto idx = DiskAnnIndex::open(path);
  if (idx.ok()) {
    std::vector<float> q(std::min<size_t>((*idx)->dim(), 64), 0.5f);
    std::vector<uint32_t> seeds = {0, 1, 2, 0xFFFFFFFFu};
    (void)(*idx)->search_raw(q, 10, 32, 2, seeds);
    (void)(*idx)->search_raw({}, 3, 0, 0);
  }
  return 0;
}
