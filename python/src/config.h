// Process-wide configuration (init / get_config), the small module functions
// and the DiskANN runtime switch.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace tesk::py_api {

namespace py = pybind11;

// The memory budget in MiB; 0 means none.
uint64_t memory_limit_mb();
// Marks the DiskANN runtime active (also done when an index is created).
void mark_diskann_loaded();

void register_hello(py::module_& m);
void register_config_functions(py::module_& m);   // init, get_config, require_module
void register_diskann_functions(py::module_& m);  // load/is_loaded/is_libaio_available
void register_diskann_constants(py::module_& m);

}  // namespace tesk::py_api
