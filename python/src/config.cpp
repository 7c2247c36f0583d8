/*
 * Keeps the process configuration that init() replaces and get_config() reads back, along with a
 * memory budget and a DiskANN-active flag, and registers the Python functions over them. init()
 * converts each keyword to JSON under the config lock. It acts on query_threads and
 * memory_limit_mb, and stores every key in the order given. The budget has its own lock, so
 * memory_limit_mb() never takes the config lock. The DiskANN functions only set and read an atomic
 * flag.
 */
#include "config.h"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "convert.h"
#include "tesk/thread_pool.h"

namespace tesk::py_api {

namespace {

std::mutex g_config_mu;
// Keyword arguments of the latest init(), in the order given.
std::vector<std::pair<std::string, Json>> g_config;

std::mutex g_memory_mu;
uint64_t g_memory_limit_mb = 0;

std::atomic<bool> g_diskann_loaded{false};

void init_impl(const py::kwargs& kwargs) {
  std::lock_guard<std::mutex> lk(g_config_mu);
  // Clearing first means keys from an earlier init() vanish even when this call omits them. A
  // conversion error partway through leaves only the keys before it stored, and any pool sizing
  // already applied stays.
  g_config.clear();
  std::vector<std::string> advisory;
  for (auto [k, v] : kwargs) {
    std::string key = py::str(k);
    Json value = with_error_note([&] { return py_to_json(v); },
                                 [&] { return "in init() argument '" + key + "'"; });
    // A value that is not an integer of at least 1 is skipped silently but still stored. For
    // example, query_threads=0 changes no pool yet appears in get_config().
    if (key == "query_threads") {
      if (value.is_number_integer() && value.get<int64_t>() >= 1) {
        // Sized once: a later request, or a pool already created by engine
        // work, leaves the existing pool as it is.
        init_global_pool(static_cast<size_t>(value.get<int64_t>()));
      }
    } else if (key == "memory_limit_mb") {
      // Negative or non-integer values keep the previous budget. An init() without this key also
      // keeps it, even though the stored config is cleared.
      if (value.is_number_integer() && value.get<int64_t>() >= 0) {
        std::lock_guard<std::mutex> mk(g_memory_mu);
        g_memory_limit_mb = static_cast<uint64_t>(value.get<int64_t>());
      }
    } else if (key == "log_level" || key == "log_type") {
      advisory.push_back(key);
    }
    g_config.emplace_back(std::move(key), std::move(value));
  }
  // One warning covers every advisory key, e.g. "log_level, log_type" when both are given in that
  // order.
  if (!advisory.empty()) {
    std::string joined;
    for (const auto& a : advisory) {
      if (!joined.empty()) joined += ", ";
      joined += a;
    }
    std::string msg = "tesk.init(): the following parameters are accepted but not yet applied in "
                      "tesk-native: " + joined +
                      ". They are stored for inspection via get_config() only.";
    py::module_::import("warnings").attr("warn")(msg);
  }
}

}  // namespace

uint64_t memory_limit_mb() {
  std::lock_guard<std::mutex> lk(g_memory_mu);
  return g_memory_limit_mb;
}

// Nothing resets the flag, so it stays true for the rest of the process.
void mark_diskann_loaded() { g_diskann_loaded.exchange(true); }

void register_hello(py::module_& m) {
  m.def(
      "hello", []() { return std::string("hello from tesk-core"); },
      sig_doc("hello()", "Health check: returns a fixed greeting.").c_str());
}

void register_config_functions(py::module_& m) {
  m.def("init", &init_impl,
        sig_doc("init(**kwargs)",
                "Replace the process configuration.\n\n"
                "query_threads sizes the worker pool once; memory_limit_mb sets the memory\n"
                "budget checked before index builds (0 removes it). Every key is stored for\n"
                "get_config().")
            .c_str());
  m.def(
      "get_config",
      []() {
        // The lock is held while the dict is built, so a concurrent init() cannot clear the list
        // mid-copy.
        std::lock_guard<std::mutex> lk(g_config_mu);
        py::dict out;
        for (const auto& [k, v] : g_config) out[py::str(k)] = json_to_py(v);
        return out;
      },
      sig_doc("get_config()", "The keyword arguments of the latest init() call.").c_str());
  m.def(
      "require_module",
      [](py::object module_name, py::object install_hint) {
        std::string name = arg_str(module_name, "require_module", "module_name");
        std::string hint = arg_str(install_hint, "require_module", "install_hint");
        // Any Python exception raised during the import, not only a missing module, becomes this
        // ImportError. Argument errors from arg_str are raised before it and pass through
        // unchanged.
        try {
          py::module_::import(name.c_str());
        } catch (py::error_already_set&) {
          std::string msg = "'" + name + "' is required but not installed.";
          if (!hint.empty()) msg += " Install it with: " + hint;
          raise_py(PyExc_ImportError, msg);
        }
      },
      py::arg("module_name"), py::arg("install_hint") = "",
      sig_doc("require_module(module_name, install_hint='')",
              "Import a module by name or raise ImportError with an install hint.")
          .c_str());
}

void register_diskann_functions(py::module_& m) {
  m.def(
      "load_diskann_plugin",
      [](py::object path) {
        // The result of arg_path is discarded, and the call always returns 0, the value of
        // DISKANN_PLUGIN_OK.
        arg_path(path, "load_diskann_plugin", "path");
        mark_diskann_loaded();
        return 0;
      },
      py::arg("path") = "",
      sig_doc("load_diskann_plugin(path='')",
              "Activate the DiskANN runtime. The path is accepted and ignored.")
          .c_str());
  m.def(
      "is_diskann_plugin_loaded", []() { return g_diskann_loaded.load(); },
      sig_doc("is_diskann_plugin_loaded()", "Whether the DiskANN runtime is active.").c_str());
  m.def(
      "is_libaio_available", []() { return true; },
      sig_doc("is_libaio_available()",
              "Always True: the DiskANN runtime does its own file access.")
          .c_str());
}

void register_diskann_constants(py::module_& m) {
  m.attr("DISKANN_PLUGIN_OK") = 0;
  m.attr("DISKANN_PLUGIN_UNSUPPORTED_PLATFORM") = -1;
  m.attr("DISKANN_PLUGIN_LIBAIO_MISSING") = -2;
  m.attr("DISKANN_PLUGIN_DLOPEN_FAILED") = -3;
}

}  // namespace tesk::py_api
