// Conversion between Python values and the engine's records: JSON field
// values, stored vectors, and the integer codes of data types and metrics.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tesk/json.h"
#include "tesk/model.h"
#include "tesk/types.h"

namespace tesk::py_api {

namespace py = pybind11;

// Deepest nesting py_to_json accepts, well inside what the file reader reads
// back once the value sits inside a document inside a log record.
inline constexpr int kMaxFieldValueDepth = 128;

// None, bool, int (signed 64-bit), finite float, str, list, dict with str
// keys; anything else is a ValueError.
Json py_to_json(py::handle obj);
py::object json_to_py(const Json& v);

// A sequence of numbers (never a str) → Dense, narrowed to 32-bit floats; a
// dict of str → number → Sparse; anything else is a ValueError. Element
// values are not checked: the write path rejects non-finite ones.
StoredVector py_to_stored_vector(py::handle obj);
// Dense and the quantized variants as a list of floats (decoded), Sparse as
// a dict.
py::object stored_vector_to_py(const StoredVector& v);

// A sequence of numbers as 64-bit floats, with the argument-extraction
// errors (TypeError naming the argument) for a str, a non-sequence or a
// non-number element.
std::vector<double> arg_f64_vector(py::handle h, const char* func, const char* arg);
// A dict of str → number; TypeError naming the argument otherwise.
std::map<std::string, double> arg_sparse(py::handle h, const char* func, const char* arg);

// ValueError "unsupported DataType value: {}" for codes outside the valid set.
DataType parse_data_type(uint32_t code);
// ValueError "invalid argument: unsupported MetricType value: {}" above 4.
MetricType parse_metric_type(uint32_t code);
// None and blank texts give None; otherwise the text is parsed as a filter
// and returned unchanged, or the parse error is raised as ValueError.
std::optional<std::string> validate_filter_expr(const std::optional<std::string>& expr);

}  // namespace tesk::py_api
