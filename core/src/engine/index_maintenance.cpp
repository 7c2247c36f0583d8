#include "tesk/engine/index_maintenance.h"

#include <array>

#include "tesk/engine/collection.h"
#include "tesk/engine/index/families.h"
#include "tesk/engine/query/fts_index_query.h"
#include "tesk/index_meta.h"

namespace tesk::engine {

namespace {

// The inverted scalar indexes: one per column in Collection::inverted_indexes,
// filing each document's id under its value of the column.
class InvertedMaintainer final : public IndexMaintainer {
 public:
  void on_insert(Collection& c, uint32_t slot, const Doc& doc) const override {
    for (auto& [name, idx] : c.inverted_indexes) {
      const Json* v = doc.fields.empty() ? nullptr : doc.field(name);
      if (!idx.slots_current(c.docs)) {
        // Recomputed from the documents, this one included.
        idx.sync_slots(c.docs, name);
      } else if (v) {
        idx.insert_slot(*v, slot);
      }
      if (v) idx.insert_doc(*v, doc.id);
    }
  }

  void on_remove(Collection& c, uint32_t slot, const Doc& doc) const override {
    for (auto& [name, idx] : c.inverted_indexes) {
      idx.sync_slots(c.docs, name);
      if (const Json* v = doc.field(name)) {
        idx.remove_slot(*v, slot);
        idx.remove_doc(*v, doc.id);
      }
    }
  }

  // Every scalar column whose index parameter marks a built inverted index,
  // in schema order; indexes filed under other names are kept.
  void on_rebuild(Collection& c) const override {
    for (const FieldSchema& f : c.schema.fields) {
      if (!f.index_param || !f.index_param->is_object()) continue;
      const Json& p = *f.index_param;
      if (declares_family(p, IndexFamily::Inverted) && index_meta::is_built(p)) {
        c.build_inverted_index(f.name,
                               index_meta::read_bool(p, {"enable_range_optimization"}, false));
      }
    }
  }
};

// What queries derive from a built graph or IVF structure: the graph's nodes
// resolved to slots, and the documents a structure does not cover. Patched
// per written document, so a query after a small write does not recompute
// them over the whole collection.
class DerivedStateMaintainer final : public IndexMaintainer {
 public:
  void on_insert(Collection& c, uint32_t slot, const Doc& doc) const override {
    c.graph_slots.on_insert(c.docs, slot, doc, c.maintained_version);
    c.uncovered.on_insert(c.docs, slot, doc.id, c.maintained_version);
    c.diskann.on_insert(c.docs, slot, c.maintained_version);
    c.maintained_version = c.docs.version();
  }

  void on_remove(Collection& c, uint32_t slot, const Doc& doc) const override {
    c.graph_slots.on_remove(c.docs, slot, doc, c.maintained_version);
    c.uncovered.on_remove(c.docs, slot, c.maintained_version);
    c.diskann.on_remove(c.docs, slot, c.maintained_version);
    c.maintained_version = c.docs.version();
  }

  // Derived on demand from the loaded structures.
  void on_rebuild(Collection&) const override {}
};

// The full-text indexes: one per column in Collection::fts_indexes.
class FullTextMaintainer final : public IndexMaintainer {
 public:
  void on_insert(Collection& c, uint32_t, const Doc& doc) const override {
    if (!c.fts_indexes.empty()) fts_on_insert(c, doc);
  }
  void on_remove(Collection& c, uint32_t, const Doc& doc) const override {
    if (!c.fts_indexes.empty()) fts_on_remove(c, doc);
  }
  void on_rebuild(Collection& c) const override { rebuild_fts_indexes(c); }
};

const InvertedMaintainer kInverted;
const FullTextMaintainer kFullText;
const DerivedStateMaintainer kDerived;
const std::array<const IndexMaintainer*, 3> kMaintainers{&kInverted, &kFullText, &kDerived};

}  // namespace

std::span<const IndexMaintainer* const> index_maintainers() { return kMaintainers; }

void maintain_insert(Collection& c, uint32_t slot, const Doc& doc) {
  for (const IndexMaintainer* m : kMaintainers) m->on_insert(c, slot, doc);
}

void maintain_remove(Collection& c, uint32_t slot, const Doc& doc) {
  for (const IndexMaintainer* m : kMaintainers) m->on_remove(c, slot, doc);
}

void rebuild_indexes(Collection& c) {
  for (const IndexMaintainer* m : kMaintainers) m->on_rebuild(c);
}

}  // namespace tesk::engine
