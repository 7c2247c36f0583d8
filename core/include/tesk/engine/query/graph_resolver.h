// Graph nodes resolved to document slots, for the graph search.
//
// A graph names documents by id; the search needs, per node, the slot of
// the last document with that id (the document a result stands for) and the
// slot of the last one whose vector in the column is dense in any encoding
// (the vector the node is scored with). The arrays depend only on the graph
// and the documents, so they are computed once per (graph, store content)
// and shared by the queries that follow until the next write.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tesk/engine/index/proximity_graph.h"
#include "tesk/engine/query/derived_cache.h"
#include "tesk/engine/storage/huge_pages.h"
#include "tesk/model.h"

namespace tesk::engine {

class DocStore;

struct GraphSlots {
  std::vector<uint32_t> vector_slot;  // by node; kNoSlot when none
  std::vector<uint32_t> doc_slot;     // by node; kNoSlot when none
  // The first document in storage order holding a dense vector in the
  // column (the seed of last resort); absent when there is none.
  bool has_fallback = false;
  uint32_t fallback_slot = UINT32_MAX;  // the fallback document's own slot
  uint32_t fallback_node = ProximityGraph::kNone;
  uint32_t fallback_vector_slot = UINT32_MAX;
  uint32_t fallback_doc_slot = UINT32_MAX;
  // A copy of the stored seeds' vectors side by side (the graph's
  // `entry_ids` in order), so that a query scores all of them from one
  // block of memory: seed i is node seed_node[i], its vector was read from
  // slot seed_slot[i] (kNoSlot: none, or rewritten since) and lies at
  // seed_floats[seed_offset[i], seed_offset[i + 1]). A seed whose node now
  // resolves to another slot is read from the store instead.
  // seed_doc_slot[i] is the node's doc_slot while seed_slot[i] is set.
  std::vector<uint32_t> seed_node;
  std::vector<uint32_t> seed_slot;
  std::vector<uint32_t> seed_doc_slot;
  std::vector<uint32_t> seed_offset;
  std::vector<float> seed_floats;
  // Every node in one block of memory, node i at node_block[i * node_stride]:
  // its vector (node_dim floats), then its neighbour count and neighbour
  // numbers (at most node_degree of them). The walk reads a node's
  // neighbours next to the vector it scored the node with, and a
  // neighbour's vector at a known place instead of resolving its slot
  // first. node_ok[i] says whether the vector of block i is the node's
  // current one (of the column's dimension; a quantized one decoded); a
  // write that touches the node's id clears it and the walk then reads the
  // store. Empty when the column has no fixed dimension or a node has more
  // neighbours than a block is made for.
  uint32_t node_dim = 0;
  uint32_t node_degree = 0;
  size_t node_stride = 0;  // in 4-byte words
  std::vector<uint32_t, HugePageAllocator<uint32_t>> node_block;
  std::vector<uint8_t> node_ok;
  // node_norm2[i]: the squared norm of block i's vector (dot of the vector
  // with itself, the kernel a cosine score uses), while node_ok[i] is set.
  std::vector<float> node_norm2;
};

class GraphSlotsCache {
 public:
  // Callers hold the collection's reader lock; several may call at once.
  std::shared_ptr<const GraphSlots> get(const DocStore& docs, const std::string& column,
                                        const GraphPtr& graph) const;
  void clear();

  // Keeps the entries current through one document write (callers hold the
  // writer lock); see DerivedCache::patch for which entries are patched.
  void on_insert(const DocStore& docs, uint32_t slot, const Doc& doc, uint64_t base_version);
  void on_remove(const DocStore& docs, uint32_t slot, const Doc& doc, uint64_t base_version);

 private:
  void patch(const DocStore& docs, uint32_t slot, const Doc& doc, uint64_t base_version,
             bool removing);
  DerivedCache<GraphSlots> cache_;
};

}  // namespace tesk::engine
