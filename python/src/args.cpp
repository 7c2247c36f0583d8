/*
 * Converts Python objects passed to bound functions into C++ strings, integers, floats, booleans
 * and sequences, and raises Python exceptions whose text names the function and the argument. Each
 * converter checks the exact Python type first, then range or finiteness, and on failure sets the
 * interpreter's error and throws py::error_already_set so pybind11 passes it back to Python. The
 * optional variants map None to nullopt and otherwise hand off to the plain converter. Two helpers
 * attach notes to a caught error and build docstrings that carry a text signature.
 */
#include "args.h"

#include <cmath>
#include <limits>

namespace tesk::py_api {

// The error indicator must be set before the throw, because py::error_already_set takes the
// pending Python error when it is built.
void raise_py(PyObject* exc_type, const std::string& message) {
  PyErr_SetString(exc_type, message.c_str());
  throw py::error_already_set();
}

// Produces messages such as "f() argument 'x' must be int, not str", taking the type name from the
// object.
void raise_type_error(const char* func, const char* arg, const char* expected, py::handle got) {
  std::string msg = std::string(func) + "() argument '" + arg + "' must be " + expected + ", not " +
                    Py_TYPE(got.ptr())->tp_name;
  raise_py(PyExc_TypeError, msg);
}

std::string arg_str(py::handle h, const char* func, const char* arg) {
  if (!PyUnicode_Check(h.ptr())) raise_type_error(func, arg, "str", h);
  Py_ssize_t n = 0;
  // This returns null when the text cannot be encoded as UTF-8, for example a lone surrogate. The
  // returned length is kept so embedded NUL characters are not cut off.
  const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
  if (!s) throw py::error_already_set();
  return std::string(s, static_cast<size_t>(n));
}

std::optional<std::string> arg_opt_str(py::handle h, const char* func, const char* arg) {
  if (h.is_none()) return std::nullopt;
  // The type is checked here as well, so that the message says "str or None" rather than only
  // "str".
  if (!PyUnicode_Check(h.ptr())) raise_type_error(func, arg, "str or None", h);
  return arg_str(h, func, arg);
}

std::string arg_path(py::handle h, const char* func, const char* arg) {
  if (PyUnicode_Check(h.ptr())) return arg_str(h, func, arg);
  // Only objects that declare __fspath__ are asked for it: bytes paths are
  // not taken, and the error stays about the argument.
  if (!PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(h.ptr())), "__fspath__")) {
    raise_type_error(func, arg, "str or os.PathLike", h);
  }
  // PyOS_FSPath returns a new reference, so the wrapper steals it instead of adding one.
  py::object fs = py::reinterpret_steal<py::object>(PyOS_FSPath(h.ptr()));
  if (!fs) throw py::error_already_set();
  // A __fspath__ that returns bytes or any other non-str gets its own TypeError, naming the type
  // that was returned.
  if (!PyUnicode_Check(fs.ptr())) {
    raise_py(PyExc_TypeError, std::string(func) + "() argument '" + arg +
                                  "' must be a path to a str, but its __fspath__ returned " +
                                  Py_TYPE(fs.ptr())->tp_name);
  }
  return arg_str(fs, func, arg);
}

bool arg_bool(py::handle h, const char* func, const char* arg) {
  // Only the True and False objects themselves are accepted: 0, 1 and other truthy objects are
  // refused.
  if (h.ptr() == Py_True) return true;
  if (h.ptr() == Py_False) return false;
  raise_type_error(func, arg, "bool", h);
}

namespace {

// "f() argument 'x' must be between lo and hi, not v" for an int outside the
// width of its parameter. The value is shown when it fits in 64 bits (the
// text of a huge int can be long, or refused by the interpreter).
[[noreturn]] void raise_out_of_range(const char* func, const char* arg, py::handle got,
                                     const std::string& lo, const std::string& hi) {
  std::string msg = std::string(func) + "() argument '" + arg + "' must be between " + lo +
                    " and " + hi;
  int overflow = 0;
  // On overflow this returns -1 with the overflow flag set and no pending error; any error it does
  // raise is cleared so the OverflowError below is the only one.
  long long v = PyLong_AsLongLongAndOverflow(got.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) PyErr_Clear();
  if (overflow == 0) {
    msg += ", not " + std::to_string(v);
  } else if (overflow > 0) {
    // A positive value too large for long long is tried as unsigned: 2**64-1 is shown in the
    // message, while 2**64 fails and the message has no value. Negative overflow never shows a
    // value.
    unsigned long long u = PyLong_AsUnsignedLongLong(got.ptr());
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
    } else {
      msg += ", not " + std::to_string(u);
    }
  }
  raise_py(PyExc_OverflowError, msg);
}

template <typename T>
std::string text(T v) {
  return std::to_string(v);
}

}  // namespace

int64_t arg_i64(py::handle h, const char* func, const char* arg) {
  if (!PyLong_Check(h.ptr())) raise_type_error(func, arg, "int", h);
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
  // A real -1 leaves no error pending, so -1 together with a pending error means the conversion
  // itself failed.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow) {
    raise_out_of_range(func, arg, h, text(std::numeric_limits<int64_t>::min()),
                       text(std::numeric_limits<int64_t>::max()));
  }
  return v;
}

int32_t arg_i32(py::handle h, const char* func, const char* arg) {
  if (!PyLong_Check(h.ptr())) raise_type_error(func, arg, "int", h);
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  // For example, 2**31 reads back as 2147483648, which is above the int32 maximum and raises "must
  // be between -2147483648 and 2147483647, not 2147483648".
  if (overflow || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max()) {
    raise_out_of_range(func, arg, h, text(std::numeric_limits<int32_t>::min()),
                       text(std::numeric_limits<int32_t>::max()));
  }
  return static_cast<int32_t>(v);
}

namespace {

// An unsigned integer of at most `max`; negative values and larger ones are
// refused with the parameter named.
uint64_t arg_unsigned(py::handle h, const char* func, const char* arg, uint64_t max) {
  if (!PyLong_Check(h.ptr())) raise_type_error(func, arg, "int", h);
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  uint64_t u = 0;
  // Values from 0 to 2**63-1 are taken directly. Positive overflow is retried as unsigned, and
  // anything negative is refused: -1 raises "must be between 0 and ...".
  if (overflow == 0 && v >= 0) {
    u = static_cast<uint64_t>(v);
  } else if (overflow > 0) {
    unsigned long long big = PyLong_AsUnsignedLongLong(h.ptr());
    if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      raise_out_of_range(func, arg, h, "0", text(max));
    }
    u = big;
  } else {
    raise_out_of_range(func, arg, h, "0", text(max));
  }
  // This bound does the work for narrower types: 2**32 passes the 64-bit steps but exceeds the
  // uint32 maximum here.
  if (u > max) raise_out_of_range(func, arg, h, "0", text(max));
  return u;
}

}  // namespace

uint64_t arg_u64(py::handle h, const char* func, const char* arg) {
  return arg_unsigned(h, func, arg, std::numeric_limits<uint64_t>::max());
}

uint32_t arg_u32(py::handle h, const char* func, const char* arg) {
  // The bound passed to arg_unsigned ensures the value fits before it is narrowed.
  return static_cast<uint32_t>(arg_unsigned(h, func, arg, std::numeric_limits<uint32_t>::max()));
}

std::optional<uint64_t> arg_opt_u64(py::handle h, const char* func, const char* arg) {
  if (h.is_none()) return std::nullopt;
  return arg_u64(h, func, arg);
}

double arg_f64(py::handle h, const char* func, const char* arg) {
  // Ints, and bools as an int subclass, are accepted and widened by PyFloat_AsDouble. An int too
  // large for a double raises there.
  if (!PyFloat_Check(h.ptr()) && !PyLong_Check(h.ptr())) raise_type_error(func, arg, "float", h);
  double v = PyFloat_AsDouble(h.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

std::optional<double> arg_opt_f64(py::handle h, const char* func, const char* arg) {
  if (h.is_none()) return std::nullopt;
  return arg_f64(h, func, arg);
}

double arg_finite_f64(py::handle h, const char* func, const char* arg) {
  double v = arg_f64(h, func, arg);
  if (!std::isfinite(v)) {
    // Matches the text Python prints for these values.
    std::string shown = std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
    raise_py(PyExc_ValueError,
             std::string(func) + "() argument '" + arg + "' must be a finite number, not " + shown);
  }
  return v;
}

py::sequence arg_sequence(py::handle h, const char* func, const char* arg) {
  // str and bytes pass PySequence_Check but are refused, so a single string is not taken as a
  // sequence of characters.
  if (PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()) || !PySequence_Check(h.ptr())) {
    raise_type_error(func, arg, "a sequence", h);
  }
  return py::reinterpret_borrow<py::sequence>(h);
}

std::vector<std::string> arg_str_list(py::handle h, const char* func, const char* arg) {
  py::sequence seq = arg_sequence(h, func, arg);
  std::vector<std::string> out;
  out.reserve(py::len(seq));
  // Every item must be a str. A bad item's error names the whole argument, not the item's index.
  for (py::handle item : seq) out.push_back(arg_str(item, func, arg));
  return out;
}

void add_error_note(py::error_already_set& e, const std::string& note) {
  try {
    // Any Python error raised by add_note is caught and discarded.
    e.value().attr("add_note")(py::str(note));
  } catch (py::error_already_set&) {
    // A note is a courtesy: the original error is what gets raised.
  }
}

// A signature line followed by "\n--\n\n" is the layout CPython reads as a builtin's text
// signature.
std::string sig_doc(const char* signature, const char* doc) {
  std::string s(signature);
  s += "\n--\n\n";
  s += doc;
  return s;
}

}  // namespace tesk::py_api
