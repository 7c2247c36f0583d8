// The records every subsystem exchanges: documents and their stored vectors,
// the column schemas, the single-query record and the engine's open options.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tesk/flat_map.h"
#include "tesk/json.h"
#include "tesk/types.h"

namespace tesk {

namespace engine {
class ProximityGraph;
class IvfStructure;
}

struct DenseInt8 {
  std::vector<int8_t> codes;
  float scale = 0;
  bool operator==(const DenseInt8&) const = default;
};

struct DenseFp16 {
  std::vector<uint16_t> data;  // IEEE 754 half-precision bit patterns
  bool operator==(const DenseFp16&) const = default;
};

struct DenseInt4 {
  std::vector<uint8_t> nibbles;  // two 4-bit two's-complement values per byte, low first
  float scale = 0;
  uint64_t dim = 0;
  bool operator==(const DenseInt4&) const = default;
};

using DenseVec = std::vector<float>;
using SparseVec = std::map<std::string, double>;

// One stored vector value. The alternative order is the order in which the
// JSON reader tries them.
using StoredVector = std::variant<DenseVec, DenseInt8, DenseFp16, DenseInt4, SparseVec>;

// Decoded 32-bit floats of a dense variant; nullopt for Sparse.
std::optional<std::vector<float>> decode_dense(const StoredVector& v);
// The same values without a copy for Dense: a view of the stored floats, or of
// `scratch` after a quantized variant was decoded into it (valid until scratch
// changes). nullopt for Sparse.
std::optional<std::span<const float>> decode_dense_view(const StoredVector& v,
                                                        std::vector<float>& scratch);
float fp16_to_f32(uint16_t h);
// The values of packed 4-bit codes (two per byte, element 2j in the low
// nibble, 4-bit two's complement) times scale; stops after `dim` values (or
// when the bytes run out). The one INT4 decoder of the system.
void decode_i4(std::span<const uint8_t> nibbles, uint64_t dim, float scale,
               std::vector<float>& out);

// A store holds millions of these, so the maps are flat (one pointer each,
// null when empty; see flat_map.h): 64 bytes per document plus one block per
// non-empty map.
struct Doc {
  std::string id;
  std::optional<double> score;
  FlatMap<StoredVector> vectors;
  FlatMap<Json> fields;

  const Json* field(const std::string& name) const;
  bool has_field(const std::string& name) const { return fields.count(name) != 0; }
  const StoredVector* vector(const std::string& name) const;
  bool has_vector(const std::string& name) const { return vectors.count(name) != 0; }
  // Present only when the stored vector is the Dense variant.
  const DenseVec* dense_vec(const std::string& name) const;
  // Dense copied, quantized variants decoded; nullopt for Sparse or missing.
  std::optional<std::vector<float>> decode_dense_f32(const std::string& name) const;
};

struct FieldSchema {
  std::string name;
  DataType data_type = DataType::Undefined;
  bool nullable = false;
  std::optional<Json> index_param;
  bool operator==(const FieldSchema&) const = default;
};

struct VectorSchema {
  std::string name;
  DataType data_type = DataType::Undefined;
  uint32_t dimension = 0;  // 0: not fixed
  // The column's index settings. The structures an index build produces
  // are held apart from the JSON value as typed state: they are far too
  // large to live as JSON values, and schema copies share them. Each is set
  // only while index_param is an object, which then has no key of its own
  // for it; the schema file writes them back at their keys' sorted places
  // ("coarse_centroids", "graph", "postings"). Whoever replaces or clears
  // index_param replaces or clears them too. index_param_json() gives the
  // whole value as one JSON.
  std::optional<Json> index_param;
  // A built graph (HNSW, Vamana): the "graph" member.
  std::shared_ptr<const engine::ProximityGraph> graph = nullptr;
  // Built IVF lists: the "coarse_centroids" and "postings" members.
  std::shared_ptr<const engine::IvfStructure> ivf = nullptr;

  // Moves a "graph" member of index_param that a graph search could walk
  // (an object whose "adj" is an object) into `graph`, and IVF lists that
  // parse into `ivf`.
  void absorb_built_structures();
  std::optional<Json> index_param_json() const;
  bool operator==(const VectorSchema& o) const;
};

struct CollectionSchema {
  std::string name;
  std::vector<FieldSchema> fields;
  std::vector<VectorSchema> vectors;

  // False at the first name that repeats among fields, then vectors.
  bool validate_unique_names() const;
  bool operator==(const CollectionSchema&) const = default;
};

struct Fts {
  std::optional<std::string> query_string;
  std::optional<std::string> match_string;
};

struct Query {
  std::string field_name;
  std::optional<std::string> id;
  std::optional<std::vector<double>> vector;
  std::optional<std::map<std::string, double>> sparse_vector;
  std::optional<Json> param;
  std::optional<Fts> fts;
  std::optional<std::map<std::string, Json>> filter;
  std::optional<std::string> filter_expr;

  bool has_fts() const;
};

// The open options the engine itself consults.
struct CollectionOption {
  uint32_t segment_num = 0;
  bool read_only = false;
  bool enable_mmap = true;
};

}  // namespace tesk
