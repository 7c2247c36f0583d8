#include "convert.h"

#include <cmath>

#include "args.h"

namespace tesk::py_api {

namespace {

Json to_json(py::handle obj, int depth) {
  PyObject* o = obj.ptr();
  if (o == Py_None) return Json(nullptr);
  if (PyBool_Check(o)) return Json(o == Py_True);
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) raise_py(PyExc_OverflowError, "Python int too large to convert to C long");
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return Json(static_cast<int64_t>(v));
  }
  if (PyFloat_Check(o)) {
    double d = PyFloat_AsDouble(o);
    if (!std::isfinite(d)) raise_py(PyExc_ValueError, "cannot serialize NaN/inf to JSON value");
    return Json(d);
  }
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw py::error_already_set();
    return Json(std::string(s, static_cast<size_t>(n)));
  }
  if (PyList_Check(o) || PyDict_Check(o)) {
    if (depth >= kMaxFieldValueDepth) raise_py(PyExc_ValueError, "field value nested too deeply");
  }
  if (PyList_Check(o)) {
    Json arr = Json::array();
    auto& vec = arr.get_ref<Json::array_t&>();
    Py_ssize_t n = PyList_Size(o);
    vec.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < PyList_Size(o); ++i) {
      vec.push_back(to_json(PyList_GET_ITEM(o, i), depth + 1));
    }
    return arr;
  }
  if (PyDict_Check(o)) {
    Json obj_out = Json::object();
    auto& map = obj_out.get_ref<Json::object_t&>();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) raise_py(PyExc_TypeError, "dict keys must be str");
      Py_ssize_t n = 0;
      const char* s = PyUnicode_AsUTF8AndSize(key, &n);
      if (!s) throw py::error_already_set();
      map[std::string(s, static_cast<size_t>(n))] = to_json(value, depth + 1);
    }
    return obj_out;
  }
  raise_py(PyExc_ValueError, "unsupported field value type; use JSON-like values");
}

}  // namespace

Json py_to_json(py::handle obj) { return to_json(obj, 0); }

py::object json_to_py(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return py::none();
    case Json::value_t::boolean: return py::bool_(v.get<bool>());
    case Json::value_t::number_integer: return py::int_(v.get<int64_t>());
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return py::int_(static_cast<int64_t>(u));
      return py::float_(static_cast<double>(u));
    }
    case Json::value_t::number_float: return py::float_(v.get<double>());
    case Json::value_t::string: return py::str(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      py::list out(v.size());
      size_t i = 0;
      for (const auto& e : v) out[i++] = json_to_py(e);
      return out;
    }
    case Json::value_t::object: {
      py::dict out;
      for (const auto& [k, e] : v.items()) out[py::str(k)] = json_to_py(e);
      return out;
    }
    default: return py::none();
  }
}

}  // namespace tesk::py_api
