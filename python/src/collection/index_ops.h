// Index and column operations of the collection handle: create_index,
// optimize, add_column, alter_column and their _status forms.
#pragma once

#include <pybind11/pybind11.h>

#include "collection/state.h"

namespace tesk::py_api {

namespace py = pybind11;

void register_index_ops(py::class_<PyCollection>& cls);

}  // namespace tesk::py_api
