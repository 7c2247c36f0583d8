// What Python code expects of the module's value classes beyond their
// attributes: a one-line repr that says what the object is, equality by
// content (with a hash: none of them changes after construction), pickling
// and copying, so that they can be compared, logged and sent to worker
// processes.
#pragma once

#include <pybind11/pybind11.h>

namespace tesk::py_api {

namespace py = pybind11;

// Adds the value behaviour to the parameter, option, document, query,
// schema, status and statistics classes already registered on `m`, and the
// private module function `_restore` that their pickles call.
void register_value_protocols(py::module_& m);

}  // namespace tesk::py_api
