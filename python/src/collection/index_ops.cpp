// Index and column methods: the arguments are converted with the
// interpreter lock held; the engine then runs the change under the writer
// lock and makes it durable with a checkpoint, without the interpreter lock
// (an index build may run for minutes; other Python threads go on).
#include "collection/index_ops.h"

#include <optional>
#include <string>

#include "args.h"
#include "collection/helpers.h"
#include "collection/methods.h"
#include "config.h"
#include "options.h"
#include "params.h"
#include "progress.h"
#include "pymodels.h"
#include "status.h"
#include "tesk/engine/schema/index_ops.h"

namespace tesk::py_api {

namespace {

// The handle is pinned before the name is read. The interpreter lock is released only for the
// engine call, and unwrap raises the engine's error once that lock is back.
void drop_index(const char* func, PyCollection& c, py::object field) {
  engine::CollectionHandle h = c.pin();
  std::string name = arg_str(field, func, "field_name");
  unwrap(without_gil([&] { return h.drop_index(name); }));
}

// This has the same shape as drop_index, but the engine drops the column itself.
void drop_column(const char* func, PyCollection& c, py::object field) {
  engine::CollectionHandle h = c.pin();
  std::string name = arg_str(field, func, "field_name");
  unwrap(without_gil([&] { return h.drop_column(name); }));
}

// Sets the value that create_index reads through default_index_concurrency when it is given no
// option. Neither the interpreter lock is released nor writability checked here.
void set_index_option(const char*, PyCollection& c, py::object option) {
  engine::CollectionHandle h = c.pin();
  if (!py::isinstance<PyIndexOption>(option)) {
    raise_type_error("set_index_option", "option", "IndexOption", option);
  }
  h.set_default_index_concurrency(py::cast<const PyIndexOption&>(option).concurrency);
}

// Builds are refused while the process is above its memory budget; checked
// without any collection lock so a refused build never waits for one.
void check_memory_budget() {
  uint64_t limit = memory_limit_mb();
  // A limit of 0 turns the check off. An unreadable status file gives an RSS of 0, which never
  // exceeds a nonzero limit, so the build goes ahead.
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
  // None and an omitted argument both give nullptr. Any other object of the wrong type raises the
  // type error for the parameter "option".
  if (h.is_none()) return nullptr;
  if (!py::isinstance<Option>(h)) raise_type_error(func, "option", expected, h);
  // The pointer refers to the C++ object inside the Python option. It stays valid while the caller
  // holds that py::object, which is the whole call.
  return &py::cast<const Option&>(h);
}

// Runs an index or column change under the writer lock, then checkpoints.
void run_change(engine::CollectionHandle& h,
                const std::function<Status(engine::Collection&)>& change,
                bool checkpoint_after = true) {
  // checkpoint_after defaults to true, so alter_column, the only caller, always asks for a
  // checkpoint after its change.
  unwrap(without_gil([&] { return h.run_schema_change(change, checkpoint_after); }));
}

// A column added with values for every document: the backfill runs as an
// interruptible operation (Ctrl-C leaves the collection as it was).
void run_backfill(engine::CollectionHandle& h,
                  const std::function<Status(engine::Collection&)>& change) {
  // Unlike run_change, the change goes through run_with_progress, which receives "add_column" and
  // the collection path, so a progress listener can follow the backfill.
  unwrap(run_with_progress(
      "add_column", h.path(), true, [&] { return h.run_schema_change(change, true); }, true));
}

// The order matters: argument types first, then writability, then the memory budget. A refused
// call therefore stops before the long build reaches the engine.
void create_index(const char* func, PyCollection& c, py::object field, py::object index_param,
                  py::object option) {
  engine::CollectionHandle h = c.pin();
  std::string column = arg_str(field, func, "field_name");
  const PyIndexOption* opt = arg_option<PyIndexOption>(option, func, "IndexOption");
  unwrap(h.check_can_write());
  check_memory_budget();
  // An explicit IndexOption overrides the handle's default set by set_index_option.
  uint32_t concurrency = opt ? opt->concurrency : h.default_index_concurrency();
  // When parse_index_param yields nothing, an empty JSON object is passed on as the index
  // metadata.
  Json meta = parse_index_param(index_param).value_or(Json::object());
  // The mark is set before the build, so it stays set even if the build then fails.
  if (engine::is_diskann_index(meta)) mark_diskann_loaded();
  const std::string& dir = h.path();
  // The lambda captures by reference and moves meta into the engine call, so it must run at most
  // once. column, meta and dir outlive it because it runs within this call.
  auto change = [&](engine::Collection& coll) {
    return engine::create_index(coll, column, std::move(meta), concurrency, dir);
  };
  // The progress listener is given the column name. The change runs under the writer lock and
  // always asks for a checkpoint afterwards.
  unwrap(run_with_progress(
      "create_index", column, true, [&] { return h.run_schema_change(change, true); }, true));
}

// The option type is checked before the handle is pinned, unlike the other methods here, so a
// wrong option type is the first error reported.
void optimize(const char* func, PyCollection& c, py::object option) {
  if (!py::isinstance<PyOptimizeOption>(option)) {
    raise_type_error(func, "option", "OptimizeOption", option);
  }
  engine::CollectionHandle h = c.pin();
  const auto& o = py::cast<const PyOptimizeOption&>(option);
  unwrap(h.check_can_write());
  engine::OptimizeFlags flags;
  flags.compact_docs = o.compact_docs;
  flags.sort_by_id = o.sort_by_id;
  flags.prune_orphan_columns = o.prune_orphan_columns;
  flags.rebuild_ann_metadata = o.rebuild_ann_metadata;
  const std::string& dir = h.path();
  auto change = [&](engine::Collection& coll) -> Status {
    // The rebuilt DiskANN columns need no action here: the rebuild made the
    // collection forget their opened index files.
    auto rebuilt = engine::optimize(coll, flags, dir);
    // Only the outcome is kept; the value of a successful optimize is discarded.
    if (!rebuilt.ok()) return std::move(rebuilt).error();
    return Status::OK();
  };
  unwrap(run_with_progress(
      "optimize", dir, true, [&] { return h.run_schema_change(change, o.checkpoint); }, true));
}

// The expression is read as a literal, never evaluated, and the result is passed to the engine as
// the backfill value for existing documents.
void add_column(const char* func, PyCollection& c, py::object field_schema, py::object expression,
                py::object option) {
  engine::CollectionHandle h = c.pin();
  std::string text = arg_str(expression, func, "expression");
  arg_option<PyAddColumnOption>(option, func, "AddColumnOption");
  unwrap(h.check_can_write());
  // Blank or whitespace-only text gives nullopt. "3" becomes the number 3, and "red", which is not
  // JSON, becomes the string "red".
  std::optional<Json> value = parse_expression_literal(text);
  // The vector schema is tested first. An object that is neither schema raises ValueError, and
  // that happens only after writability has been checked.
  if (py::isinstance<PyVectorSchema>(field_schema)) {
    VectorSchema schema = py::cast<const PyVectorSchema&>(field_schema).schema;
    // schema is moved inside the lambda, so the change must run only once.
    run_backfill(h, [&](engine::Collection& coll) {
      return engine::add_vector_column_with_backfill(coll, std::move(schema), value);
    });
  } else if (py::isinstance<PyFieldSchema>(field_schema)) {
    FieldSchema schema = py::cast<const PyFieldSchema&>(field_schema).schema;
    run_backfill(h, [&](engine::Collection& coll) {
      return engine::add_field_column_with_backfill(coll, std::move(schema), value);
    });
  } else {
    raise_py(PyExc_ValueError, "add_column requires a FieldSchema or VectorSchema");
  }
}

// What alter_column is asked to change, read from the schema object given.
engine::ColumnChanges extract_schema_changes(py::handle field_schema) {
  // None asks for no type change, which leaves only a possible rename.
  engine::ColumnChanges changes;
  if (field_schema.is_none()) return changes;
  if (py::isinstance<PyVectorSchema>(field_schema)) {
    const VectorSchema& s = py::cast<const PyVectorSchema&>(field_schema).schema;
    changes.data_type = s.data_type;
    // A dimension of 0 is not passed on, so a vector schema never requests dimension 0. nullable
    // is only taken from a field schema.
    if (s.dimension != 0) changes.dimension = s.dimension;
  } else if (py::isinstance<PyFieldSchema>(field_schema)) {
    const FieldSchema& s = py::cast<const PyFieldSchema&>(field_schema).schema;
    // data_type is set whenever a schema is given, so a rename with a schema always carries a type
    // request.
    changes.data_type = s.data_type;
    changes.nullable = s.nullable;
  } else {
    raise_py(PyExc_ValueError, "alter_column field_schema must be a FieldSchema or VectorSchema");
  }
  return changes;
}

void alter_column(const char* func, PyCollection& c, py::object old_name, py::object new_name,
                  py::object field_schema, py::object option) {
  engine::CollectionHandle h = c.pin();
  std::string old_col = arg_str(old_name, func, "old_name");
  std::optional<std::string> new_col = arg_opt_str(new_name, func, "new_name");
  arg_option<PyAlterColumnOption>(option, func, "AlterColumnOption");
  unwrap(h.check_can_write());
  engine::ColumnChanges changes = extract_schema_changes(field_schema);
  // new_col is moved into the engine call. run_change asks for a checkpoint once the change is
  // done.
  run_change(h, [&](engine::Collection& coll) {
    return engine::alter_column(coll, old_col, std::move(new_col), changes);
  });
}

}  // namespace

// Each call registers the raising method and its _status twin. Options default to None so they can
// be left out.
void register_index_methods(py::class_<PyCollection>& cls) {
  def_with_status(cls, "create_index", "$self, field_name, index_param, option=None",
                  "Creates (persists) an index on a target field/vector column.", &create_index,
                  py::arg("field_name"), py::arg("index_param"), py::arg("option") = py::none());
  def_with_status(cls, "drop_index", "$self, field_name", "Remove the index of a column.",
                  &drop_index, py::arg("field_name"));
  def_with_status(cls, "optimize", "$self, option",
                  "Compacts, sorts and prunes the stored documents and rebuilds the vector "
                  "indexes, as the option asks.",
                  &optimize, py::arg("option"));
  def_with_status(cls, "add_column", "$self, field_schema, expression='', option=None",
                  "Adds a column; a non-blank expression gives every existing document its value.",
                  &add_column, py::arg("field_schema"), py::arg("expression") = "",
                  py::arg("option") = py::none());
  def_with_status(cls, "alter_column",
                  "$self, old_name, new_name=None, field_schema=None, option=None",
                  "Changes a column's type, dimension or nullability and renames it.", &alter_column,
                  py::arg("old_name"), py::arg("new_name") = py::none(),
                  py::arg("field_schema") = py::none(), py::arg("option") = py::none());
  def_with_status(cls, "drop_column", "$self, field_name", "Remove a column and its values.",
                  &drop_column, py::arg("field_name"));
  def_with_status(cls, "set_index_option", "$self, option",
                  "Default IndexOption concurrency for create_index.", &set_index_option,
                  py::arg("option"));
}

}  // namespace tesk::py_api
