// set_default_jieba_dict_dir / get_default_jieba_dict_dir, and the location of
// the built-in dictionary (package data installed beside the module).
#include "segmenter.h"

#include <dlfcn.h>

#include <string>

#include "args.h"
#include "tesk/engine/index/segmenter.h"

namespace py = pybind11;

namespace tesk::py_api {

namespace {

// The directory holding the built-in dict.txt: "tesk_native_dict" beside the
// shared object this code is part of. dladdr works during module
// initialisation, before the import machinery has set __file__.
std::string builtin_dict_dir() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&builtin_dict_dir), &info) == 0 || !info.dli_fname) return {};
  std::string so = info.dli_fname;
  size_t slash = so.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : so.substr(0, slash);
  return dir + "/tesk_native_dict";
}

}  // namespace

void register_segmenter_functions(py::module_& m) {
  engine::set_builtin_jieba_dict_dir(builtin_dict_dir());
  m.def(
      "set_default_jieba_dict_dir",
      [](py::object path) {
        std::string dir = arg_path(path, "set_default_jieba_dict_dir", "path");
        if (auto err = engine::set_jieba_dict_dir(dir)) raise_py(PyExc_ValueError, *err);
      },
      py::arg("path"),
      sig_doc("set_default_jieba_dict_dir(path)",
              "Load {path}/dict.txt and make it the segmenter's dictionary for every later\n"
              "tokenization (it replaces the built-in one entirely). Raises ValueError when\n"
              "the file cannot be opened or loaded; the previous dictionary stays then.")
          .c_str());
  m.def(
      "get_default_jieba_dict_dir",
      []() -> py::object {
        auto dir = engine::get_jieba_dict_dir();
        if (!dir) return py::none();
        return py::str(*dir);
      },
      sig_doc("get_default_jieba_dict_dir()",
              "The directory last set with set_default_jieba_dict_dir, or None while the\n"
              "built-in dictionary is in use.")
          .c_str());
}

}  // namespace tesk::py_api
