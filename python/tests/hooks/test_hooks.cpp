// Test-only module: reaches the internal conversions of tesk_native that
// have no public entry point of their own. The parameter classes are the
// ones tesk_native registers (pybind11 shares registered types between
// modules), so tesk_native is imported first.
#include <pybind11/pybind11.h>

#include "collection/helpers.h"
#include "convert.h"
#include "params.h"
#include "tesk/json.h"

namespace py = pybind11;
using namespace tesk::py_api;

namespace {

py::object dump(const std::optional<tesk::Json>& j) {
  if (!j) return py::none();
  return py::str(tesk::json_dump(*j));
}

}  // namespace

PYBIND11_MODULE(tesk_test_hooks, m) {
  py::module_::import("tesk_native");
  m.def("index_param_json", [](py::handle obj) { return dump(parse_index_param(obj)); });
  m.def("query_param_json", [](py::handle obj) { return dump(parse_query_param(obj)); });
  // JSON text → engine value → Python object, as results come back to Python.
  m.def("json_to_py", [](const std::string& text) {
    auto v = tesk::json_parse(text);
    if (!v.ok()) throw std::invalid_argument(v.error().message);
    return json_to_py(*v);
  });
  m.def("parse_expression_literal",
        [](const std::string& text) { return dump(parse_expression_literal(text)); });
  m.def("current_rss_mb", [] { return current_rss_mb(); });
  m.def("parse_metric_type",
        [](uint32_t code) { return static_cast<uint32_t>(parse_metric_type(code)); });
  m.def("parse_data_type",
        [](uint32_t code) { return static_cast<uint32_t>(parse_data_type(code)); });
}
