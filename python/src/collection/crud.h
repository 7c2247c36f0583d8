// Document methods of the collection handle (raising forms; the class
// registration adds the _status forms).
#pragma once

#include <pybind11/pybind11.h>

#include "collection/state.h"
#include "status.h"
#include "tesk/engine/storage/wal_record.h"

namespace tesk::py_api {

namespace py = pybind11;

// insert / upsert / update: convert, validate, log, apply. Always a status.
PyStatus write_docs(PyCollection& h, py::handle docs, engine::WalRecord::Op op, const char* func);
PyStatus delete_ids(PyCollection& h, py::handle ids, const char* func);
// Number of documents deleted.
uint64_t delete_by_filter(PyCollection& h, py::handle filter, const char* func);
py::object get_doc(PyCollection& h, py::handle id, const char* func);
py::dict fetch(PyCollection& h, py::handle ids, py::handle output_fields, py::handle include_vector);
uint64_t count_docs(PyCollection& h);
void flush(PyCollection& h);

}  // namespace tesk::py_api
