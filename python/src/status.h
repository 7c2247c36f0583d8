// Status objects and the mapping of engine errors to Python exceptions.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tesk/error.h"
#include "tesk/model.h"

namespace tesk::py_api {

namespace py = pybind11;

struct PyStatus {
  int32_t code = 0;
  std::string message;
};

struct StatusWithCount {
  PyStatus status;
  uint64_t count = 0;
};

struct StatusWithDoc {
  PyStatus status;
  py::object doc = py::none();
};

// Documents stay engine records until read: every access builds a new list.
struct StatusWithDocs {
  PyStatus status;
  std::vector<Doc> docs;
};

struct StatusWithStats {
  PyStatus status;
  py::object stats = py::none();
};

struct StatusWithCollection {
  PyStatus status;
  py::object collection = py::none();
};

PyStatus status_ok();
PyStatus status_with_code(int32_t code, std::string message);
// Status from the Python exception currently being handled.
PyStatus status_err(py::error_already_set& err);

// Raises the Python exception of an engine error (message without prefix).
[[noreturn]] void pyerr_from_core_err(const Error& err);
// RuntimeError for failures that are not engine errors.
[[noreturn]] void py_internal_err(const std::string& message);

// Unwraps a result or raises its error.
template <typename T>
T unwrap(Result<T> r) {
  if (!r.ok()) pyerr_from_core_err(r.error());
  return std::move(r).value();
}
inline void unwrap(const Status& s) {
  if (!s.ok()) pyerr_from_core_err(s.error());
}

// Whether the exception is an error a status can report: KeyboardInterrupt,
// SystemExit and the other exceptions outside Exception are requests to
// stop, which the _status forms raise like the others.
inline bool is_error(py::error_already_set& e) {
  return e.matches(PyExc_Exception);
}

// Runs a raising form and turns an exception into a status instead.
template <typename F>
PyStatus status_of(F&& f) {
  try {
    f();
    return status_ok();
  } catch (py::error_already_set& e) {
    if (!is_error(e)) throw;
    return status_err(e);
  } catch (py::builtin_exception& e) {
    e.set_error();
    py::error_already_set err;
    return status_err(err);
  }
}

// status_of for the _status forms of methods whose only TypeErrors come from
// converting their arguments: those raise in both forms.
template <typename F>
PyStatus status_of_op(F&& f) {
  try {
    f();
    return status_ok();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_TypeError) || !is_error(e)) throw;
    return status_err(e);
  }
}

// StatusCode and Status.
void register_status_classes(py::module_& m);
// StatusWithCollection, StatusWithDocs, StatusWithDoc, StatusWithCount,
// StatusWithStats, in that order.
void register_status_with_payloads(py::module_& m);

}  // namespace tesk::py_api
