// Python classes that carry documents, queries and schemas across the module
// boundary. Each wraps exactly one engine record; the collection handle
// unwraps them (py::cast<PyDoc&>(obj).doc) and wraps results
// (py::cast(PyDoc{std::move(doc)})).
#pragma once

#include <pybind11/pybind11.h>

#include "tesk/model.h"

namespace tesk::py_api {

namespace py = pybind11;

struct PyDoc {
  Doc doc;
};

struct PyFts {
  Fts fts;
};

struct PyQuery {
  Query query;
};

// Deprecated spelling of Query; a subclass, so it unwraps as a PyQuery.
struct PyVectorQuery : PyQuery {};

struct PyFieldSchema {
  FieldSchema schema;
};

struct PyVectorSchema {
  VectorSchema schema;
};

struct PyCollectionSchema {
  CollectionSchema schema;
};

// A new Python Doc holding the record (made as Doc(...) would make it, but
// without the per-object bookkeeping the binding layer keeps for objects
// it may hand out again; results are never handed out twice).
py::object wrap_doc(Doc doc);

// Doc, FieldSchema, VectorSchema, CollectionSchema.
void register_doc_and_schema_classes(py::module_& m);
// Fts, Query, VectorQuery.
void register_query_classes(py::module_& m);
// The `DocList` alias (list[Doc]); registered last.
void register_doc_list(py::module_& m);

}  // namespace tesk::py_api
