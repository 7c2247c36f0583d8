/*
 * Binds a Python call's positional tuple and keyword dict to a fixed list of parameter names,
 * giving one borrowed handle per name. The constructor interns each name once. bind then fills
 * slots from the positional arguments, matches each keyword against the interned names, and
 * finally checks the leading required slots. Every failure is a TypeError worded like CPython's.
 */
#include "call_args.h"

#include <string>

#include "args.h"

namespace tesk::py_api {

CallArgs::CallArgs(const char* func, std::initializer_list<const char*> names, size_t positional,
                   size_t required)
    : func_(func), names_(names), positional_(positional), required_(required) {
  interned_.reserve(names_.size());
  for (const char* n : names_) {
    // PyUnicode_InternFromString returns a new reference, so it is stolen. Interning lets the
    // pointer comparison in bind match keywords written literally in Python source.
    interned_.push_back(py::reinterpret_steal<py::object>(PyUnicode_InternFromString(n)));
  }
}

void CallArgs::bind(const py::args& args, const py::kwargs& kwargs, py::handle* out) const {
  const size_t n = names_.size();
  // Every slot starts empty, because the repeated-keyword and missing-argument checks below test
  // for an empty handle.
  for (size_t i = 0; i < n; ++i) out[i] = py::handle();
  const auto given = static_cast<size_t>(PyTuple_GET_SIZE(args.ptr()));
  if (given > positional_) {
    raise_py(PyExc_TypeError, std::string(func_) + "() takes at most " +
                                  std::to_string(positional_) + " positional argument" +
                                  (positional_ == 1 ? "" : "s") + " (" + std::to_string(given) +
                                  " given)");
  }
  // These are borrowed references into the args tuple, valid only while the caller keeps args
  // alive.
  for (size_t i = 0; i < given; ++i) out[i] = PyTuple_GET_ITEM(args.ptr(), i);
  if (kwargs) {
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
      size_t at = n;
      for (size_t i = 0; i < n; ++i) {
        if (interned_[i].ptr() == key) {
          at = i;
          break;
        }
      }
      // Fallback for keyword strings that are not the interned objects, such as keys built at run
      // time. A non-str key skips this and is reported as unexpected.
      if (at == n && PyUnicode_Check(key)) {
        for (size_t i = 0; i < n; ++i) {
          if (PyUnicode_Compare(interned_[i].ptr(), key) == 0) {
            at = i;
            break;
          }
        }
      }
      if (at == n) {
        raise_py(PyExc_TypeError, std::string(func_) + "() got an unexpected keyword argument '" +
                                      py::str(key).cast<std::string>() + "'");
      }
      // A slot already filled, by position or by an earlier keyword, means two values. For
      // example, f(1, a=2) where 'a' is the first name.
      if (out[at]) {
        raise_py(PyExc_TypeError, std::string(func_) + "() got multiple values for argument '" +
                                      names_[at] + "'");
      }
      out[at] = value;
    }
  }
  // Only the first required_ names are checked, so required parameters must lead the name list.
  for (size_t i = 0; i < required_; ++i) {
    if (!out[i]) {
      raise_py(PyExc_TypeError, std::string(func_) + "() missing required argument: '" +
                                    names_[i] + "'");
    }
  }
}

}  // namespace tesk::py_api
