// The layout of a collection directory as the module exposes it.
#pragma once

#include <pybind11/pybind11.h>

namespace tesk::py_api {

namespace py = pybind11;

// _DIRECTORY_FILES, _file_kind, _log_segment_seq, _snapshot_path
void register_directory_functions(py::module_& m);

}  // namespace tesk::py_api
