// create_index, optimize, add_column and alter_column: convert the arguments,
// take the writer lock, call the engine, checkpoint. The interpreter lock is
// kept throughout, as for the other schema changes.
#include "collection/index_ops.h"

#include <mutex>
#include <optional>
#include <string>

#include "args.h"
#include "collection/helpers.h"
#include "collection/ops.h"
#include "config.h"
#include "options.h"
#include "params.h"
#include "pymodels.h"
#include "status.h"
#include "tesk/engine/schema/index_ops.h"
#include "tesk/index_meta.h"

namespace tesk::py_api {

namespace {

// The handle mechanics every operation here needs, kept in one place.
void require_open_for_writes(PyCollection& h) {
  require_writable(h);
  require_current(h);
}
std::unique_lock<std::shared_mutex> writer_lock(PyCollection& h) {
  return std::unique_lock<std::shared_mutex>(h.state->rw);
}
engine::Collection& engine_of(PyCollection& h) {
  return h.state->coll;
}
void checkpoint(PyCollection& h) {
  unwrap(checkpoint_and_reset(h));
}

// Builds are refused while the process is above its memory budget; checked
// without any collection lock so a waiting build cannot hold one.
void check_memory_budget() {
  uint64_t limit = memory_limit_mb();
  if (limit == 0) return;
  uint64_t rss = current_rss_mb();
  if (rss > limit) {
    raise_py(PyExc_ValueError, "memory limit exceeded: RSS " + std::to_string(rss) +
                                   " MiB > limit " + std::to_string(limit) +
                                   " MiB; free memory or raise memory_limit_mb in tesk.init()");
  }
}

// The option object, or nullptr when None was passed (or it was left out).
template <typename Option>
const Option* arg_option(py::handle h, const char* func, const char* expected) {
  if (h.is_none()) return nullptr;
  if (!py::isinstance<Option>(h)) raise_type_error(func, "option", expected, h);
  return &py::cast<const Option&>(h);
}

void do_create_index(PyCollection& h, py::handle field, py::handle index_param, py::handle option,
                     const char* func) {
  std::string column = arg_str(field, func, "field_name");
  const PyIndexOption* opt = arg_option<PyIndexOption>(option, func, "IndexOption");
  require_open_for_writes(h);
  check_memory_budget();
  uint32_t concurrency = opt ? opt->concurrency : h.default_index_concurrency->load();

  auto lock = writer_lock(h);
  Json meta = parse_index_param(index_param).value_or(Json::object());
  if (engine::is_diskann_index(meta)) mark_diskann_loaded();
  unwrap(engine::create_index(engine_of(h), column, std::move(meta), concurrency, h.path));
  checkpoint(h);
}

void do_optimize(PyCollection& h, py::handle option, const char* func) {
  if (!py::isinstance<PyOptimizeOption>(option)) {
    raise_type_error(func, "option", "OptimizeOption", option);
  }
  const auto& o = py::cast<const PyOptimizeOption&>(option);
  require_open_for_writes(h);
  engine::OptimizeFlags flags;
  flags.compact_docs = o.compact_docs;
  flags.sort_by_id = o.sort_by_id;
  flags.prune_orphan_columns = o.prune_orphan_columns;
  flags.rebuild_ann_metadata = o.rebuild_ann_metadata;

  auto lock = writer_lock(h);
  unwrap(engine::optimize(engine_of(h), flags, h.path));
  if (o.checkpoint) checkpoint(h);
}

void do_add_column(PyCollection& h, py::handle field_schema, py::handle expression,
                   py::handle option, const char* func) {
  std::string text = arg_str(expression, func, "expression");
  arg_option<PyAddColumnOption>(option, func, "AddColumnOption");
  require_open_for_writes(h);
  std::optional<Json> value = parse_expression_literal(text);

  auto lock = writer_lock(h);
  if (py::isinstance<PyVectorSchema>(field_schema)) {
    VectorSchema schema = py::cast<const PyVectorSchema&>(field_schema).schema;
    unwrap(engine::add_vector_column_with_backfill(engine_of(h), std::move(schema), value));
  } else if (py::isinstance<PyFieldSchema>(field_schema)) {
    FieldSchema schema = py::cast<const PyFieldSchema&>(field_schema).schema;
    unwrap(engine::add_field_column_with_backfill(engine_of(h), std::move(schema), value));
  } else {
    raise_py(PyExc_ValueError, "add_column requires a FieldSchema or VectorSchema");
  }
  checkpoint(h);
}

// What alter_column is asked to change, read from the schema object given.
engine::ColumnChanges extract_schema_changes(py::handle field_schema) {
  engine::ColumnChanges changes;
  if (field_schema.is_none()) return changes;
  if (py::isinstance<PyVectorSchema>(field_schema)) {
    const VectorSchema& s = py::cast<const PyVectorSchema&>(field_schema).schema;
    changes.data_type = s.data_type;
    if (s.dimension != 0) changes.dimension = s.dimension;
  } else if (py::isinstance<PyFieldSchema>(field_schema)) {
    const FieldSchema& s = py::cast<const PyFieldSchema&>(field_schema).schema;
    changes.data_type = s.data_type;
    changes.nullable = s.nullable;
  } else {
    raise_py(PyExc_ValueError, "alter_column field_schema must be a FieldSchema or VectorSchema");
  }
  return changes;
}

void do_alter_column(PyCollection& h, py::handle old_name, py::handle new_name,
                     py::handle field_schema, py::handle option, const char* func) {
  std::string old_col = arg_str(old_name, func, "old_name");
  std::optional<std::string> new_col = arg_opt_str(new_name, func, "new_name");
  arg_option<PyAlterColumnOption>(option, func, "AlterColumnOption");
  require_open_for_writes(h);
  engine::ColumnChanges changes = extract_schema_changes(field_schema);

  auto lock = writer_lock(h);
  unwrap(engine::alter_column(engine_of(h), old_col, std::move(new_col), changes));
  checkpoint(h);
}

}  // namespace

void register_index_ops(py::class_<PyCollection>& cls) {
  for (const char* name : {"create_index", "create_index_status"}) {
    bool twin = std::string(name).ends_with("_status");
    std::string sig = std::string(name) + "($self, field_name, index_param, option=IndexOption())";
    auto body = [name](PyCollection& h, py::object f, py::object p, py::object o) {
      do_create_index(h, f, p, o, name);
    };
    if (twin) {
      cls.def(
          name,
          [body](PyCollection& h, py::object f, py::object p, py::object o) {
            return status_of_op([&] { body(h, f, p, o); });
          },
          py::arg("field_name"), py::arg("index_param"), py::arg("option") = py::none(),
          sig_doc(sig.c_str(), "create_index, returning a Status.").c_str());
    } else {
      cls.def(name, body, py::arg("field_name"), py::arg("index_param"),
              py::arg("option") = py::none(),
              sig_doc(sig.c_str(), "Creates (persists) an index on a target field/vector column.")
                  .c_str());
    }
  }

  for (const char* name : {"optimize", "optimize_status"}) {
    bool twin = std::string(name).ends_with("_status");
    std::string sig = std::string(name) + "($self, option)";
    auto body = [name](PyCollection& h, py::object o) { do_optimize(h, o, name); };
    if (twin) {
      cls.def(
          name, [body](PyCollection& h, py::object o) { return status_of_op([&] { body(h, o); }); },
          py::arg("option"), sig_doc(sig.c_str(), "optimize, returning a Status.").c_str());
    } else {
      cls.def(name, body, py::arg("option"),
              sig_doc(sig.c_str(),
                      "Compacts, sorts and prunes the stored documents and rebuilds the vector "
                      "indexes, as the option asks.")
                  .c_str());
    }
  }

  for (const char* name : {"add_column", "add_column_status"}) {
    bool twin = std::string(name).ends_with("_status");
    std::string sig =
        std::string(name) + "($self, field_schema, expression='', option=AddColumnOption())";
    auto body = [name](PyCollection& h, py::object s, py::object e, py::object o) {
      do_add_column(h, s, e, o, name);
    };
    if (twin) {
      cls.def(
          name,
          [body](PyCollection& h, py::object s, py::object e, py::object o) {
            return status_of_op([&] { body(h, s, e, o); });
          },
          py::arg("field_schema"), py::arg("expression") = "", py::arg("option") = py::none(),
          sig_doc(sig.c_str(), "add_column, returning a Status.").c_str());
    } else {
      cls.def(name, body, py::arg("field_schema"), py::arg("expression") = "",
              py::arg("option") = py::none(),
              sig_doc(sig.c_str(),
                      "Adds a column; a non-blank expression gives every existing document its "
                      "value.")
                  .c_str());
    }
  }

  for (const char* name : {"alter_column", "alter_column_status"}) {
    bool twin = std::string(name).ends_with("_status");
    std::string sig = std::string(name) +
                      "($self, old_name, new_name=None, field_schema=None, "
                      "option=AlterColumnOption())";
    auto body = [name](PyCollection& h, py::object old_name, py::object new_name, py::object schema,
                       py::object o) { do_alter_column(h, old_name, new_name, schema, o, name); };
    if (twin) {
      cls.def(
          name,
          [body](PyCollection& h, py::object a, py::object b, py::object s, py::object o) {
            return status_of_op([&] { body(h, a, b, s, o); });
          },
          py::arg("old_name"), py::arg("new_name") = py::none(),
          py::arg("field_schema") = py::none(), py::arg("option") = py::none(),
          sig_doc(sig.c_str(), "alter_column, returning a Status.").c_str());
    } else {
      cls.def(name, body, py::arg("old_name"), py::arg("new_name") = py::none(),
              py::arg("field_schema") = py::none(), py::arg("option") = py::none(),
              sig_doc(sig.c_str(),
                      "Changes a column's type, dimension or nullability and "
                      "renames it.")
                  .c_str());
    }
  }
}

}  // namespace tesk::py_api
