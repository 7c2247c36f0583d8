// Columnar insert of the collection handle (insert_columns).
#pragma once

#include <pybind11/pybind11.h>

#include "collection/state.h"

namespace tesk::py_api {

namespace py = pybind11;

// insert_columns and insert_columns_status on the Collection class.
void register_bulk_methods(py::class_<PyCollection>& cls);

}  // namespace tesk::py_api
