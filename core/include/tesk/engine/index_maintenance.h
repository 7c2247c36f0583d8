// Index maintenance on writes: the one place every kind of index that is
// kept in step with the documents plugs into.
//
// The document operations call maintain_insert after a document entered its
// slot, maintain_remove before it leaves (or is replaced or changed in
// place), and rebuild_indexes after a load. Each kind of index is an
// IndexMaintainer listed in maintenance.cpp; adding a kind adds its
// maintainer there and touches no document operation.
//
// Maintainers hold no state of their own: the indexes live in the
// collection (so that copying a collection copies them), and a maintainer
// finds them there. A maintainer reads the document's fields from `doc` and
// its vectors through the collection's store by `slot` (DocStore::
// vector_view, dense_f32, rows), never from doc.vectors alone.
#pragma once

#include <cstdint>
#include <span>

#include "tesk/model.h"

namespace tesk::engine {

class Collection;

class IndexMaintainer {
 public:
  virtual ~IndexMaintainer() = default;
  // The document in `slot` has just been added (or its new version put in
  // place); its vectors are already in the store.
  virtual void on_insert(Collection& c, uint32_t slot, const Doc& doc) const = 0;
  // The document in `slot` is about to go (or to be replaced or changed);
  // its vectors are still in the store.
  virtual void on_remove(Collection& c, uint32_t slot, const Doc& doc) const = 0;
  // Rebuild this kind's indexes from the schema and all documents (after a
  // load, when no index file was read).
  virtual void on_rebuild(Collection& c) const = 0;
};

// Every maintainer, in a fixed order.
std::span<const IndexMaintainer* const> index_maintainers();

void maintain_insert(Collection& c, uint32_t slot, const Doc& doc);
void maintain_remove(Collection& c, uint32_t slot, const Doc& doc);
void rebuild_indexes(Collection& c);

}  // namespace tesk::engine
