// Pickling, copying, to_dict() and numpy vector reads for Doc; pickling for
// Query.
#pragma once

#include <pybind11/pybind11.h>

namespace tesk::py_api {

// Adds the methods to the module's Doc class (registered before this).
void register_doc_extras(pybind11::module_& m);

}  // namespace tesk::py_api
