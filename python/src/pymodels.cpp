/*
 * Turns Python arguments into the engine's Doc, schema and Query records and registers the Python
 * classes that wrap them: Doc, FieldSchema, VectorSchema, CollectionSchema, Fts, Query,
 * VectorQuery and the DocList alias. Each make_* function converts and checks its arguments in a
 * fixed order, so the first bad argument is the one reported, and builds the record the class
 * holds by value. Read-only properties build new Python objects on every access, so editing a
 * returned dict or list leaves the record unchanged. Fts and Query get their own init slot, and
 * Doc its own allocation (wrap_doc) and release (doc_dealloc). All of these look up the registered
 * class, so the register_* functions must run first, with register_doc_and_schema_classes before
 * register_doc_list.
 */
#include "pymodels.h"

#include <memory>
#include <string>
#include <utility>

#include "args.h"
#include "call_args.h"
#include "convert.h"
#include "params.h"
#include "tesk/json.h"
#include "tesk/model_json.h"

namespace tesk::py_api {

namespace {

// ------------------------------------------------------------ helpers

std::string dict_key(PyObject* key, const char* func, const char* arg) {
  // Only str keys are accepted; a bytes or int key raises TypeError naming the function, the
  // argument and the key's type, e.g. "Doc() argument 'vectors' keys must be str, not int".
  if (!PyUnicode_Check(key)) {
    raise_py(PyExc_TypeError, std::string(func) + "() argument '" + arg +
                                  "' keys must be str, not " + Py_TYPE(key)->tp_name);
  }
  Py_ssize_t n = 0;
  // The UTF-8 text is copied using its explicit length, so a key with an embedded NUL keeps its
  // full length rather than stopping at the NUL.
  const char* s = PyUnicode_AsUTF8AndSize(key, &n);
  // Conversion fails for a str that cannot be encoded as UTF-8; Python's error is already set and
  // is raised as it stands.
  if (s == nullptr) throw py::error_already_set();
  return std::string(s, static_cast<size_t>(n));
}

void require_dict(py::handle h, const char* func, const char* arg) {
  // The message names "dict or None" because every caller tests for None before calling this.
  if (!PyDict_Check(h.ptr())) raise_type_error(func, arg, "dict or None", h);
}

py::object opt_str(const std::optional<std::string>& s) {
  if (!s) return py::none();
  return py::str(*s);
}

py::object opt_json(const std::optional<Json>& j) {
  if (!j) return py::none();
  return json_to_py(*j);
}

py::list f64_list(const std::vector<double>& v) {
  // The list is created at full size and filled by index, so no append grows it.
  py::list out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = py::float_(v[i]);
  return out;
}

py::dict sparse_dict(const std::map<std::string, double>& m) {
  py::dict out;
  // std::map iterates in ascending key order, so the dict's insertion order is the sorted key
  // order.
  for (const auto& [k, x] : m) out[py::str(k)] = py::float_(x);
  return out;
}

// ------------------------------------------------------------ Doc

PyDoc make_doc(py::handle id, py::handle score, py::handle vectors, py::handle fields) {
  const char* f = "Doc";
  PyDoc out;
  Doc& d = out.doc;
  // The id is read before the vectors and fields because the error notes below quote it.
  d.id = arg_str(id, f, "id");
  d.score = arg_opt_f64(score, f, "score");
  if (!vectors.is_none()) {
    require_dict(vectors, f, "vectors");
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // PyDict_Next walks the caller's dict in its insertion order; the borrowed key and value are
    // only used inside this loop.
    while (PyDict_Next(vectors.ptr(), &pos, &key, &value)) {
      std::string name = dict_key(key, f, "vectors");
      // A failed conversion gets a note saying where it happened, e.g. "in vector 'emb' of Doc
      // 'a1'", so a bad value among many can be found.
      StoredVector v =
          with_error_note([&] { return py_to_stored_vector(value); },
                          [&] { return "in vector '" + name + "' of Doc '" + d.id + "'"; });
      // insert_or_assign stores the converted vector under its name, replacing any value already
      // stored under that name.
      d.vectors.insert_or_assign(std::move(name), std::move(v));
    }
  }
  if (!fields.is_none()) {
    require_dict(fields, f, "fields");
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(fields.ptr(), &pos, &key, &value)) {
      std::string name = dict_key(key, f, "fields");
      Json v = with_error_note([&] { return py_to_json(value); },
                               [&] { return "in field '" + name + "' of Doc '" + d.id + "'"; });
      d.fields.insert_or_assign(std::move(name), std::move(v));
    }
  }
  return out;
}

void register_doc(py::module_& m) {
  // Every property below builds its result afresh from the stored record, so two reads give equal
  // but distinct objects.
  py::class_<PyDoc>(
      m, "Doc",
      sig_doc("Doc(id, score=None, vectors=None, fields=None)", "Python-facing document object.")
          .c_str())
      .def(py::init(&make_doc), py::arg("id"), py::arg("score") = py::none(),
           py::arg("vectors") = py::none(), py::arg("fields") = py::none(),
           sig_doc("__init__(self, id, score=None, vectors=None, fields=None)").c_str())
      .def_property_readonly(
          "id", [](const PyDoc& p) { return p.doc.id; }, "Document id.")
      .def_property_readonly(
          "score",
          [](const PyDoc& p) -> py::object {
            if (!p.doc.score) return py::none();
            return py::float_(*p.doc.score);
          },
          "Similarity score of a query result, or None.")
      .def_property_readonly(
          "fields",
          [](const PyDoc& p) {
            py::dict out;
            // Field values are converted back from Json on each read, in the map's key order.
            for (const auto& [k, v] : p.doc.fields) out[py::str(k)] = json_to_py(v);
            return out;
          },
          "A new dict of the field values.")
      .def_property_readonly(
          "vectors",
          [](const PyDoc& p) {
            py::dict out;
            // Quantized vectors come back as floats, so reading a vector need not return exactly
            // what was passed in.
            for (const auto& [k, v] : p.doc.vectors) out[py::str(k)] = stored_vector_to_py(v);
            return out;
          },
          "A new dict of the vectors (quantized ones decoded to floats).")
      .def(
          "field",
          [](const PyDoc& p, py::handle name) -> py::object {
            // The name is checked as a str before the lookup, so field(3) raises TypeError instead
            // of returning None.
            const Json* v = p.doc.field(arg_str(name, "field", "name"));
            if (v == nullptr) return py::none();
            return json_to_py(*v);
          },
          py::arg("name"),
          sig_doc("field($self, name)", "The value of a field, or None when absent.").c_str())
      .def(
          "vector",
          [](const PyDoc& p, py::handle name) -> py::object {
            const StoredVector* v = p.doc.vector(arg_str(name, "vector", "name"));
            if (v == nullptr) return py::none();
            return stored_vector_to_py(*v);
          },
          py::arg("name"),
          sig_doc("vector($self, name)", "A vector by column name, or None when absent.").c_str())
      .def(
          "has_field",
          [](const PyDoc& p, py::handle name) {
            return p.doc.has_field(arg_str(name, "has_field", "name"));
          },
          py::arg("name"), sig_doc("has_field($self, name)", "Whether the field is set.").c_str())
      .def(
          "has_vector",
          [](const PyDoc& p, py::handle name) {
            return p.doc.has_vector(arg_str(name, "has_vector", "name"));
          },
          py::arg("name"), sig_doc("has_vector($self, name)", "Whether the vector is set.").c_str())
      .def(
          "field_names",
          [](const PyDoc& p) {
            py::list out;
            for (const auto& [k, v] : p.doc.fields) out.append(py::str(k));
            return out;
          },
          sig_doc("field_names($self)", "Names of the fields that are set.").c_str())
      .def(
          "vector_names",
          [](const PyDoc& p) {
            py::list out;
            for (const auto& [k, v] : p.doc.vectors) out.append(py::str(k));
            return out;
          },
          sig_doc("vector_names($self)", "Names of the vectors that are set.").c_str());
}

// ------------------------------------------------------------ schemas

PyFieldSchema make_field_schema(py::handle name, py::handle data_type, py::handle nullable,
                                py::handle index_param) {
  const char* f = "FieldSchema";
  PyFieldSchema out;
  FieldSchema& s = out.schema;
  s.name = arg_str(name, f, "name");
  // The data_type code is read as an unsigned 32-bit value here, but only interpreted after
  // nullable, so a bad nullable is reported before an unknown code.
  uint32_t code = arg_u32(data_type, f, "data_type");
  s.nullable = arg_bool(nullable, f, "nullable");
  s.data_type = parse_data_type(code);
  // Vector types are rejected here; VectorSchema accepts exactly the types refused here.
  if (is_vector_type(s.data_type)) {
    raise_py(PyExc_ValueError, "FieldSchema must use a scalar (non-vector) data type");
  }
  // The index parameter is parsed last; None leaves index_param empty and an unsupported object
  // raises ValueError.
  s.index_param = parse_index_param(index_param);
  return out;
}

PyVectorSchema make_vector_schema(py::handle name, py::handle data_type, py::handle dimension,
                                  py::handle index_param) {
  const char* f = "VectorSchema";
  PyVectorSchema out;
  VectorSchema& s = out.schema;
  s.name = arg_str(name, f, "name");
  uint32_t code = arg_u32(data_type, f, "data_type");
  // A dimension of 0 is accepted as it is; the property below reads it as "not fixed".
  s.dimension = arg_u32(dimension, f, "dimension");
  s.data_type = parse_data_type(code);
  if (!is_vector_type(s.data_type)) {
    raise_py(PyExc_ValueError, "VectorSchema must use a vector data type");
  }
  s.index_param = parse_index_param(index_param);
  return out;
}

// None, a list of T, or a single T; the errors name the argument.
template <typename Wrapper, typename Record>
std::vector<Record> schema_items(py::handle h, const char* item_error, const char* kind_error) {
  std::vector<Record> out;
  // None gives an empty list, so a schema may have no fields or no vectors.
  if (h.is_none()) return out;
  // Only a real list is taken item by item: a tuple of schemas falls through and raises
  // kind_error.
  if (PyList_Check(h.ptr())) {
    py::list list = py::reinterpret_borrow<py::list>(h);
    out.reserve(list.size());
    for (py::handle item : list) {
      // Every item must be an instance of the wrapper class (a subclass also passes); a single
      // wrong item rejects the whole list with ValueError.
      if (!py::isinstance<Wrapper>(item)) raise_py(PyExc_ValueError, item_error);
      // The record is copied out of the wrapper, so the collection schema does not depend on the
      // wrapper objects afterwards.
      out.push_back(py::cast<const Wrapper&>(item).schema);
    }
    return out;
  }
  if (py::isinstance<Wrapper>(h)) {
    out.push_back(py::cast<const Wrapper&>(h).schema);
    return out;
  }
  raise_py(PyExc_ValueError, kind_error);
}

PyCollectionSchema make_collection_schema(py::handle name, py::handle fields, py::handle vectors) {
  PyCollectionSchema out;
  CollectionSchema& s = out.schema;
  s.name = arg_str(name, "CollectionSchema", "name");
  s.fields = schema_items<PyFieldSchema, FieldSchema>(
      fields, "each item in fields must be a FieldSchema",
      "fields must be a FieldSchema or a list of FieldSchema objects");
  s.vectors = schema_items<PyVectorSchema, VectorSchema>(
      vectors, "each item in vectors must be a VectorSchema",
      "vectors must be a VectorSchema or a list of VectorSchema objects");
  // Uniqueness is checked across fields and vectors together, so a field and a vector with the
  // same name are also rejected.
  if (!s.validate_unique_names()) {
    raise_py(PyExc_ValueError, "schema validate failed: field/vector names must be unique");
  }
  return out;
}

void register_schemas(py::module_& m) {
  py::class_<PyFieldSchema>(
      m, "FieldSchema",
      sig_doc("FieldSchema(name, data_type, nullable=False, index_param=None)").c_str())
      .def(py::init(&make_field_schema), py::arg("name"), py::arg("data_type"),
           py::arg("nullable") = false, py::arg("index_param") = py::none(),
           sig_doc("__init__(self, name, data_type, nullable=False, index_param=None)").c_str())
      .def_property_readonly(
          "name", [](const PyFieldSchema& p) { return p.schema.name; }, "Column name.")
      .def_property_readonly(
          "data_type",
          [](const PyFieldSchema& p) { return static_cast<uint32_t>(p.schema.data_type); },
          "DataType code.")
      .def_property_readonly(
          "nullable", [](const PyFieldSchema& p) { return p.schema.nullable; },
          "Whether the column may be null.")
      .def_property_readonly(
          "index_param", [](const PyFieldSchema& p) { return opt_json(p.schema.index_param); },
          "The column's index metadata as a dict, or None.");

  py::class_<PyVectorSchema>(
      m, "VectorSchema",
      sig_doc("VectorSchema(name, data_type, dimension=0, index_param=None)").c_str())
      .def(py::init(&make_vector_schema), py::arg("name"), py::arg("data_type"),
           py::arg("dimension") = 0, py::arg("index_param") = py::none(),
           sig_doc("__init__(self, name, data_type, dimension=0, index_param=None)").c_str())
      .def_property_readonly(
          "name", [](const PyVectorSchema& p) { return p.schema.name; }, "Column name.")
      .def_property_readonly(
          "data_type",
          [](const PyVectorSchema& p) { return static_cast<uint32_t>(p.schema.data_type); },
          "DataType code.")
      .def_property_readonly(
          "dimension", [](const PyVectorSchema& p) { return p.schema.dimension; },
          "Fixed dimension of dense vectors; 0 when not fixed.")
      .def_property_readonly(
          "index_param",
          [](const PyVectorSchema& p) { return opt_json(p.schema.index_param_json()); },
          "The column's index metadata as a dict, or None.");

  py::class_<PyCollectionSchema>(
      m, "CollectionSchema", sig_doc("CollectionSchema(name, fields=None, vectors=None)").c_str())
      .def(py::init(&make_collection_schema), py::arg("name"), py::arg("fields") = py::none(),
           py::arg("vectors") = py::none(),
           sig_doc("__init__(self, name, fields=None, vectors=None)").c_str())
      .def_property_readonly(
          "name", [](const PyCollectionSchema& p) { return p.schema.name; }, "Collection name.")
      .def_property_readonly(
          "fields",
          [](const PyCollectionSchema& p) {
            py::list out;
            // Each read wraps a copy of the stored record in a new FieldSchema object.
            for (const auto& f : p.schema.fields) out.append(py::cast(PyFieldSchema{f}));
            return out;
          },
          "New FieldSchema objects, in schema order.")
      .def_property_readonly(
          "vectors",
          [](const PyCollectionSchema& p) {
            py::list out;
            for (const auto& v : p.schema.vectors) out.append(py::cast(PyVectorSchema{v}));
            return out;
          },
          "New VectorSchema objects, in schema order.")
      .def(
          "field",
          [](const PyCollectionSchema& p, py::handle name) -> py::object {
            std::string n = arg_str(name, "field", "name");
            // A linear scan returning the first match; construction already refuses duplicate
            // names, so at most one matches.
            for (const auto& f : p.schema.fields) {
              if (f.name == n) return py::cast(PyFieldSchema{f});
            }
            return py::none();
          },
          py::arg("name"),
          sig_doc("field($self, name)", "The first field column of that name, or None.").c_str())
      .def(
          "vector",
          [](const PyCollectionSchema& p, py::handle name) -> py::object {
            std::string n = arg_str(name, "vector", "name");
            for (const auto& v : p.schema.vectors) {
              if (v.name == n) return py::cast(PyVectorSchema{v});
            }
            return py::none();
          },
          py::arg("name"),
          sig_doc("vector($self, name)", "The first vector column of that name, or None.").c_str());
}

// ------------------------------------------------------------ Fts, Query

PyFts make_fts(py::handle query_string, py::handle match_string) {
  PyFts out;
  out.fts.query_string = arg_opt_str(query_string, "Fts", "query_string");
  out.fts.match_string = arg_opt_str(match_string, "Fts", "match_string");
  // Both strings may be None, but giving both raises ValueError.
  if (out.fts.query_string && out.fts.match_string) {
    raise_py(PyExc_ValueError, "Cannot provide both query_string and match_string");
  }
  return out;
}

// Argument extraction first, then fts, param, filter and filter_expr in
// that order, so the first failing step is the one reported.
Query make_query(py::handle field_name, py::handle id, py::handle vector, py::handle sparse_vector,
                 py::handle param, py::handle fts, py::handle filter, py::handle filter_expr,
                 const char* f) {
  Query q;
  // For example, Query("v", fts=3, filter_expr=5) reports filter_expr's TypeError, because every
  // argument is extracted here before fts is type-checked.
  q.field_name = arg_str(field_name, f, "field_name");
  q.id = arg_opt_str(id, f, "id");
  if (!vector.is_none()) q.vector = arg_f64_vector(vector, f, "vector");
  if (!sparse_vector.is_none()) q.sparse_vector = arg_sparse(sparse_vector, f, "sparse_vector");
  // The expression is only extracted here; it is validated at the end, after the filter, so a bad
  // filter dict is reported before a bad expression.
  std::optional<std::string> expr = arg_opt_str(filter_expr, f, "filter_expr");
  if (!fts.is_none()) {
    // isinstance also accepts subclasses of Fts; only the stored Fts record is copied into the
    // query.
    if (!py::isinstance<PyFts>(fts)) raise_type_error(f, "fts", "Fts or None", fts);
    q.fts = py::cast<const PyFts&>(fts).fts;
  }
  q.param = parse_query_param(param);
  if (!filter.is_none()) {
    require_dict(filter, f, "filter");
    // The conditions go into a std::map, so their order becomes the sorted key order rather than
    // the dict's order.
    std::map<std::string, Json> conditions;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(filter.ptr(), &pos, &key, &value)) {
      std::string name = dict_key(key, f, "filter");
      Json v = with_error_note([&] { return py_to_json(value); },
                               [&] { return "in the filter condition on '" + name + "'"; });
      conditions.insert_or_assign(std::move(name), std::move(v));
    }
    q.filter = std::move(conditions);
  }
  // validate_filter_expr receives the optional as it stands, so a missing expression also passes
  // through it.
  q.filter_expr = validate_filter_expr(expr);
  return q;
}

void validate_query(const Query& q) {
  // Only the field name is checked for content; the other sources are checked against each other
  // below.
  if (q.field_name.empty()) raise_py(PyExc_ValueError, "Field name cannot be empty");
  // Presence counts here, not content: an empty vector still conflicts.
  if (q.id && (q.vector || q.sparse_vector)) {
    raise_py(PyExc_ValueError, "Cannot provide id with vector or sparse_vector");
  }
  // For the fts conflict only non-empty vectors count: fts with vector=[] passes, while id="a"
  // with vector=[] fails the check above.
  bool has_dense = q.vector && !q.vector->empty();
  bool has_sparse = q.sparse_vector && !q.sparse_vector->empty();
  // q.id counts here by presence, so an empty id string combined with fts is still rejected.
  if (q.has_fts() && (has_dense || q.id || has_sparse)) {
    raise_py(PyExc_ValueError, "Cannot combine fts with vector search fields (id/vector)");
  }
}

PyFts fts_from_call(const py::args& args, const py::kwargs& kwargs) {
  // Made once, kept for the life of the process.
  static const CallArgs* const spec = new CallArgs("Fts", {"query_string", "match_string"}, 2, 0);
  py::handle a[2];
  // bind fills each slot from the positional or keyword arguments and raises for unknown or excess
  // ones; slots left unfilled are replaced with None by given_or.
  spec->bind(args, kwargs, a);
  py::handle none = Py_None;
  return make_fts(given_or(a[0], none), given_or(a[1], none));
}

PyQuery query_from_call(const py::args& args, const py::kwargs& kwargs) {
  // Made once, kept for the life of the process.
  static const CallArgs* const spec = new CallArgs(
      "Query",
      {"field_name", "id", "vector", "sparse_vector", "param", "fts", "filter", "filter_expr"}, 8,
      1);
  py::handle a[8];
  spec->bind(args, kwargs, a);
  py::handle none = Py_None;
  // Every slot not given becomes None, which the make_query converters read as "absent".
  for (py::handle& h : a) h = given_or(h, none);
  return PyQuery{make_query(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], "Query")};
}

// The init slot of a class whose objects are made once per query (Fts,
// Query): it builds the record from the call's arguments as __init__ does,
// without the generic dispatcher's per-call work (an argument tuple and
// dict repacked, overloads tried, the object filed in a registry by
// address). __init__ itself stays, for subclasses that call it.
template <typename T, T (*from_call)(const py::args&, const py::kwargs&)>
int init_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
  try {
    // The type record is looked up once, on the first construction; the class must already be
    // registered by then.
    static const py::detail::type_info* const info = py::detail::get_type_info(typeid(T));
    // The record is built before the object is touched, so a conversion error leaves the object as
    // it was.
    auto value = std::make_unique<T>(from_call(py::reinterpret_borrow<py::args>(args),
                                               py::reinterpret_borrow<py::kwargs>(kwargs)));
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    py::detail::value_and_holder v_h = inst->get_value_and_holder(info);
    // Calling __init__ a second time on a built object is refused; the record just built is then
    // freed by its unique_ptr.
    if (v_h.holder_constructed()) {
      PyErr_SetString(PyExc_TypeError, "object is already initialized");
      return -1;
    }
    // owned tells the binding layer that this object deletes the record when it is released.
    inst->owned = true;
    v_h.value_ptr() = value.get();
    using Holder = std::unique_ptr<T>;
    // The holder is constructed in place in the object's storage and takes over the record; after
    // this the unique_ptr named value is empty.
    new (std::addressof(v_h.holder<Holder>())) Holder(std::move(value));
    v_h.set_holder_constructed();
    return 0;
  } catch (py::error_already_set& e) {
    // A Python error is restored as the current exception, and returning -1 makes Python raise it.
    e.restore();
  } catch (...) {
    // Any other C++ exception is turned into a Python exception by the binding layer's registered
    // translators.
    py::detail::try_translate_exceptions();
  }
  return -1;
}

template <typename T, T (*from_call)(const py::args&, const py::kwargs&)>
void use_init_slot(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // The class's init slot is replaced after pybind11 has created the class; PyType_Modified
  // invalidates CPython's cached lookups for the type.
  type->tp_init = &init_slot<T, from_call>;
  PyType_Modified(type);
}

void register_fts(py::module_& m) {
  py::class_<PyFts>(m, "Fts",
                    sig_doc("Fts(query_string=None, match_string=None)",
                            "Python-facing FTS placeholder query options.")
                        .c_str())
      .def(py::init(&fts_from_call),
           sig_doc("__init__(self, query_string=None, match_string=None)").c_str())
      .def_property_readonly(
          "query_string", [](const PyFts& p) { return opt_str(p.fts.query_string); },
          "Full-text query string, or None.")
      .def_property_readonly(
          "match_string", [](const PyFts& p) { return opt_str(p.fts.match_string); },
          "Match string, or None.");
}

void register_query(py::module_& m) {
  const char* params =
      "field_name, id=None, vector=None, sparse_vector=None, param=None, fts=None, "
      "filter=None, filter_expr=None";
  py::class_<PyQuery>(m, "Query",
                      sig_doc(("Query(" + std::string(params) + ")").c_str(),
                              "Python-facing single-query object.\n\n"
                              "Supports dense, sparse, or id-based query sources.")
                          .c_str())
      .def(py::init(&query_from_call),
           sig_doc(("__init__(self, " + std::string(params) + ")").c_str()).c_str())
      .def_property_readonly(
          "field_name", [](const PyQuery& p) { return p.query.field_name; },
          "Name of the column queried.")
      .def_property_readonly(
          "id", [](const PyQuery& p) { return opt_str(p.query.id); },
          "Id of the document whose vector is the query, or None.")
      .def_property_readonly(
          "vector",
          [](const PyQuery& p) -> py::object {
            if (!p.query.vector) return py::none();
            return f64_list(*p.query.vector);
          },
          "Dense query vector as a list of floats, or None.")
      .def_property_readonly(
          "sparse_vector",
          [](const PyQuery& p) -> py::object {
            if (!p.query.sparse_vector) return py::none();
            return sparse_dict(*p.query.sparse_vector);
          },
          "Sparse query vector as a dict, or None.")
      .def_property_readonly(
          "filter_expr", [](const PyQuery& p) { return opt_str(p.query.filter_expr); },
          "Filter expression, or None.")
      .def(
          "has_id", [](const PyQuery& p) { return p.query.id.has_value(); },
          sig_doc("has_id($self)", "Whether an id is given (an empty one counts).").c_str())
      .def(
          "has_vector",
          [](const PyQuery& p) {
            const Query& q = p.query;
            return (q.vector && !q.vector->empty()) ||
                   (q.sparse_vector && !q.sparse_vector->empty());
          },
          sig_doc("has_vector($self)", "Whether a non-empty dense or sparse vector is given.")
              .c_str())
      .def(
          "has_fts", [](const PyQuery& p) { return p.query.has_fts(); },
          sig_doc("has_fts($self)", "Whether a non-empty full-text query is given.").c_str())
      .def(
          "_validate", [](const PyQuery& p) { validate_query(p.query); },
          sig_doc("_validate($self)",
                  "Raises ValueError when the query's sources contradict each other.")
              .c_str());

  py::class_<PyVectorQuery, PyQuery>(m, "VectorQuery",
                                     sig_doc("VectorQuery(field_name, id=None, vector=None)",
                                             "Backward-compatible alias class for query usage.\n\n"
                                             "Deprecated: use `Query` directly.")
                                         .c_str())
      .def(py::init([](py::handle field_name, py::handle id, py::handle vector) {
             // The warning is issued on every construction; when warnings are turned into errors,
             // it raises before any argument is converted.
             py::module_::import("warnings")
                 .attr("warn")("VectorQuery is deprecated; use Query instead.",
                               py::handle(PyExc_DeprecationWarning));
             py::object none = py::none();
             PyVectorQuery out;
             // Only field_name, id and vector can be set; "VectorQuery" is the function name given
             // in every error message.
             out.query =
                 make_query(field_name, id, vector, none, none, none, none, none, "VectorQuery");
             return out;
           }),
           py::arg("field_name"), py::arg("id") = py::none(), py::arg("vector") = py::none(),
           sig_doc("__init__(self, field_name, id=None, vector=None)").c_str());
}

}  // namespace

py::object wrap_doc(Doc doc) {
  // Looked up once the class exists (after import).
  static const py::detail::type_info* const info = py::detail::get_type_info(typeid(PyDoc));
  // Doc has one registered type and a one-pointer holder: its objects keep
  // value and holder inline (the simple layout), which is set up here
  // without asking the type registry again for every object.
  static const bool simple =
      py::detail::all_type_info(info->type).size() == 1 &&
      info->holder_size_in_ptrs <= py::detail::instance_simple_holder_in_ptrs();
  auto value = std::make_unique<PyDoc>(PyDoc{std::move(doc)});
  PyObject* self = nullptr;
  if (simple) {
    // The object is allocated directly, and each inline layout field is then set to the state of
    // an object with no value or holder yet.
    self = info->type->tp_alloc(info->type, 0);
    if (self == nullptr) throw py::error_already_set();
    auto* fresh = reinterpret_cast<py::detail::instance*>(self);
    fresh->simple_layout = true;
    fresh->simple_value_holder[0] = nullptr;
    fresh->simple_holder_constructed = false;
    fresh->simple_instance_registered = false;
  } else {
    // Any other layout goes through the binding layer's usual instance creation.
    self = py::detail::make_new_instance(info->type);
    if (self == nullptr) throw py::error_already_set();
  }
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  inst->owned = true;
  // The object owns the record through its holder, as an object built by
  // Doc(...) does, and frees it the same way. It is left out of the
  // registry of live objects by address, which only serves to find an
  // existing object for a pointer handed to Python again.
  py::detail::value_and_holder v_h = inst->get_value_and_holder(info);
  v_h.value_ptr() = value.get();
  using Holder = std::unique_ptr<PyDoc>;
  // The holder takes over the record, so releasing the object deletes the record as it does for a
  // Doc built by Doc(...).
  new (std::addressof(v_h.holder<Holder>())) Holder(std::move(value));
  v_h.set_holder_constructed();
  // The new object's reference is handed to the caller without another increment.
  return py::reinterpret_steal<py::object>(self);
}

// The binding layer's own release of a Doc, kept for the objects the fast
// path below leaves to it.
destructor doc_dealloc_fallback = nullptr;

// Releases a Doc: the record through its holder, then the object. A plain
// Doc outside the registry (every query result) needs nothing else, which
// spares the binding layer's type lookups; anything else (a subclass,
// registered objects, weak references) goes the binding layer's way.
void doc_dealloc(PyObject* self) {
  static const py::detail::type_info* const info = py::detail::get_type_info(typeid(PyDoc));
  PyTypeObject* type = Py_TYPE(self);
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  // The fast path covers only a plain Doc with inline layout and no weak references, kept-alive
  // objects, GC tracking or managed dict; every other case goes to the saved binding-layer
  // release.
  if (type != info->type || !inst->simple_layout || inst->weakrefs || inst->has_patients ||
      PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC) ||
      PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) {
    doc_dealloc_fallback(self);
    return;
  }
  py::detail::value_and_holder v_h = inst->get_value_and_holder(info);
  // A Doc in the registry by address, or one whose holder was never built (e.g. a failed
  // __init__), needs the binding layer's own cleanup.
  if (v_h.instance_registered() || !v_h.holder_constructed()) {
    doc_dealloc_fallback(self);
    return;
  }
  using Holder = std::unique_ptr<PyDoc>;
  // Destroying the holder deletes the PyDoc record; the cleared flag and pointer leave the layout
  // in its empty state before it is deallocated.
  v_h.holder<Holder>().~Holder();
  v_h.set_holder_constructed(false);
  v_h.value_ptr() = nullptr;
  inst->deallocate_layout();
  // The memory is freed before the type's reference is dropped, so the type stays alive while its
  // tp_free runs.
  type->tp_free(self);
  // Each object of a heap type holds a reference to its type, and that reference is given back
  // here.
  Py_DECREF(type);
}

void register_doc_and_schema_classes(py::module_& m) {
  register_doc(m);
  {
    auto* type = reinterpret_cast<PyTypeObject*>(m.attr("Doc").ptr());
    // The binding layer's release is saved before the slot is replaced; doc_dealloc calls it, so
    // this must run before any Doc is released.
    doc_dealloc_fallback = type->tp_dealloc;
    type->tp_dealloc = &doc_dealloc;
  }
  register_schemas(m);
  // These classes have signature-only docstrings, so __doc__ is cleared on them; Doc keeps its
  // descriptive text.
  for (const char* name : {"FieldSchema", "VectorSchema", "CollectionSchema"}) {
    clear_empty_doc(m.attr(name));
  }
}

void register_query_classes(py::module_& m) {
  register_fts(m);
  register_query(m);
  // The init slots are installed only after registration, because the classes must exist and
  // pybind11 sets its own slot while creating them.
  use_init_slot<PyFts, &fts_from_call>(m.attr("Fts"));
  use_init_slot<PyQuery, &query_from_call>(m.attr("Query"));
}

void register_doc_list(py::module_& m) {
  py::object doc = m.attr("Doc");
  py::object list = py::module_::import("builtins").attr("list");
  // DocList is the generic alias list[Doc], usable in annotations; creating it requires Doc to be
  // registered already.
  m.attr("DocList") = list[doc];
}

}  // namespace tesk::py_api
