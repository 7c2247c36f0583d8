#include "args.h"

#include <limits>

namespace tesk::py_api {

void raise_py(PyObject* exc_type, const std::string& message) {
  PyErr_SetString(exc_type, message.c_str());
  throw py::error_already_set();
}

void raise_type_error(const char* func, const char* arg, const char* expected, py::handle got) {
  std::string msg = std::string(func) + "() argument '" + arg + "' must be " + expected + ", not " +
                    Py_TYPE(got.ptr())->tp_name;
  raise_py(PyExc_TypeError, msg);
}

std::string arg_str(py::handle h, const char* func, const char* arg) {
  if (!PyUnicode_Check(h.ptr())) raise_type_error(func, arg, "str", h);
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
  if (!s) throw py::error_already_set();
  return std::string(s, static_cast<size_t>(n));
}

std::optional<std::string> arg_opt_str(py::handle h, const char* func, const char* arg) {
  if (h.is_none()) return std::nullopt;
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
  py::object fs = py::reinterpret_steal<py::object>(PyOS_FSPath(h.ptr()));
  if (!fs) throw py::error_already_set();
  if (!PyUnicode_Check(fs.ptr())) {
    raise_py(PyExc_TypeError, std::string(func) + "() argument '" + arg +
                                  "' must be a path to a str, but its __fspath__ returned " +
                                  Py_TYPE(fs.ptr())->tp_name);
  }
  return arg_str(fs, func, arg);
}

bool arg_bool(py::handle h, const char* func, const char* arg) {
  if (h.ptr() == Py_True) return true;
  if (h.ptr() == Py_False) return false;
  raise_type_error(func, arg, "bool", h);
}

int64_t arg_i64(py::handle h, const char* func, const char* arg) {
  if (!PyLong_Check(h.ptr())) raise_type_error(func, arg, "int", h);
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
  if (overflow) raise_py(PyExc_OverflowError, "Python int too large to convert to C long");
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

int32_t arg_i32(py::handle h, const char* func, const char* arg) {
  int64_t v = arg_i64(h, func, arg);
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    raise_py(PyExc_OverflowError, "Python int too large to convert to C int");
  }
  return static_cast<int32_t>(v);
}

uint64_t arg_u64(py::handle h, const char* func, const char* arg) {
  if (!PyLong_Check(h.ptr())) raise_type_error(func, arg, "int", h);
  unsigned long long v = PyLong_AsUnsignedLongLong(h.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

uint32_t arg_u32(py::handle h, const char* func, const char* arg) {
  uint64_t v = arg_u64(h, func, arg);
  if (v > std::numeric_limits<uint32_t>::max()) {
    raise_py(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
  }
  return static_cast<uint32_t>(v);
}

std::optional<uint64_t> arg_opt_u64(py::handle h, const char* func, const char* arg) {
  if (h.is_none()) return std::nullopt;
  return arg_u64(h, func, arg);
}

double arg_f64(py::handle h, const char* func, const char* arg) {
  if (!PyFloat_Check(h.ptr()) && !PyLong_Check(h.ptr())) raise_type_error(func, arg, "float", h);
  double v = PyFloat_AsDouble(h.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

std::optional<double> arg_opt_f64(py::handle h, const char* func, const char* arg) {
  if (h.is_none()) return std::nullopt;
  return arg_f64(h, func, arg);
}

py::sequence arg_sequence(py::handle h, const char* func, const char* arg) {
  if (PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()) || !PySequence_Check(h.ptr())) {
    raise_type_error(func, arg, "a sequence", h);
  }
  return py::reinterpret_borrow<py::sequence>(h);
}

std::vector<std::string> arg_str_list(py::handle h, const char* func, const char* arg) {
  py::sequence seq = arg_sequence(h, func, arg);
  std::vector<std::string> out;
  out.reserve(py::len(seq));
  for (py::handle item : seq) out.push_back(arg_str(item, func, arg));
  return out;
}

void add_error_note(py::error_already_set& e, const std::string& note) {
  try {
    e.value().attr("add_note")(py::str(note));
  } catch (py::error_already_set&) {
    // A note is a courtesy: the original error is what gets raised.
  }
}

std::string sig_doc(const char* signature, const char* doc) {
  std::string s(signature);
  s += "\n--\n\n";
  s += doc;
  return s;
}

}  // namespace tesk::py_api
