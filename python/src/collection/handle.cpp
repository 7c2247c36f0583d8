// The Python class Collection: properties, statistics, destroy and the
// method groups.
#include "collection/handle.h"

#include "args.h"
#include "collection/bulk.h"
#include "collection/crud.h"
#include "collection/index_ops.h"
#include "collection/methods.h"
#include "collection/query_ops.h"
#include "options.h"
#include "pymodels.h"
#include "status.h"
#include "tesk/engine/db/lifecycle.h"
#include "tesk/engine/db/messages.h"

namespace tesk::py_api {

// Every method that pins fails on a closed handle. HandleClosed reaches Python as ValueError
// through the translator in register_close.
engine::CollectionHandle PyCollection::pin() const {
  if (!handle_) throw HandleClosed("collection handle is closed: " + engine::debug_quote(path_));
  return *handle_;
}

namespace {

void destroy_own(const char*, PyCollection& c) {
  // A read-only handle may not delete what it only reads.
  unwrap(engine::destroy(c.pin()));
}

// The stats are gathered with the interpreter lock released. The name argument is unused.
PyCollectionStats collect_stats(const char*, PyCollection& c) {
  engine::CollectionHandle h = c.pin();
  return PyCollectionStats{without_gil([&] { return h.stats(); })};
}

// "Collection(path='/data/a', docs=12, read_only=False)"; a closed handle
// shows only its path. The count waits for the reader lock without the
// interpreter lock, so a repr during a long index build holds up no other
// Python thread.
std::string collection_repr(const PyCollection& c) {
  // repr of a str gives the quoted, escaped form shown inside the parentheses.
  std::string path = py::repr(py::str(c.path())).cast<std::string>();
  // A closed handle is reported without pinning, so repr itself never raises ValueError.
  if (c.closed()) return "Collection(path=" + path + ", closed=True)";
  engine::CollectionHandle h = c.pin();
  uint64_t docs = without_gil([&] { return h.count(); });
  return "Collection(path=" + path + ", docs=" + std::to_string(docs) +
         ", read_only=" + (h.read_only() ? "True" : "False") + ")";
}

void register_close(py::class_<PyCollection>& cls) {
  // Before any method can raise it: HandleClosed reaches Python as a
  // ValueError, as operations on a closed file do.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // Exceptions other than HandleClosed leave this lambda uncaught, so pybind11 passes them on
      // to its other translators.
      if (p) std::rethrow_exception(p);
    } catch (const HandleClosed& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });
  cls.def(
      "close", [](PyCollection& c) { c.close(); },
      sig_doc("close($self)",
              "Release this handle: its share of the directory's lock goes at once (the lock\n"
              "file is unlocked when no other handle of this process holds it) and every\n"
              "later call on it raises ValueError. Writes are durable when they return, so\n"
              "closing loses nothing. Other handles on the same path are not affected.\n"
              "Closing again does nothing.")
          .c_str());
  cls.def_property_readonly(
      "closed", [](const PyCollection& c) { return c.closed(); },
      "Whether close() was called on this handle.");
  cls.def(
      "__enter__",
      [](py::object self) {
        // Called only to raise ValueError when the handle is already closed; the result is
        // discarded.
        py::cast<const PyCollection&>(self).pin();
        return self;
      },
      sig_doc("__enter__($self)", "The handle itself; ValueError when it is closed.").c_str());
  cls.def(
      "__exit__",
      [](PyCollection& c, py::handle, py::handle, py::handle) { c.close(); },
      py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"),
      sig_doc("__exit__($self, exc_type, exc_value, traceback)",
              "Closes the handle; returns None, so an exception raised in the block propagates.")
          .c_str());
  cls.def("__repr__", &collection_repr, sig_doc("__repr__($self)").c_str());
}

}  // namespace

void register_collection_class(py::module_& m) {
  py::class_<PyCollection> cls(m, "Collection", "Python-facing collection handle.");

  register_document_methods(cls);
  register_bulk_methods(cls);
  register_index_methods(cls);
  register_close(cls);
  def_with_status(cls, "destroy", "$self", "Remove this collection's directory.", &destroy_own);

  // collect_stats and stats differ only in the name they pass along.
  cls.def(
      "collect_stats", [](PyCollection& c) { return collect_stats("collect_stats", c); },
      sig_doc("collect_stats($self)", "Runtime statistics of the collection.").c_str());
  cls.def_property_readonly(
      "stats", [](PyCollection& c) { return collect_stats("stats", c); },
      "Runtime statistics of the collection.");
  cls.def(
      "stats_status",
      [](PyCollection& c) {
        // Forms<PyCollectionStats>::status wraps the collect_stats call so its outcome is returned
        // as a StatusWithStats.
        return Forms<PyCollectionStats>::status([&] { return collect_stats("stats_status", c); });
      },
      sig_doc("stats_status($self)", "collect_stats, returning a StatusWithStats.").c_str());

  // path reads the stored string without pinning, so it still works after close, unlike schema and
  // option.
  cls.def_property_readonly(
      "path", [](const PyCollection& c) { return c.path(); }, "The path as given at open.");
  cls.def_property_readonly(
      "schema", [](const PyCollection& c) { return PyCollectionSchema{c.pin().schema()}; },
      "A copy of the collection schema.");
  cls.def_property_readonly(
      "option", [](const PyCollection& c) { return PyCollectionOption{c.pin().option()}; },
      "The open options of the shared state (read_only also for a read-only handle).");

  register_query_methods(cls);
}

}  // namespace tesk::py_api
