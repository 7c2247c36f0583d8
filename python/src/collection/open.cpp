// create_and_open, open and destroy: convert the arguments, call the engine.
#include "args.h"
#include "collection/handle.h"
#include "collection/helpers.h"
#include "collection/methods.h"
#include "options.h"
#include "progress.h"
#include "pymodels.h"
#include "status.h"
#include "tesk/engine/db/lifecycle.h"

namespace tesk::py_api {

namespace {

struct OpenArgs {
  std::string path;
  engine::DurabilitySettings settings;
};

// Each converter names func and the parameter in its error, so the raising and _status forms
// report under their own names.
OpenArgs open_args(const char* func, py::object path, py::object durability_mode,
                   py::object checkpoint_interval, py::object max_wal_ops,
                   py::object max_wal_bytes) {
  OpenArgs a;
  // The mode is checked before anything else.
  std::string mode = arg_str(durability_mode, func, "durability_mode");
  a.settings.mode = validate_durability_mode(mode);
  a.path = arg_path(path, func, "path");
  // checkpoint_interval must be an unsigned number, while the two WAL limits go through
  // arg_opt_u64 and default to None.
  a.settings.checkpoint_interval = arg_u64(checkpoint_interval, func, "checkpoint_interval");
  a.settings.max_wal_ops = arg_opt_u64(max_wal_ops, func, "max_wal_ops");
  a.settings.max_wal_bytes = arg_opt_u64(max_wal_bytes, func, "max_wal_bytes");
  return a;
}

CollectionOption option_of(py::handle option) {
  if (option.is_none()) return CollectionOption{};
  // Any object other than None must be a CollectionOption. Anything else fails in pybind11's cast
  // with a cast error, not an argument error.
  return py::cast<const PyCollectionOption&>(option).option;
}

// Passes on what the load noticed but could not mend (missing log
// segments) as Python warnings, as the module's other advisories are. A
// warnings filter that turns them into errors makes the open raise.
PyCollection with_load_warnings(engine::CollectionHandle h) {
  // The notes are gathered while h is still usable, before it is moved into the PyCollection.
  std::vector<std::string> notes = h.db().take_load_warnings();
  PyCollection c{std::move(h)};
  if (!notes.empty()) {
    py::object warn = py::module_::import("warnings").attr("warn");
    // A stack level of 2 points each warning at the Python caller. If a filter turns a warning
    // into an error, the exception propagates and the new PyCollection is discarded.
    for (const std::string& note : notes) warn(note, py::handle(PyExc_UserWarning), 2);
  }
  return c;
}

PyCollection create_and_open(const char* func, py::object path, py::object schema,
                             py::object option, py::object durability_mode,
                             py::object checkpoint_interval, py::object max_wal_ops,
                             py::object max_wal_bytes) {
  OpenArgs a =
      open_args(func, path, durability_mode, checkpoint_interval, max_wal_ops, max_wal_bytes);
  // The schema is cast without an isinstance check, so a wrong type raises pybind11's cast error
  // rather than a named argument error.
  const CollectionSchema& s = py::cast<const PyCollectionSchema&>(schema).schema;
  CollectionOption opt = option_of(option);
  // Loading a stored collection can take long; without a progress listener
  // it runs with the interpreter lock held, as it always has.
  return with_load_warnings(unwrap(run_with_progress("create_and_open", a.path, false, [&] {
    return engine::create_and_open(a.path, s, opt, a.settings);
  })));
}

// Unlike create_and_open, open takes no schema but does take a reload flag, which goes to the
// engine unchanged.
PyCollection open(const char* func, py::object path, py::object option, py::object reload,
                  py::object durability_mode, py::object checkpoint_interval,
                  py::object max_wal_ops, py::object max_wal_bytes) {
  OpenArgs a =
      open_args(func, path, durability_mode, checkpoint_interval, max_wal_ops, max_wal_bytes);
  CollectionOption opt = option_of(option);
  // reload is converted after the option, so a bad option is reported before a bad reload value.
  bool do_reload = arg_bool(reload, func, "reload");
  return with_load_warnings(unwrap(run_with_progress(
      "open", a.path, false, [&] { return engine::open(a.path, opt, do_reload, a.settings); })));
}

// The path is converted here, so a bad argument is reported under the name of the form that was
// called.
void destroy(const char* func, py::object path) {
  destroy_path(arg_path(path, func, "path"));
}

}  // namespace

// The engine's error, if any, becomes the mapped Python exception; nothing is returned on success.
void destroy_path(const std::string& path) {
  unwrap(engine::destroy(path));
}

// The defaults in each text signature match the py::arg defaults: mode 'always',
// checkpoint_interval 100 and no WAL limits.
void register_lifecycle_functions(py::module_& m) {
  def_with_status(m, "create_and_open",
                  "path, schema, option=None, durability_mode='always', checkpoint_interval=100, "
                  "max_wal_ops=None, max_wal_bytes=None",
                  "Create a collection (or load the one stored at path) and open it for writing.",
                  &create_and_open, py::arg("path"), py::arg("schema"),
                  py::arg("option") = py::none(), py::arg("durability_mode") = "always",
                  py::arg("checkpoint_interval") = 100, py::arg("max_wal_ops") = py::none(),
                  py::arg("max_wal_bytes") = py::none());
  def_with_status(m, "open",
                  "path, option=None, reload=False, durability_mode='always', "
                  "checkpoint_interval=100, max_wal_ops=None, max_wal_bytes=None",
                  "Open a stored collection.", &open, py::arg("path"),
                  py::arg("option") = py::none(), py::arg("reload") = false,
                  py::arg("durability_mode") = "always", py::arg("checkpoint_interval") = 100,
                  py::arg("max_wal_ops") = py::none(), py::arg("max_wal_bytes") = py::none());
  def_with_status(m, "destroy", "path", "Remove a collection directory and forget its state.",
                  &destroy, py::arg("path"));
}

}  // namespace tesk::py_api
