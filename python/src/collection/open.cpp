// create_and_open, open and destroy: process lock, load or create, registry.
#include <filesystem>

#include "args.h"
#include "collection/helpers.h"
#include "collection/ops.h"
#include "options.h"
#include "pymodels.h"
#include "status.h"
#include "tesk/engine/storage/snapshot.h"

namespace tesk::py_api {

namespace fs = std::filesystem;

namespace {

struct OpenArgs {
  std::string path;
  DurabilityMode mode;
  uint64_t checkpoint_interval;
  std::optional<uint64_t> max_wal_ops;
  std::optional<uint64_t> max_wal_bytes;
};

OpenArgs open_args(const char* func, py::object path, py::object durability_mode,
                   py::object checkpoint_interval, py::object max_wal_ops,
                   py::object max_wal_bytes) {
  OpenArgs a;
  std::string mode = arg_str(durability_mode, func, "durability_mode");
  a.mode = validate_durability_mode(mode);
  a.path = arg_str(path, func, "path");
  a.checkpoint_interval = arg_u64(checkpoint_interval, func, "checkpoint_interval");
  a.max_wal_ops = arg_opt_u64(max_wal_ops, func, "max_wal_ops");
  a.max_wal_bytes = arg_opt_u64(max_wal_bytes, func, "max_wal_bytes");
  return a;
}

CollectionOption option_of(py::handle option) {
  if (option.is_none()) return CollectionOption{};
  return py::cast<const PyCollectionOption&>(option).option;
}

PyCollection make_handle(const OpenArgs& a, std::shared_ptr<SharedState> state,
                         std::shared_ptr<LockFile> lock, bool read_only) {
  PyCollection h;
  h.path = a.path;
  h.durability = a.mode;
  h.checkpoint_interval = a.checkpoint_interval;
  h.max_wal_ops = a.max_wal_ops;
  h.max_wal_bytes = a.max_wal_bytes;
  h.read_only = read_only;
  h.state = std::move(state);
  h.process_lock = std::move(lock);
  return h;
}

// Loads the directory; a writable load also takes over its log.
std::shared_ptr<SharedState> load_state(const std::string& path, bool read_only) {
  auto loaded = unwrap(engine::load_from_path(path));
  auto state = std::make_shared<SharedState>(path, std::move(loaded.collection));
  if (read_only) {
    // A state loaded for readers ignores writes until a writer reloads it.
    state->coll.option.read_only = true;
  } else {
    state->wal =
        unwrap(engine::Wal::open(path, loaded.manifest, loaded.manifest_on_disk, loaded.tail));
  }
  return state;
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

PyCollection create_and_open_impl(py::object path, py::object schema, py::object option,
                                  py::object durability_mode, py::object checkpoint_interval,
                                  py::object max_wal_ops, py::object max_wal_bytes) {
  OpenArgs a = open_args("create_and_open", path, durability_mode, checkpoint_interval,
                         max_wal_ops, max_wal_bytes);
  const auto& py_schema = py::cast<const PyCollectionSchema&>(schema);
  CollectionOption opt = option_of(option);
  auto lock = acquire_process_lock(a.path, true);

  fs::path dir(a.path);
  std::shared_ptr<SharedState> state;
  if (file_exists(dir / engine::kSchemaFile) &&
      (file_exists(dir / engine::kDocsFile) || file_exists(dir / engine::docs_segment_file_name(0)))) {
    state = load_state(a.path, false);
    state->coll.option = opt;
  } else {
    const CollectionSchema& s = py_schema.schema;
    engine::Collection coll(CollectionSchema{s.name, s.fields, s.vectors});
    // The first snapshot already uses the requested layout.
    coll.option = opt;
    state = std::make_shared<SharedState>(a.path, std::move(coll));
    std::shared_lock<std::shared_mutex> rl(state->rw);
    state->wal = unwrap(engine::Wal::create(state->coll, a.path));
  }
  registry_insert(a.path, state);
  return make_handle(a, std::move(state), std::move(lock), opt.read_only);
}

PyCollection open_impl(py::object path, py::object option, py::object reload,
                       py::object durability_mode, py::object checkpoint_interval,
                       py::object max_wal_ops, py::object max_wal_bytes) {
  OpenArgs a = open_args("open", path, durability_mode, checkpoint_interval, max_wal_ops,
                         max_wal_bytes);
  CollectionOption opt = option_of(option);
  bool do_reload = arg_bool(reload, "open", "reload");
  auto lock = acquire_process_lock(a.path, !opt.read_only);

  std::shared_ptr<SharedState> state = do_reload ? nullptr : registry_lookup(a.path);
  // A state loaded for readers has no log writer; a writer reloads it.
  if (state && !opt.read_only && !state->wal) state = nullptr;
  if (state) {
    std::unique_lock<std::shared_mutex> wl(state->rw);
    // The shared read_only flag is left alone: a reader sharing a writer's
    // state must not stop the writer's changes from being applied. Read-only
    // handles refuse writes themselves.
    state->coll.option.segment_num = 0;
    state->coll.option.enable_mmap = opt.enable_mmap;
    // A writer must see its writes applied, also on a state that a read-only
    // create_and_open marked read-only.
    if (!opt.read_only) state->coll.option.read_only = false;
  } else {
    state = load_state(a.path, opt.read_only);
    state->coll.option.segment_num = 0;
    state->coll.option.enable_mmap = opt.enable_mmap;
    registry_insert(a.path, state);
  }
  return make_handle(a, std::move(state), std::move(lock), opt.read_only);
}

}  // namespace

void destroy_impl(const std::string& path) {
  registry_remove(path);
  forget_process_lock(path);
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  if (!fs::exists(st)) return;
  // Only a directory is a collection: anything else is refused, not deleted.
  if (!fs::is_directory(st)) ec = std::make_error_code(std::errc::not_a_directory);
  if (!ec) fs::remove_all(path, ec);
  if (ec) {
    raise_py(PyExc_RuntimeError, "failed to destroy collection: " + ec.message() + " (os error " +
                                     std::to_string(ec.value()) + ")");
  }
}

void register_lifecycle_functions(py::module_& m) {
  const char* create_sig =
      "(path, schema, option=None, durability_mode='always', checkpoint_interval=100, "
      "max_wal_ops=None, max_wal_bytes=None)";
  const char* open_sig =
      "(path, option=CollectionOption(), reload=False, durability_mode='always', "
      "checkpoint_interval=100, max_wal_ops=None, max_wal_bytes=None)";
  m.def("create_and_open", &create_and_open_impl, py::arg("path"), py::arg("schema"),
        py::arg("option") = py::none(), py::arg("durability_mode") = "always",
        py::arg("checkpoint_interval") = 100, py::arg("max_wal_ops") = py::none(),
        py::arg("max_wal_bytes") = py::none(),
        sig_doc((std::string("create_and_open") + create_sig).c_str(),
                "Create a collection (or load the one stored at path) and open it for writing.")
            .c_str());
  m.def("open", &open_impl, py::arg("path"), py::arg("option") = py::none(),
        py::arg("reload") = false, py::arg("durability_mode") = "always",
        py::arg("checkpoint_interval") = 100, py::arg("max_wal_ops") = py::none(),
        py::arg("max_wal_bytes") = py::none(),
        sig_doc((std::string("open") + open_sig).c_str(), "Open a stored collection.").c_str());
  m.def(
      "create_and_open_status",
      [](py::object path, py::object schema, py::object option, py::object mode,
         py::object interval, py::object ops, py::object bytes) {
        StatusWithCollection out;
        out.status = status_of_op([&] {
          out.collection = py::cast(
              create_and_open_impl(path, schema, option, mode, interval, ops, bytes));
        });
        return out;
      },
      py::arg("path"), py::arg("schema"), py::arg("option") = py::none(),
      py::arg("durability_mode") = "always", py::arg("checkpoint_interval") = 100,
      py::arg("max_wal_ops") = py::none(), py::arg("max_wal_bytes") = py::none(),
      sig_doc((std::string("create_and_open_status") + create_sig).c_str(),
              "create_and_open, returning a StatusWithCollection instead of raising.")
          .c_str());
  m.def(
      "open_status",
      [](py::object path, py::object option, py::object reload, py::object mode,
         py::object interval, py::object ops, py::object bytes) {
        StatusWithCollection out;
        out.status = status_of_op([&] {
          out.collection = py::cast(open_impl(path, option, reload, mode, interval, ops, bytes));
        });
        return out;
      },
      py::arg("path"), py::arg("option") = py::none(), py::arg("reload") = false,
      py::arg("durability_mode") = "always", py::arg("checkpoint_interval") = 100,
      py::arg("max_wal_ops") = py::none(), py::arg("max_wal_bytes") = py::none(),
      sig_doc((std::string("open_status") + open_sig).c_str(),
              "open, returning a StatusWithCollection instead of raising.")
          .c_str());
  m.def(
      "destroy", [](py::object path) { destroy_impl(arg_str(path, "destroy", "path")); },
      py::arg("path"),
      sig_doc("destroy(path)", "Remove a collection directory and forget its state.").c_str());
  m.def(
      "destroy_status",
      [](py::object path) {
        return status_of_op([&] { destroy_impl(arg_str(path, "destroy_status", "path")); });
      },
      py::arg("path"),
      sig_doc("destroy_status(path)", "destroy, returning a Status instead of raising.").c_str());
}

}  // namespace tesk::py_api
