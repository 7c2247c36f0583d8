#include "convert.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <string_view>
#include <type_traits>

#include "args.h"
#include "tesk/error.h"
#include "tesk/filter/filter.h"
#include "tesk/unicode.h"

namespace tesk::py_api {

namespace {

Json int_to_json(PyObject* o) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow) raise_py(PyExc_OverflowError, "Python int too large to convert to C long");
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return Json(static_cast<int64_t>(v));
}

Json float_to_json(PyObject* o) {
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  if (!std::isfinite(d)) raise_py(PyExc_ValueError, "cannot serialize NaN/inf to JSON value");
  return Json(d);
}

// numpy's abstract scalar types. An object can only be a numpy scalar once
// numpy has been imported, so they are looked up in sys.modules (never
// imported from here) and kept for the life of the process.
struct NumpyScalarTypes {
  PyTypeObject* bool_type = nullptr;
  PyTypeObject* integer = nullptr;
  PyTypeObject* floating = nullptr;
};

const NumpyScalarTypes* numpy_scalar_types() {
  static NumpyScalarTypes types;
  if (types.bool_type != nullptr) return &types;
  PyObject* np = PyImport_GetModule(py::str("numpy").ptr());
  if (np == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  py::object mod = py::reinterpret_steal<py::object>(np);
  auto type_attr = [&](const char* name) -> PyTypeObject* {
    py::object t = py::getattr(mod, name, py::none());
    if (!PyType_Check(t.ptr())) return nullptr;
    return reinterpret_cast<PyTypeObject*>(t.release().ptr());
  };
  NumpyScalarTypes found{type_attr("bool_"), type_attr("integer"), type_attr("floating")};
  if (!found.bool_type || !found.integer || !found.floating) return nullptr;
  types = found;
  return &types;
}

// numpy's bool, integer and floating scalars as the bool, int and float
// they stand for (same range and finiteness rules); nullopt for anything else.
std::optional<Json> numpy_scalar_to_json(PyObject* o) {
  const NumpyScalarTypes* np = numpy_scalar_types();
  if (np == nullptr) return std::nullopt;
  if (PyObject_TypeCheck(o, np->bool_type)) {
    int truth = PyObject_IsTrue(o);
    if (truth < 0) throw py::error_already_set();
    return Json(truth == 1);
  }
  if (PyObject_TypeCheck(o, np->integer)) {
    py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(o));
    if (!as_int) throw py::error_already_set();
    return int_to_json(as_int.ptr());
  }
  if (PyObject_TypeCheck(o, np->floating)) return float_to_json(o);
  return std::nullopt;
}

Json to_json(py::handle obj, int depth) {
  PyObject* o = obj.ptr();
  if (o == Py_None) return Json(nullptr);
  if (PyBool_Check(o)) return Json(o == Py_True);
  if (PyLong_Check(o)) return int_to_json(o);
  if (PyFloat_Check(o)) return float_to_json(o);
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
  if (auto scalar = numpy_scalar_to_json(o)) return std::move(*scalar);
  raise_py(PyExc_ValueError, "unsupported field value type; use JSON-like values");
}

}  // namespace

Json py_to_json(py::handle obj) {
  return to_json(obj, 0);
}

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

// ------------------------------------------------------------ vectors

namespace {

enum class FloatBuffer { None, F32, F64 };

// Element type of a buffer whose items are native-order float32 or float64.
// Other formats (half floats, integers, big-endian data) go element by element.
FloatBuffer float_buffer_kind(const Py_buffer& view) {
  const char* f = view.format;
  if (f == nullptr) return FloatBuffer::None;  // unsigned bytes
  if (*f == '@' || *f == '=') {
    ++f;
  } else if (*f == '<') {
    if constexpr (std::endian::native != std::endian::little) return FloatBuffer::None;
    ++f;
  }
  if (f[0] == 'f' && f[1] == '\0' && view.itemsize == 4) return FloatBuffer::F32;
  if (f[0] == 'd' && f[1] == '\0' && view.itemsize == 8) return FloatBuffer::F64;
  return FloatBuffer::None;
}

struct BufferGuard {
  Py_buffer* view;
  ~BufferGuard() { PyBuffer_Release(view); }
};

// One pass over a 1-D float32/float64 buffer (numpy arrays, array.array,
// memoryview; any stride). Each element ends up exactly as the element path
// would leave it: float32 → double is exact, and both paths narrow a double
// to Out with the same cast. False, with no Python error set, when the object
// has no such buffer.
template <typename Out>
bool read_float_buffer(PyObject* o, std::vector<Out>& out) {
  if (!PyObject_CheckBuffer(o)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(o, &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return false;
  }
  BufferGuard guard{&view};
  if (view.ndim != 1 || view.shape == nullptr || view.strides == nullptr) return false;
  FloatBuffer kind = float_buffer_kind(view);
  if (kind == FloatBuffer::None) return false;
  const auto n = static_cast<size_t>(view.shape[0]);
  const Py_ssize_t stride = view.strides[0];
  const char* p = static_cast<const char*>(view.buf);
  out.resize(n);
  if (kind == FloatBuffer::F32) {
    if constexpr (std::is_same_v<Out, float>) {
      if (stride == static_cast<Py_ssize_t>(sizeof(float))) {
        if (n != 0) std::memcpy(out.data(), p, n * sizeof(float));
        return true;
      }
    }
    for (size_t i = 0; i < n; ++i, p += stride) {
      float f;
      std::memcpy(&f, p, sizeof f);
      out[i] = static_cast<Out>(static_cast<double>(f));
    }
  } else {
    for (size_t i = 0; i < n; ++i, p += stride) {
      double d;
      std::memcpy(&d, p, sizeof d);
      out[i] = static_cast<Out>(d);
    }
  }
  return true;
}

// A number as the interpreter converts it to a C double (floats, ints,
// anything with __float__ or __index__). False, with the error cleared, when
// the object is not a number.
bool number_to_f64(PyObject* o, double& out) {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = d;
  return true;
}

bool is_text(PyObject* o) {
  return PyUnicode_Check(o) || PyBytes_Check(o);
}

// A sequence of numbers (never a str or bytes), each converted to a double and
// then cast to Out. False, with no Python error set, when the object is not
// one; `bad_item` then names the offending element's type when there is one.
template <typename Out>
bool read_number_sequence(PyObject* o, std::vector<Out>& out, std::string* bad_item) {
  bad_item->clear();
  if (is_text(o) || !PySequence_Check(o)) return false;
  if (read_float_buffer(o, out)) return true;
  PyObject* fast = PySequence_Fast(o, "not a sequence");
  if (fast == nullptr) {
    PyErr_Clear();
    return false;
  }
  py::object keep = py::reinterpret_steal<py::object>(fast);
  out.clear();
  out.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(fast)));
  // The size is re-read on every step: __float__ of an element may run code
  // that changes a list while it is being read.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast, i);
    if (PyFloat_CheckExact(item)) {
      out.push_back(static_cast<Out>(PyFloat_AS_DOUBLE(item)));
      continue;
    }
    py::object keep_item = py::reinterpret_borrow<py::object>(item);
    double d;
    if (!number_to_f64(item, d)) {
      *bad_item = Py_TYPE(item)->tp_name;  // copied: the item may die with keep_item
      return false;
    }
    out.push_back(static_cast<Out>(d));
  }
  return true;
}

std::string type_name(py::handle h) {
  return Py_TYPE(h.ptr())->tp_name;
}

}  // namespace

StoredVector py_to_stored_vector(py::handle obj) {
  PyObject* o = obj.ptr();
  DenseVec dense;
  std::string bad_item;
  if (read_number_sequence(o, dense, &bad_item)) return dense;
  if (PyDict_Check(o)) {
    SparseVec sparse;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        raise_py(PyExc_TypeError, "sparse vector keys must be str, not " + type_name(key));
      }
      Py_ssize_t n = 0;
      const char* s = PyUnicode_AsUTF8AndSize(key, &n);
      if (s == nullptr) throw py::error_already_set();
      double d;
      if (is_text(value) || !number_to_f64(value, d)) {
        raise_py(PyExc_TypeError, "sparse vector values must be numbers, not " + type_name(value));
      }
      sparse[std::string(s, static_cast<size_t>(n))] = d;
    }
    return sparse;
  }
  raise_py(PyExc_ValueError,
           "vector must be a list/array of floats (dense) or a dict {str: float} (sparse)");
}

namespace {

py::list floats_to_list(const std::vector<float>& v) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (list == nullptr) throw py::error_already_set();
  py::list out = py::reinterpret_steal<py::list>(list);
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(static_cast<double>(v[i]));
    if (f == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), f);
  }
  return out;
}

}  // namespace

py::object stored_vector_to_py(const StoredVector& v) {
  if (const auto* dense = std::get_if<DenseVec>(&v)) return floats_to_list(*dense);
  if (const auto* sparse = std::get_if<SparseVec>(&v)) {
    py::dict out;
    for (const auto& [k, x] : *sparse) out[py::str(k)] = py::float_(x);
    return out;
  }
  return floats_to_list(*decode_dense(v));
}

std::vector<double> arg_f64_vector(py::handle h, const char* func, const char* arg) {
  if (is_text(h.ptr()) || !PySequence_Check(h.ptr())) {
    raise_type_error(func, arg, "a sequence of numbers", h);
  }
  std::vector<double> out;
  std::string bad_item;
  if (!read_number_sequence(h.ptr(), out, &bad_item)) {
    std::string msg = std::string(func) + "() argument '" + arg + "' must be a sequence of numbers";
    if (!bad_item.empty()) msg += ", not an element of type " + bad_item;
    raise_py(PyExc_TypeError, msg);
  }
  return out;
}

std::map<std::string, double> arg_sparse(py::handle h, const char* func, const char* arg) {
  if (!PyDict_Check(h.ptr())) raise_type_error(func, arg, "dict", h);
  std::map<std::string, double> out;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(h.ptr(), &pos, &key, &value)) {
    std::string k = arg_str(key, func, arg);
    double d;
    if (is_text(value) || !number_to_f64(value, d)) {
      raise_py(PyExc_TypeError, std::string(func) + "() argument '" + arg +
                                    "' values must be numbers, not " + type_name(value));
    }
    out[std::move(k)] = d;
  }
  return out;
}

// ------------------------------------------------------------ codes

DataType parse_data_type(uint32_t code) {
  if (auto t = data_type_from_code(code)) return *t;
  raise_py(PyExc_ValueError, "unsupported DataType value: " + std::to_string(code));
}

MetricType parse_metric_type(uint32_t code) {
  if (auto t = metric_type_from_code(code)) return *t;
  raise_py(
      PyExc_ValueError,
      Error::invalid_argument("unsupported MetricType value: " + std::to_string(code)).display());
}

// ------------------------------------------------------------ filters

namespace {

bool is_blank(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    size_t len = 0;
    if (!unicode::is_whitespace(unicode::decode_utf8(s, pos, len))) return false;
    pos += len;
  }
  return true;
}

}  // namespace

std::optional<std::string> validate_filter_expr(const std::optional<std::string>& expr) {
  if (!expr || is_blank(*expr)) return std::nullopt;
  // Compiled as the query path compiles it, so that a valid filter is parsed
  // once; the text is kept as given, untrimmed.
  if (filter::compile_filter(expr).state() == filter::CompiledFilter::State::Invalid) {
    auto parsed = filter::parse_filter(*expr);
    raise_py(PyExc_ValueError, parsed.error().display());
  }
  return expr;
}

}  // namespace tesk::py_api
