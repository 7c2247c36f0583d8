// The in-memory form of a column's proximity graph (the `graph` member of its
// index metadata: `adj`, `entry_id`, `entry_ids`).
//
// A built graph can hold a hundred million neighbour references, so it never
// lives as JSON values: ids are kept once each in a table sorted in ascending
// byte order (a node's number is therefore also its byte-order rank, which is
// what the search needs to break score ties), adjacency as CSR arrays of node
// numbers, seeds as node numbers. The object is immutable and shared between
// schema copies through std::shared_ptr<const ProximityGraph>.
//
// The table holds every id the graph mentions: `adj` keys, neighbour ids that
// are no key, seed ids and `entry_id` (even ""), because the search resolves
// all of them against the documents. Only nodes marked `has_adj` are `adj`
// keys when the graph is written.
//
// A graph read from a file may have an irregular shape (an `adj` value that
// is not an array, elements that are not strings, missing or extra members).
// Its search-relevant content is still held in integer form — a non-array
// value as an empty list, non-string elements dropped, exactly the way the
// search would skip them — and the original value is kept beside it so that
// writing it back reproduces it byte for byte.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tesk/error.h"
#include "tesk/json.h"

namespace tesk::engine {

class ProximityGraph {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The parts of a graph. `ids` strictly ascending (byte order); `offsets`
  // has ids.size() + 1 entries; every node number is below ids.size().
  struct Parts {
    std::vector<std::string> ids;
    std::vector<uint8_t> has_adj;
    std::vector<uint64_t> offsets;
    std::vector<uint32_t> neighbours;
    std::vector<uint32_t> entry_ids;
    uint32_t entry_id = kNone;  // kNone: `entry_id` absent or not a string
    std::optional<Json> raw;    // the original value of an irregular graph
  };

  explicit ProximityGraph(Parts parts);

  // Number of ids in the table.
  size_t size() const { return p_.ids.size(); }
  const std::string& id(uint32_t node) const { return p_.ids[node]; }
  const std::vector<std::string>& ids() const { return p_.ids; }
  bool has_adj(uint32_t node) const { return p_.has_adj[node] != 0; }
  std::span<const uint32_t> neighbours(uint32_t node) const {
    return {p_.neighbours.data() + p_.offsets[node], p_.offsets[node + 1] - p_.offsets[node]};
  }
  std::span<const uint32_t> entry_ids() const { return p_.entry_ids; }
  uint32_t entry_id() const { return p_.entry_id; }
  // The original JSON value when the shape was irregular, else nullptr.
  const Json* raw() const { return p_.raw ? &*p_.raw : nullptr; }

  // Number of `adj` keys and of neighbour references in them.
  size_t adj_count() const { return adj_count_; }
  size_t edge_count() const { return p_.neighbours.size(); }
  // Elements of the `adj` arrays as written, non-string ones included.
  size_t listed_edge_count() const;

  // The node number of an id, or kNone.
  uint32_t find(std::string_view id) const;

  // The graph as a JSON value (for diagnostics, tests and callers that need
  // the DOM; never on a hot path).
  Json to_json() const;

  // Equal content: the same JSON value.
  bool same_as(const ProximityGraph& other) const;

 private:
  Parts p_;
  size_t adj_count_ = 0;
};

using GraphPtr = std::shared_ptr<const ProximityGraph>;

// A graph from lists given per key (node ids need not be sorted or distinct;
// a repeated key keeps its later list). Used by the builds and by tests.
struct GraphLists {
  std::vector<std::pair<std::string, std::vector<std::string>>> adj;
  std::vector<std::string> entry_ids;
};
GraphPtr make_graph(const GraphLists& lists);

// Writes the graph's JSON text: exactly what JsonWriter would print for
// to_json(). `depth` is the number of containers enclosing the value, which
// fixes the indentation of pretty output.
void write_graph_json(std::string& out, const ProximityGraph& g, bool pretty, size_t depth);
// The same through a writer positioned where the value goes (after a key).
void write_graph_json(JsonWriter& w, const ProximityGraph& g);

// Reads one JSON value at the reader's position. A value that is an object
// whose `adj` is an object becomes a graph (irregular shapes keep their raw
// value); anything else is returned as JSON in `other`.
struct ParsedGraph {
  GraphPtr graph;
  std::optional<Json> other;
};
ParsedGraph read_graph_json(JsonReader& r);  // throws JsonError like the reader
// From a JSON value (e.g. an index parameter given as a DOM); nullptr when
// the value is not an object with an object `adj`.
GraphPtr graph_from_json(const Json& v);
Result<GraphPtr> graph_from_text(std::string_view text);

}  // namespace tesk::engine
