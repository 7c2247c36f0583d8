// Keyword matching for the calls made once per query. The generic pybind11
// dispatcher turns every parameter name into a Python string on every call
// to look it up among the keywords, which costs microseconds on a call with
// many optional parameters; these functions take (*args, **kwargs) instead
// and match them against names interned once.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <vector>

namespace tesk::py_api {

namespace py = pybind11;

class CallArgs {
 public:
  // `positional`: how many of the leading names may be given by position;
  // `required`: how many of the leading names must be given.
  CallArgs(const char* func, std::initializer_list<const char*> names, size_t positional,
           size_t required);

  size_t size() const { return names_.size(); }

  // Fills out[0, size()) with the given argument of each name, or an empty
  // handle when it is not given. TypeError, worded as Python words it, for
  // surplus positional arguments, unknown or repeated keywords and missing
  // required arguments.
  void bind(const py::args& args, const py::kwargs& kwargs, py::handle* out) const;

 private:
  const char* func_;
  std::vector<const char*> names_;
  std::vector<py::object> interned_;
  size_t positional_;
  size_t required_;
};

// The argument, or `fallback` when it was not given.
inline py::handle given_or(py::handle h, py::handle fallback) { return h ? h : fallback; }

}  // namespace tesk::py_api
