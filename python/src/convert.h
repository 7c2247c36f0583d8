// Conversion between Python values and the engine's JSON values.
#pragma once

#include <pybind11/pybind11.h>

#include "tesk/json.h"

namespace tesk::py_api {

namespace py = pybind11;

// Deepest nesting py_to_json accepts, well inside what the file reader reads
// back once the value sits inside a document inside a log record.
inline constexpr int kMaxFieldValueDepth = 128;

// None, bool, int (signed 64-bit), finite float, str, list, dict with str
// keys; anything else is a ValueError.
Json py_to_json(py::handle obj);
py::object json_to_py(const Json& v);

}  // namespace tesk::py_api
