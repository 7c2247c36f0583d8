// Operations of the collection handle shared by its method groups.
#pragma once

#include <pybind11/pybind11.h>

#include "collection/state.h"
#include "tesk/engine/storage/wal_record.h"
#include "tesk/error.h"

namespace tesk::py_api {

namespace py = pybind11;

// Raises ValueError "collection is read-only" for a read-only handle.
void require_writable(const PyCollection& h);
// RuntimeError text of a write through a superseded state.
std::string stale_message(const std::string& path);
// Raises when the handle's state was superseded.
void require_current(const PyCollection& h);

// Logs the record, applies it and runs an automatic checkpoint when due,
// all under one writer-lock hold. Call without the interpreter lock.
Status write_with_wal_nogil(PyCollection& h, engine::WalRecord record);

// Checkpoint now and reset the handle's counters (caller holds a lock on
// the state: reader or writer).
Status checkpoint_and_reset(PyCollection& h);

// Handle creation and the module functions create_and_open/open/destroy.
void register_lifecycle_functions(py::module_& m);
void register_collection_class(py::module_& m);

}  // namespace tesk::py_api
