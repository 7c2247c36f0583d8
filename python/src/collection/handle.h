// The Python class Collection and the module's lifecycle functions.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tesk::py_api {

namespace py = pybind11;

// create_and_open, open and destroy, each with its _status form.
void register_lifecycle_functions(py::module_& m);
// The Collection class with every method group.
void register_collection_class(py::module_& m);

// destroy of a path; raises the mapped engine error.
void destroy_path(const std::string& path);

}  // namespace tesk::py_api
