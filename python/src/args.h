// Argument extraction with the errors the API promises: TypeError naming the
// argument for a wrong type (a str is never a sequence), OverflowError naming
// the argument and its range for an integer out of range (a negative value
// for an unsigned parameter included), and only True/False for bools.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesk::py_api {

namespace py = pybind11;

[[noreturn]] void raise_type_error(const char* func, const char* arg, const char* expected,
                                   py::handle got);
[[noreturn]] void raise_py(PyObject* exc_type, const std::string& message);

std::string arg_str(py::handle h, const char* func, const char* arg);
std::optional<std::string> arg_opt_str(py::handle h, const char* func, const char* arg);
// A file-system path: a str, or an os.PathLike whose __fspath__ gives a str.
std::string arg_path(py::handle h, const char* func, const char* arg);
bool arg_bool(py::handle h, const char* func, const char* arg);
int64_t arg_i64(py::handle h, const char* func, const char* arg);
int32_t arg_i32(py::handle h, const char* func, const char* arg);
uint32_t arg_u32(py::handle h, const char* func, const char* arg);
uint64_t arg_u64(py::handle h, const char* func, const char* arg);
std::optional<uint64_t> arg_opt_u64(py::handle h, const char* func, const char* arg);
double arg_f64(py::handle h, const char* func, const char* arg);
std::optional<double> arg_opt_f64(py::handle h, const char* func, const char* arg);
// A float that is neither NaN nor infinite (ValueError naming the argument).
double arg_finite_f64(py::handle h, const char* func, const char* arg);
// Any sequence but str/bytes.
py::sequence arg_sequence(py::handle h, const char* func, const char* arg);
std::vector<std::string> arg_str_list(py::handle h, const char* func, const char* arg);

// Adds `note` to the exception in flight (PEP 678: tracebacks show it under
// the message, str() of the exception stays as it was). Best effort.
void add_error_note(py::error_already_set& e, const std::string& note);

// Runs f; a Python error raised by it gets the note make_note() returns and
// propagates. The note is built only on error.
template <typename F, typename N>
auto with_error_note(F&& f, N&& make_note) -> decltype(f()) {
  try {
    return f();
  } catch (py::error_already_set& e) {
    add_error_note(e, make_note());
    throw;
  }
}

// "name(params)\n--\n\n" + doc: the form CPython reads text signatures from.
std::string sig_doc(const char* signature, const char* doc = "");

}  // namespace tesk::py_api
