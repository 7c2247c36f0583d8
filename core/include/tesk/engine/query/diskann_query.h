// Queries on a DiskANN column: the index file is searched for candidates,
// and the documents the file does not describe as they are now — written
// after the build, or changed since — are scored exactly beside them.
//
// One opened index per (collection state, column, file identity) is shared
// by every handle of the state: a file replaced by a rebuild (here or in
// another handle) has another identity, so the next query opens it. The
// set of documents to score exactly is kept per (column, index) and patched
// by every document write, so a query never walks the whole collection.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tesk/engine/index/diskann_index.h"
#include "tesk/engine/query/derived_cache.h"
#include "tesk/error.h"
#include "tesk/model.h"

namespace tesk::engine {

struct CollectionData;
class DocStore;

class DiskAnnCache {
 public:
  DiskAnnCache() = default;
  // The entries describe one store: a copied collection starts without any.
  DiskAnnCache(const DiskAnnCache&) {}
  DiskAnnCache& operator=(const DiskAnnCache&) {
    clear();
    return *this;
  }

  // The opened index of the file at `path` for the column: the cached one
  // while the file is the same file, else a fresh open (under the cache's
  // mutex, so concurrent first queries open it once).
  Result<std::shared_ptr<const DiskAnnIndex>> index(const std::string& column,
                                                    const std::string& path) const;

  // Ascending live slots holding a dense vector (any encoding) in the column
  // that the index does not describe: their id is not in the file, or their
  // vector is not the one the file holds for that id. Callers hold the
  // collection's reader lock.
  std::shared_ptr<const std::vector<uint32_t>> delta(
      const DocStore& docs, const std::string& column,
      const std::shared_ptr<const DiskAnnIndex>& index) const;

  // Keeps the sets current through one document write (see
  // DerivedCache::patch for the version rule).
  void on_insert(const DocStore& docs, uint32_t slot, uint64_t base_version);
  void on_remove(const DocStore& docs, uint32_t slot, uint64_t base_version);

  // Drops what was opened or derived for the column (after a rebuild).
  void forget(const std::string& column);
  void clear();

 private:
  struct Opened {
    std::string column;
    std::string path;
    std::string identity;
    std::shared_ptr<const DiskAnnIndex> index;
  };
  mutable std::mutex mu_;  // guards opened_
  mutable std::vector<Opened> opened_;
  mutable DerivedCache<std::vector<uint32_t>> deltas_;
};

// Whether the slot's vector in the column is not the one the index file
// holds for its id (an id absent from the file counts as changed). A
// quantized vector matches when it is the quantization of the file's.
bool differs_from_file(const DocStore& docs, uint32_t slot, const std::string& column,
                       const DiskAnnIndex& index);

// Answers a single query through the column's DiskANN index file: nullopt
// when that path does not apply (the column is no DiskANN column with a
// built file inside `collection_dir`, or the query has no dense vector).
// Errors: the open errors of DiskAnnIndex. Records the query's visited
// count in the collection's telemetry. Results are copies of the stored
// documents with their scores, best first, unprojected.
std::optional<Result<std::vector<Doc>>> diskann_query(const CollectionData& c, const Query& q,
                                                      uint64_t topk,
                                                      const std::string& collection_dir);

}  // namespace tesk::engine
