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

namespace tesk::py_api {

namespace {

void destroy_own(const char*, PyCollection& c) {
  // A read-only handle may not delete what it only reads.
  unwrap(engine::destroy(c.h));
}

PyCollectionStats collect_stats(const char*, PyCollection& c) {
  return PyCollectionStats{without_gil([&] { return c.h.stats(); })};
}

}  // namespace

void register_collection_class(py::module_& m) {
  py::class_<PyCollection> cls(m, "Collection", "Python-facing collection handle.");

  register_document_methods(cls);
  register_bulk_methods(cls);
  register_index_methods(cls);
  def_with_status(cls, "destroy", "$self", "Remove this collection's directory.", &destroy_own);

  cls.def(
      "collect_stats", [](PyCollection& c) { return collect_stats("collect_stats", c); },
      sig_doc("collect_stats($self)", "Runtime statistics of the collection.").c_str());
  cls.def_property_readonly(
      "stats", [](PyCollection& c) { return collect_stats("stats", c); },
      "Runtime statistics of the collection.");
  cls.def(
      "stats_status",
      [](PyCollection& c) {
        return Forms<PyCollectionStats>::status([&] { return collect_stats("stats_status", c); });
      },
      sig_doc("stats_status($self)", "collect_stats, returning a StatusWithStats.").c_str());

  cls.def_property_readonly(
      "path", [](const PyCollection& c) { return c.h.path(); }, "The path as given at open.");
  cls.def_property_readonly(
      "schema", [](const PyCollection& c) { return PyCollectionSchema{c.h.schema()}; },
      "A copy of the collection schema.");
  cls.def_property_readonly(
      "option", [](const PyCollection& c) { return PyCollectionOption{c.h.option()}; },
      "The open options of the shared state (read_only also for a read-only handle).");

  register_query_methods(cls);
}

}  // namespace tesk::py_api
