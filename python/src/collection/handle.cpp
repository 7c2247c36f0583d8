// The Python class Collection: properties and the method table.
#include "args.h"
#include "collection/crud.h"
#include "collection/helpers.h"
#include "collection/index_ops.h"
#include "collection/ops.h"
#include "collection/query_ops.h"
#include "options.h"
#include "pymodels.h"
#include "status.h"
#include "tesk/engine/storage/manifest.h"
#include "tesk/engine/schema/schema_ops.h"

namespace tesk::py_api {

void destroy_impl(const std::string& path);

namespace {

using Op = engine::WalRecord::Op;

// drop_index / drop_column: engine change under the writer lock, then a
// checkpoint (schema changes are never logged).
void schema_change(PyCollection& h, py::handle field, const char* func,
                   Status (*change)(engine::Collection&, const std::string&)) {
  std::string name = arg_str(field, func, "field_name");
  require_writable(h);
  require_current(h);
  std::unique_lock<std::shared_mutex> wl(h.state->rw);
  unwrap(change(h.state->coll, name));
  unwrap(checkpoint_and_reset(h));
}

PyCollectionStats collect_stats(PyCollection& h) {
  std::shared_lock<std::shared_mutex> rl(h.state->rw);
  engine::CollectionStats s = h.state->coll.stats();
  // Readers never write the manifest: a missing one is derived in memory.
  auto m = h.state->wal ? Result<engine::Manifest>(h.state->wal->manifest())
                        : Result<engine::Manifest>([&]() -> Result<engine::Manifest> {
                            auto r = engine::read_manifest(h.path);
                            if (!r.ok()) return std::move(r).error();
                            return r->manifest;
                          }());
  if (m.ok()) {
    s.wal_active_seq = m->wal_active_seq;
    s.wal_checkpoint_seq = m->wal_checkpoint_seq;
  }
  s.wal_ops_since_checkpoint = h.ops_since_checkpoint->load();
  s.wal_bytes_since_checkpoint = h.bytes_since_checkpoint->load();
  return PyCollectionStats{std::move(s)};
}

}  // namespace

void register_collection_class(py::module_& m) {
  py::class_<PyCollection> cls(m, "Collection", "Python-facing collection handle.");

  // Document writes: a Status in both forms.
  struct WriteMethod {
    const char* name;
    const char* status_name;
    Op op;
  };
  for (WriteMethod w : {WriteMethod{"insert", "insert_status", Op::Insert},
                        WriteMethod{"upsert", "upsert_status", Op::Upsert},
                        WriteMethod{"update", "update_status", Op::Update}}) {
    for (const char* name : {w.name, w.status_name}) {
      Op op = w.op;
      cls.def(
          name, [op, name](PyCollection& h, py::object docs) { return write_docs(h, docs, op, name); },
          py::arg("docs"), sig_doc((std::string(name) + "($self, docs)").c_str(),
                                   "Write documents through the log; returns a Status.")
                               .c_str());
    }
  }
  for (const char* name : {"delete", "delete_status"}) {
    cls.def(
        name, [name](PyCollection& h, py::object ids) { return delete_ids(h, ids, name); },
        py::arg("ids"),
        sig_doc((std::string(name) + "($self, ids)").c_str(),
                "Delete every document with one of the ids; returns a Status.")
            .c_str());
  }
  cls.def(
      "delete_by_filter",
      [](PyCollection& h, py::object filter) { delete_by_filter(h, filter, "delete_by_filter"); },
      py::arg("filter"),
      sig_doc("delete_by_filter($self, filter)", "Delete the documents matching a filter expression.")
          .c_str());
  cls.def(
      "delete_by_filter_status",
      [](PyCollection& h, py::object filter) {
        StatusWithCount out;
        out.status = status_of_op([&] { out.count = delete_by_filter(h, filter, "delete_by_filter_status"); });
        if (out.status.code != 0) out.count = 0;
        return out;
      },
      py::arg("filter"),
      sig_doc("delete_by_filter_status($self, filter)",
              "delete_by_filter, returning the number deleted with a status.")
          .c_str());

  cls.def(
      "get", [](PyCollection& h, py::object id) { return get_doc(h, id, "get"); }, py::arg("id"),
      sig_doc("get($self, id)", "The first document with this id, or None.").c_str());
  cls.def(
      "get_status",
      [](PyCollection& h, py::object id) {
        StatusWithDoc out;
        out.status = status_of_op([&] { out.doc = get_doc(h, id, "get_status"); });
        if (out.status.code == 0 && out.doc.is_none()) {
          out.status = status_with_code(1, "document not found: " + py::str(id).cast<std::string>());
        }
        return out;
      },
      py::arg("id"),
      sig_doc("get_status($self, id)", "get, returning a StatusWithDoc.").c_str());
  cls.def("fetch", &fetch, py::arg("ids"), py::kw_only(), py::arg("output_fields") = py::none(),
          py::arg("include_vector") = true,
          sig_doc("fetch($self, ids, *, output_fields=None, include_vector=True)",
                  "Documents by id as a dict id -> Doc; unknown ids are left out.")
              .c_str());
  cls.def("count", &count_docs,
          sig_doc("count($self)", "Number of stored documents (duplicate ids counted).").c_str());
  cls.def(
      "count_status",
      [](PyCollection& h) {
        StatusWithCount out;
        out.status = status_of_op([&] { out.count = count_docs(h); });
        return out;
      },
      sig_doc("count_status($self)", "count, returning a StatusWithCount.").c_str());

  cls.def("flush", &flush, sig_doc("flush($self)", "Checkpoint now.").c_str());
  cls.def(
      "flush_status", [](PyCollection& h) { return status_of_op([&] { flush(h); }); },
      sig_doc("flush_status($self)", "flush, returning a Status.").c_str());

  auto drop_index = [](PyCollection& h, py::object f) {
    schema_change(h, f, "drop_index", &engine::drop_index);
  };
  auto drop_column = [](PyCollection& h, py::object f) {
    schema_change(h, f, "drop_column", &engine::drop_column);
  };
  cls.def("drop_index", drop_index, py::arg("field_name"),
          sig_doc("drop_index($self, field_name)", "Remove the index of a column.").c_str());
  cls.def(
      "drop_index_status",
      [drop_index](PyCollection& h, py::object f) { return status_of_op([&] { drop_index(h, f); }); },
      py::arg("field_name"),
      sig_doc("drop_index_status($self, field_name)", "drop_index, returning a Status.").c_str());
  cls.def("drop_column", drop_column, py::arg("field_name"),
          sig_doc("drop_column($self, field_name)", "Remove a column and its values.").c_str());
  cls.def(
      "drop_column_status",
      [drop_column](PyCollection& h, py::object f) { return status_of_op([&] { drop_column(h, f); }); },
      py::arg("field_name"),
      sig_doc("drop_column_status($self, field_name)", "drop_column, returning a Status.").c_str());

  auto set_index_option = [](PyCollection& h, py::object option) {
    if (!py::isinstance<PyIndexOption>(option)) {
      raise_type_error("set_index_option", "option", "IndexOption", option);
    }
    const auto& o = py::cast<const PyIndexOption&>(option);
    h.default_index_concurrency->store(o.concurrency);
  };
  cls.def("set_index_option", set_index_option, py::arg("option"),
          sig_doc("set_index_option($self, option)",
                  "Default IndexOption concurrency for create_index.")
              .c_str());
  cls.def(
      "set_index_option_status",
      [set_index_option](PyCollection& h, py::object o) {
        return status_of_op([&] { set_index_option(h, o); });
      },
      py::arg("option"),
      sig_doc("set_index_option_status($self, option)", "set_index_option, returning a Status.")
          .c_str());

  cls.def(
      "destroy", [](PyCollection& h) { destroy_impl(h.path); },
      sig_doc("destroy($self)", "Remove this collection's directory.").c_str());
  cls.def(
      "destroy_status", [](PyCollection& h) { return status_of_op([&] { destroy_impl(h.path); }); },
      sig_doc("destroy_status($self)", "destroy, returning a Status.").c_str());

  cls.def("collect_stats", &collect_stats,
          sig_doc("collect_stats($self)", "Runtime statistics of the collection.").c_str());
  cls.def_property_readonly("stats", &collect_stats, "Runtime statistics of the collection.");
  cls.def(
      "stats_status",
      [](PyCollection& h) {
        StatusWithStats out;
        out.status = status_of_op([&] { out.stats = py::cast(collect_stats(h)); });
        return out;
      },
      sig_doc("stats_status($self)", "collect_stats, returning a StatusWithStats.").c_str());

  cls.def_property_readonly(
      "path", [](const PyCollection& h) { return h.path; }, "The path as given at open.");
  cls.def_property_readonly(
      "schema",
      [](PyCollection& h) {
        std::shared_lock<std::shared_mutex> rl(h.state->rw);
        return PyCollectionSchema{h.state->coll.schema};
      },
      "A copy of the collection schema.");
  cls.def_property_readonly(
      "option",
      [](PyCollection& h) {
        std::shared_lock<std::shared_mutex> rl(h.state->rw);
        const CollectionOption& o = h.state->coll.option;
        return PyCollectionOption{o};
      },
      "The open options of the shared state.");

  register_query_methods(cls);
  register_index_ops(cls);
}

}  // namespace tesk::py_api
