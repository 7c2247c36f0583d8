// Index and query parameter classes, the constant namespaces, and their
// conversion into the JSON parameter objects stored in index metadata and
// laid over it at query time.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tesk/json.h"

namespace tesk::py_api {

namespace py = pybind11;

// Index parameter classes. Immutable once built; metric_type and
// quantize_type are codes that are only checked when an index is built.
struct HnswIndexParam {
  uint32_t metric_type = 2;
  uint32_t m = 50;
  uint32_t ef_construction = 500;
  uint32_t quantize_type = 0;
  bool use_contiguous_memory = false;
};

struct HnswRabitqIndexParam {
  uint32_t metric_type = 2;
  uint32_t total_bits = 7;
  uint32_t num_clusters = 16;
  uint32_t m = 50;
  uint32_t ef_construction = 500;
  uint32_t sample_count = 0;
  // The quantization is fixed by the class.
  static constexpr uint32_t kQuantizeType = 4;
};

struct IvfIndexParam {
  uint32_t metric_type = 2;
  uint32_t n_list = 10;
  uint32_t n_iters = 10;
  bool use_soar = false;
  uint32_t quantize_type = 0;
};

struct FlatIndexParam {
  uint32_t metric_type = 2;
  uint32_t quantize_type = 0;
};

struct VamanaIndexParam {
  uint32_t metric_type = 2;
  uint32_t max_degree = 64;
  uint32_t search_list_size = 100;
  double alpha = 1.2;
  bool saturate_graph = false;
  bool use_contiguous_memory = false;
  bool use_id_map = false;
  uint32_t quantize_type = 0;
};

struct DiskAnnIndexParam {
  uint32_t metric_type = 2;
  uint32_t max_degree = 100;
  uint32_t list_size = 50;
  uint32_t pq_chunk_num = 0;
  uint32_t quantize_type = 0;
};

struct InvertIndexParam {
  bool enable_range_optimization = false;
  bool enable_extended_wildcard = false;
};

struct FtsIndexParam {
  std::string tokenizer_name = "standard";
  std::vector<std::string> filters{"lowercase"};
  std::string extra_params;
};

// Query parameter classes.
struct HnswQueryParam {
  uint32_t ef = 300;
  double radius = 0.0;
  bool is_linear = false;
  bool is_using_refiner = false;
  uint32_t prefetch_offset = 0;
  uint32_t prefetch_lines = 0;
};

struct HnswRabitqQueryParam {
  uint32_t ef = 300;
  double radius = 0.0;
  bool is_linear = false;
  bool is_using_refiner = false;
};

struct IvfQueryParam {
  uint32_t nprobe = 10;
  bool is_using_refiner = false;
  double radius = 0.0;
  bool is_linear = false;
};

struct VamanaQueryParam {
  uint32_t ef_search = 200;
  double radius = 0.0;
  bool is_linear = false;
  bool is_using_refiner = false;
};

struct DiskAnnQueryParam {
  uint32_t list_size = 300;
};

struct FtsQueryParam {
  std::string default_operator;  // "", "AND" or "OR"
};

// An index parameter object into its JSON object (keys ascending); None gives
// nullopt. Raises ValueError "unsupported index_param type" for anything else.
std::optional<Json> parse_index_param(py::handle obj);
// A query parameter object into its JSON object; None gives nullopt. Raises
// ValueError "unsupported query param type" for anything else.
std::optional<Json> parse_query_param(py::handle obj);

// Sets __doc__ to None on a class whose docstring is only its text signature.
void clear_empty_doc(py::handle cls);

// DataType, MetricType, IndexType, QuantizeType, LogLevel, LogType.
void register_constant_namespaces(py::module_& m);
// The fourteen parameter classes, in registration order.
void register_param_classes(py::module_& m);

}  // namespace tesk::py_api
