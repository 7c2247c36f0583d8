// Document methods of the collection handle.
#pragma once

#include <pybind11/pybind11.h>

#include "collection/state.h"

namespace tesk::py_api {

namespace py = pybind11;

// insert/upsert/update/delete (with their _status forms), delete_by_filter,
// get, fetch, count and flush on the Collection class.
void register_document_methods(py::class_<PyCollection>& cls);

}  // namespace tesk::py_api
