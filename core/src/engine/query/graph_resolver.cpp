#include "tesk/engine/query/graph_resolver.h"

#include <algorithm>

#include "tesk/engine/storage/doc_store.h"

namespace tesk::engine {

namespace {

bool has_dense(const DocStore& docs, uint32_t slot, const std::string& column) {
  VectorView v = docs.vector_view(slot, column);
  return v && !v.is_sparse();
}

// The last slot of the id's chain, and the last whose vector is dense.
void resolve_id(const DocStore& docs, std::string_view id, const std::string& column,
                uint32_t& doc_slot, uint32_t& vector_slot) {
  doc_slot = vector_slot = UINT32_MAX;
  for (uint32_t s = docs.first_slot(id); s != DocStore::kNone; s = docs.next_slot_same_id(s)) {
    doc_slot = s;
    if (has_dense(docs, s, column)) vector_slot = s;
  }
}

std::shared_ptr<const GraphSlots> compute(const DocStore& docs, const std::string& column,
                                          const ProximityGraph& g) {
  auto out = std::make_shared<GraphSlots>();
  out->vector_slot.resize(g.size());
  out->doc_slot.resize(g.size());
  for (uint32_t node = 0; node < g.size(); ++node) {
    resolve_id(docs, g.id(node), column, out->doc_slot[node], out->vector_slot[node]);
  }
  // The seed of last resort: the first document in storage order holding a
  // dense vector (its id's last dense document supplies the vector).
  for (uint32_t s = 0; s < docs.slot_count(); ++s) {
    if (!docs.is_live(s) || !has_dense(docs, s, column)) continue;
    const std::string& id = docs.at(s).id;
    out->has_fallback = true;
    out->fallback_node = g.find(id);
    if (out->fallback_node == ProximityGraph::kNone) {
      resolve_id(docs, id, column, out->fallback_doc_slot, out->fallback_vector_slot);
    }
    break;
  }
  return out;
}

}  // namespace

std::shared_ptr<const GraphSlots> GraphSlotsCache::get(const DocStore& docs,
                                                       const std::string& column,
                                                       const GraphPtr& graph) const {
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (size_t i = 0; i < entries_.size(); ++i) {
      Entry& e = entries_[i];
      if (e.column == column && e.graph == graph && e.version == docs.version()) {
        auto slots = e.slots;
        std::rotate(entries_.begin() + i, entries_.begin() + i + 1, entries_.end());
        return slots;
      }
    }
  }
  // Computed outside the lock: two readers may both compute the same
  // arrays, which is harmless.
  std::shared_ptr<const GraphSlots> slots = compute(docs, column, *graph);
  std::lock_guard<std::mutex> lk(mu_);
  if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
  entries_.push_back(Entry{column, graph, docs.version(), slots});
  return slots;
}

void GraphSlotsCache::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  entries_.clear();
}

}  // namespace tesk::engine
