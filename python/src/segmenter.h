// The segmenter dictionary functions of the module.
#pragma once

#include <pybind11/pybind11.h>

namespace tesk::py_api {

// Points the engine at the built-in dictionary installed beside the module
// and registers set_default_jieba_dict_dir / get_default_jieba_dict_dir.
void register_segmenter_functions(pybind11::module_& m);

}  // namespace tesk::py_api
