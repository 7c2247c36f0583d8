// What the module knows of a collection directory's layout, for the Python
// tools that read a directory without opening it (tesk._directory).
#include "directory.h"

#include <pybind11/stl.h>

#include "tesk/engine/db/collection_files.h"
#include "tesk/engine/db/lock_file.h"
#include "tesk/engine/db/snapshot.h"
#include "tesk/engine/storage/manifest.h"
#include "tesk/engine/storage/snapshot_commit.h"
#include "tesk/engine/storage/wal.h"

namespace tesk::py_api {

// Publishes the directory layout to Python as one dict plus three functions, all built from the
// engine's own constants and parsers, so Python tools use exactly the names and rules the engine
// uses.
void register_directory_functions(py::module_& m) {
  using namespace tesk::engine;
  py::dict names;
  names["schema"] = kSchemaFile;
  names["manifest"] = kManifestFile;
  names["lock"] = kLockFile;
  names["commit"] = kSnapshotCommitFile;
  names["index_maps"] = py::make_tuple(kInvertedFile, kFtsFile);
  names["index_dir"] = kIndexDir;
  m.attr("_DIRECTORY_FILES") = names;

  // The kind is copied into a std::string before the lambda returns, so Python receives its own
  // str.
  m.def(
      "_file_kind", [](std::string_view rel) { return std::string(collection_file_kind(rel)); },
      py::arg("rel"),
      "_file_kind(rel)\n--\n\nWhat a file of a collection directory is, by its '/'-separated "
      "path relative to the directory.");
  // Whatever parse_wal_file_name returns goes through pybind11's conversion; the docstring
  // promises None for a name that is not a log segment.
  m.def(
      "_log_segment_seq", [](std::string_view name) { return parse_wal_file_name(name); },
      py::arg("name"),
      "_log_segment_seq(name)\n--\n\nThe sequence number of a log segment file name, or None.");
  m.def(
      "_snapshot_path",
      [](const std::string& dir, const std::string& name) -> std::string {
        // The commit record is read again on every call; the lambda keeps no state between calls.
        Result<SnapshotView> view = SnapshotView::open(dir);
        // An unreadable commit record leaves the files where they are named.
        if (!view.ok()) return join_path(dir, name);
        // The view decides between the pending temporary file and the named file, as the docstring
        // describes.
        return view->path(name);
      },
      py::arg("dir"), py::arg("name"),
      "_snapshot_path(dir, name)\n--\n\nWhere a reader finds the snapshot file `name` of the "
      "directory: its temporary file while a pending commit record names it, else the file.");
}

}  // namespace tesk::py_api
