#include "tesk/engine/query/graph_resolver.h"

#include <algorithm>
#include <cstring>

#include "tesk/engine/simd/simd.h"
#include "tesk/engine/storage/doc_store.h"

namespace tesk::engine {

namespace {

const float* block_floats(const uint32_t* block) { return reinterpret_cast<const float*>(block); }


// A graph whose nodes have more neighbours than this keeps its CSR form
// only: blocks are as wide as the widest node.
constexpr size_t kMaxBlockDegree = 512;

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

// The fallback seed: the first live slot from `from` on holding a dense
// vector, other than `skip`.
void find_fallback(const DocStore& docs, const std::string& column, const ProximityGraph& g,
                   GraphSlots& out, uint32_t from, uint32_t skip) {
  out.has_fallback = false;
  out.fallback_slot = out.fallback_doc_slot = out.fallback_vector_slot = UINT32_MAX;
  out.fallback_node = ProximityGraph::kNone;
  for (uint32_t s = from; s < docs.slot_count(); ++s) {
    if (s == skip || !docs.is_live(s) || !has_dense(docs, s, column)) continue;
    const std::string& id = docs.at(s).id;
    out.has_fallback = true;
    out.fallback_slot = s;
    out.fallback_node = g.find(id);
    if (out.fallback_node == ProximityGraph::kNone) {
      resolve_id(docs, id, column, out.fallback_doc_slot, out.fallback_vector_slot);
    }
    return;
  }
}

std::shared_ptr<GraphSlots> compute(const DocStore& docs, const std::string& column,
                                    const ProximityGraph& g) {
  auto out = std::make_shared<GraphSlots>();
  out->vector_slot.resize(g.size());
  out->doc_slot.resize(g.size());
  for (uint32_t node = 0; node < g.size(); ++node) {
    resolve_id(docs, g.id(node), column, out->doc_slot[node], out->vector_slot[node]);
  }
  // The seed of last resort: the first document in storage order holding a
  // dense vector (its id's last dense document supplies the vector).
  find_fallback(docs, column, g, *out, 0, UINT32_MAX);
  std::vector<float> scratch;
  const uint32_t dim = docs.rows(column).dim();
  size_t degree = 0;
  for (uint32_t node = 0; node < g.size(); ++node) {
    degree = std::max(degree, g.neighbours(node).size());
  }
  if (dim > 0 && g.size() > 0 && degree <= kMaxBlockDegree) {
    out->node_dim = dim;
    out->node_degree = static_cast<uint32_t>(degree);
    // Blocks start on cache lines: a vector then spans as few as it can.
    out->node_stride = (size_t(dim) + 1 + degree + 15) / 16 * 16;
    out->node_block.assign(out->node_stride * g.size(), 0);
    out->node_ok.assign(g.size(), 0);
    out->node_norm2.assign(g.size(), 0.0f);
    for (uint32_t node = 0; node < g.size(); ++node) {
      uint32_t* block = out->node_block.data() + out->node_stride * node;
      std::span<const uint32_t> nb = g.neighbours(node);
      block[dim] = static_cast<uint32_t>(nb.size());
      std::copy(nb.begin(), nb.end(), block + dim + 1);
      uint32_t slot = out->vector_slot[node];
      if (slot == UINT32_MAX) continue;
      auto v = docs.dense_f32(slot, column, scratch);
      if (!v || v->size() != dim) continue;
      std::memcpy(block, v->data(), size_t(dim) * sizeof(float));
      out->node_ok[node] = 1;
      out->node_norm2[node] = dot(block_floats(block), block_floats(block), dim);
    }
  }
  out->seed_offset.push_back(0);
  for (uint32_t node : g.entry_ids()) {
    uint32_t slot = out->vector_slot[node];
    out->seed_node.push_back(node);
    out->seed_slot.push_back(slot);
    out->seed_doc_slot.push_back(out->doc_slot[node]);
    if (slot != UINT32_MAX) {
      if (auto v = docs.dense_f32(slot, column, scratch)) {
        out->seed_floats.insert(out->seed_floats.end(), v->begin(), v->end());
      } else {
        out->seed_slot.back() = UINT32_MAX;
      }
    }
    out->seed_offset.push_back(static_cast<uint32_t>(out->seed_floats.size()));
  }
  return out;
}

}  // namespace

std::shared_ptr<const GraphSlots> GraphSlotsCache::get(const DocStore& docs,
                                                       const std::string& column,
                                                       const GraphPtr& graph) const {
  return cache_.get(column, graph, docs.version(), [&] { return compute(docs, column, *graph); });
}

void GraphSlotsCache::on_insert(const DocStore& docs, uint32_t slot, const Doc& doc,
                                uint64_t base_version) {
  patch(docs, slot, doc, base_version, false);
}

void GraphSlotsCache::on_remove(const DocStore& docs, uint32_t slot, const Doc& doc,
                                uint64_t base_version) {
  patch(docs, slot, doc, base_version, true);
}

void GraphSlotsCache::patch(const DocStore& docs, uint32_t slot, const Doc& doc,
                            uint64_t base_version, bool removing) {
  cache_.patch(base_version, docs.version(), [&](const std::string& column, const void* graph,
                                                 GraphSlots& gs) {
    const auto& g = *static_cast<const ProximityGraph*>(graph);
    uint32_t node = g.find(doc.id);
    if (node != ProximityGraph::kNone) {
      if (removing) {
        // The id is going: a delete removes all its documents, and a
        // replacement re-adds it through on_insert, which re-reads the
        // whole id chain.
        gs.doc_slot[node] = gs.vector_slot[node] = UINT32_MAX;
      } else {
        resolve_id(docs, doc.id, column, gs.doc_slot[node], gs.vector_slot[node]);
      }
      // A write may replace a document in its own slot: the packed copy of
      // this node's vector is no longer trusted.
      for (size_t i = 0; i < gs.seed_node.size(); ++i) {
        if (gs.seed_node[i] == node) gs.seed_slot[i] = UINT32_MAX;
      }
      if (node < gs.node_ok.size()) gs.node_ok[node] = 0;
    }
    if (removing) {
      if (gs.has_fallback && gs.fallback_slot == slot) {
        find_fallback(docs, column, g, gs, slot + 1, slot);
      }
    } else if (has_dense(docs, slot, column) && (!gs.has_fallback || slot < gs.fallback_slot)) {
      find_fallback(docs, column, g, gs, slot, UINT32_MAX);
    } else if (gs.has_fallback && gs.fallback_node == ProximityGraph::kNone &&
               docs.at(gs.fallback_slot).id == doc.id) {
      resolve_id(docs, doc.id, column, gs.fallback_doc_slot, gs.fallback_vector_slot);
    }
  });
}

void GraphSlotsCache::clear() {
  cache_.clear();
}

}  // namespace tesk::engine
