// What Python code expects of a value object beyond the documented Doc
// interface: pickling and copying, a plain dict of the whole content, and
// dense vectors as numpy arrays read straight from the stored floats. Query
// pickles too, so a query can be sent to another process whole (its
// parameter, full-text part and equality map have no reader of their own).
#include "doc_extras.h"

#include <pybind11/numpy.h>

#include <bit>
#include <cstring>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "args.h"
#include "convert.h"
#include "pymodels.h"
#include "tesk/json.h"

namespace tesk::py_api {

namespace {

// The raw bytes below are the in-memory floats and integers; the state is
// read back on the same kind of machine (little-endian everywhere we build).
static_assert(std::endian::native == std::endian::little);

// Version of the pickled state; a reader refuses any other.
constexpr int kDocStateVersion = 1;

template <typename T>
py::bytes raw_bytes(const std::vector<T>& v) {
  return py::bytes(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

template <typename T>
std::vector<T> from_raw_bytes(py::handle h) {
  std::string s = py::cast<std::string>(py::reinterpret_borrow<py::bytes>(h));
  if (s.size() % sizeof(T) != 0) raise_py(PyExc_ValueError, "invalid Doc state: vector bytes");
  std::vector<T> out(s.size() / sizeof(T));
  if (!s.empty()) std::memcpy(out.data(), s.data(), s.size());
  return out;
}

// Each stored variant keeps its exact form (NaN elements, quantized codes):
// ("f32", bytes) | ("i8", bytes, scale) | ("f16", bytes) |
// ("i4", bytes, scale, dim) | ("sparse", {str: float}).
py::tuple vector_state(const StoredVector& v) {
  if (const auto* d = std::get_if<DenseVec>(&v)) return py::make_tuple("f32", raw_bytes(*d));
  if (const auto* q = std::get_if<DenseInt8>(&v)) {
    return py::make_tuple("i8", raw_bytes(q->codes), q->scale);
  }
  if (const auto* h = std::get_if<DenseFp16>(&v)) return py::make_tuple("f16", raw_bytes(h->data));
  if (const auto* q = std::get_if<DenseInt4>(&v)) {
    return py::make_tuple("i4", raw_bytes(q->nibbles), q->scale, q->dim);
  }
  py::dict sparse;
  for (const auto& [k, x] : std::get<SparseVec>(v)) sparse[py::str(k)] = py::float_(x);
  return py::make_tuple("sparse", sparse);
}

StoredVector vector_from_state(py::handle h) {
  auto t = py::cast<py::tuple>(h);
  if (t.size() < 2) raise_py(PyExc_ValueError, "invalid Doc state: vector");
  auto kind = py::cast<std::string>(t[0]);
  if (kind == "f32") return from_raw_bytes<float>(t[1]);
  if (kind == "i8" && t.size() == 3) {
    return DenseInt8{from_raw_bytes<int8_t>(t[1]), py::cast<float>(t[2])};
  }
  if (kind == "f16") return DenseFp16{from_raw_bytes<uint16_t>(t[1])};
  if (kind == "i4" && t.size() == 4) {
    return DenseInt4{from_raw_bytes<uint8_t>(t[1]), py::cast<float>(t[2]),
                     py::cast<uint64_t>(t[3])};
  }
  if (kind == "sparse") {
    SparseVec out;
    for (auto [k, x] : py::cast<py::dict>(t[1])) {
      out[py::cast<std::string>(k)] = py::cast<double>(x);
    }
    return out;
  }
  raise_py(PyExc_ValueError, "invalid Doc state: vector kind " + kind);
}

// Field values travel as one compact JSON text: exact (integers keep their
// signed or unsigned form) and as deep as the files allow.
std::string fields_state(const Doc& d) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  for (const auto& [k, v] : d.fields) {
    w.key(k);
    w.value(v);
  }
  w.end_object();
  return out;
}

void fields_from_state(const std::string& text, Doc& d) {
  try {
    JsonReader r(text);
    r.begin_object();
    std::string key;
    while (r.next_key(key)) d.fields.insert_or_assign(key, r.parse_value());
    r.expect_end();
  } catch (const JsonError& e) {
    raise_py(PyExc_ValueError, "invalid Doc state: " + e.message);
  }
}

py::tuple doc_state(const PyDoc& p) {
  const Doc& d = p.doc;
  py::dict vectors;
  for (const auto& [k, v] : d.vectors) vectors[py::str(k)] = vector_state(v);
  py::object score = d.score ? py::object(py::float_(*d.score)) : py::object(py::none());
  return py::make_tuple(kDocStateVersion, d.id, score, fields_state(d), vectors);
}

PyDoc doc_from_state(const py::tuple& t) {
  if (t.size() != 5 || !py::isinstance<py::int_>(t[0]) || py::cast<int>(t[0]) != kDocStateVersion) {
    raise_py(PyExc_ValueError, "invalid Doc state");
  }
  PyDoc out;
  Doc& d = out.doc;
  d.id = py::cast<std::string>(t[1]);
  if (!t[2].is_none()) d.score = py::cast<double>(t[2]);
  fields_from_state(py::cast<std::string>(t[3]), d);
  for (auto [k, v] : py::cast<py::dict>(t[4])) {
    d.vectors.insert_or_assign(py::cast<std::string>(k), vector_from_state(v));
  }
  return out;
}

// Version of Query's pickled state; a reader refuses any other.

py::dict doc_to_dict(const PyDoc& p) {
  const Doc& d = p.doc;
  py::dict fields;
  for (const auto& [k, v] : d.fields) fields[py::str(k)] = json_to_py(v);
  py::dict vectors;
  for (const auto& [k, v] : d.vectors) vectors[py::str(k)] = stored_vector_to_py(v);
  py::dict out;
  out["id"] = py::str(d.id);
  out["score"] = d.score ? py::object(py::float_(*d.score)) : py::object(py::none());
  out["fields"] = fields;
  out["vectors"] = vectors;
  return out;
}

// A new float32 array of the vector's values (quantized ones decoded).
py::object vector_array(const PyDoc& p, py::handle name_arg) {
  std::string name = arg_str(name_arg, "vector_array", "name");
  const StoredVector* v = p.doc.vector(name);
  if (v == nullptr) return py::none();
  if (std::holds_alternative<SparseVec>(*v)) {
    raise_py(PyExc_ValueError, "vector '" + name + "' is sparse; vector() returns it as a dict");
  }
  std::vector<float> scratch;
  std::span<const float> values = *decode_dense_view(*v, scratch);
  py::array_t<float> out(static_cast<py::ssize_t>(values.size()));
  if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size_bytes());
  return out;
}

}  // namespace

void register_doc_extras(py::module_& m) {
  auto cls = py::reinterpret_borrow<py::class_<PyDoc>>(m.attr("Doc"));
  // __setstate__ builds the record into a new, uninitialised instance.
  // __reduce__ names that route explicitly (copyreg.__newobj__, as protocol
  // 2 does), so the older protocols work too.
  cls.def(py::pickle(&doc_state, &doc_from_state),
          sig_doc("__setstate__($self, state, /)", "Pickle support.").c_str());
  // py::pickle gives __getstate__ no docstring; this one carries its text
  // signature.
  cls.attr("__getstate__") =
      py::cpp_function(&doc_state, py::is_method(cls), py::name("__getstate__"),
                       sig_doc("__getstate__($self, /)", "Pickle support.").c_str());
  cls.def(
      "__reduce__",
      [](py::object self) {
        py::object newobj = py::module_::import("copyreg").attr("__newobj__");
        return py::make_tuple(newobj, py::make_tuple(self.attr("__class__")),
                              doc_state(py::cast<const PyDoc&>(self)));
      },
      sig_doc("__reduce__($self)", "Pickle support.").c_str());

  cls.def(
      "__copy__", [](const PyDoc& p) { return PyDoc{p.doc}; },
      sig_doc("__copy__($self)", "A new Doc with the same content.").c_str());
  cls.def(
      "__deepcopy__", [](const PyDoc& p, py::handle) { return PyDoc{p.doc}; }, py::arg("memo"),
      sig_doc("__deepcopy__($self, memo)", "A new Doc with the same content.").c_str());
  cls.def("to_dict", &doc_to_dict,
          sig_doc("to_dict($self)",
                  "The whole document as plain Python values: a new dict with the keys 'id',\n"
                  "'score' (float or None), 'fields' and 'vectors' (quantized vectors decoded\n"
                  "to floats, sparse ones as dicts).")
              .c_str());
  cls.def("vector_array", &vector_array, py::arg("name"),
          sig_doc("vector_array($self, name)",
                  "A dense vector as a new 1-D numpy float32 array (quantized vectors decoded),\n"
                  "or None when absent; ValueError for a sparse vector. Needs numpy.")
              .c_str());
}

}  // namespace tesk::py_api
