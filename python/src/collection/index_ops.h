// Index and column methods of the collection handle.
#pragma once

#include <pybind11/pybind11.h>

#include "collection/state.h"

namespace tesk::py_api {

namespace py = pybind11;

// drop_index, drop_column and set_index_option, each with its _status form.
void register_index_methods(py::class_<PyCollection>& cls);

}  // namespace tesk::py_api
