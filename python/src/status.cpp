/*
 * Converts between engine errors, Python exceptions and Status values, and registers the Status
 * classes. pyerr_from_core_err turns an engine error kind into a Python exception type; status_err
 * goes the other way, from a caught exception to a numeric code plus "TypeName: message" text. The
 * two mappings pair up (NotFound, FileNotFoundError and 1, and so on), so an engine error raised
 * by the raising form reports the matching StatusCode in the status form.
 */
#include "status.h"

#include "args.h"
#include "pymodels.h"

namespace tesk::py_api {

PyStatus status_ok() { return {}; }

PyStatus status_with_code(int32_t code, std::string message) { return {code, std::move(message)}; }

PyStatus status_err(py::error_already_set& err) {
  py::object type = err.type();
  py::object value = err.value();
  // The text reads like "ValueError: bad dimension", using the exception class's qualified name.
  std::string name = py::str(type.attr("__qualname__"));
  std::string text;
  // Called through the C API so that a failing __str__ can be handled here instead of raising out
  // of the status path.
  PyObject* s = PyObject_Str(value.ptr());
  if (s) {
    // reinterpret_steal takes ownership of the new reference PyObject_Str returned, so it is
    // released with the temporary.
    text = name + ": " + py::reinterpret_steal<py::str>(s).cast<std::string>();
  } else {
    // Clears the error left pending by the failed str(), which would otherwise surface at the next
    // Python call.
    PyErr_Clear();
    text = name + ": <exception str() failed>";
  }
  // 8 is INTERNAL_ERROR, used for any exception not matched below. matches() also accepts
  // subclasses, so UnicodeDecodeError, a ValueError subclass, gets 3.
  int32_t code = 8;
  if (err.matches(PyExc_FileNotFoundError)) {
    code = 1;
  } else if (err.matches(PyExc_FileExistsError)) {
    code = 2;
  } else if (err.matches(PyExc_ValueError)) {
    code = 3;
  } else if (err.matches(PyExc_PermissionError)) {
    code = 4;
  } else if (err.matches(PyExc_NotImplementedError)) {
    code = 9;
  }
  return {code, std::move(text)};
}

// Error kinds without a case here surface as RuntimeError, which status_err then reports as code
// 8.
void pyerr_from_core_err(const Error& err) {
  PyObject* type = PyExc_RuntimeError;
  switch (err.kind) {
    case ErrorKind::NotFound: type = PyExc_FileNotFoundError; break;
    case ErrorKind::AlreadyExists: type = PyExc_FileExistsError; break;
    case ErrorKind::InvalidArgument: type = PyExc_ValueError; break;
    case ErrorKind::PermissionDenied: type = PyExc_PermissionError; break;
    case ErrorKind::NotSupported: type = PyExc_NotImplementedError; break;
    default: type = PyExc_RuntimeError;
  }
  raise_py(type, err.message);
}

void py_internal_err(const std::string& message) { raise_py(PyExc_RuntimeError, message); }

namespace {
// An empty type used only to hold integer class attributes; it binds no constructor.
struct StatusCodeNamespace {};
}  // namespace

void register_status_classes(py::module_& m) {
  py::class_<StatusCodeNamespace> sc(m, "StatusCode", "Status codes of Status objects.");
  // INTERNAL and INTERNAL_ERROR are two names for 8. status_err produces only 1, 2, 3, 4, 8 and 9;
  // the other codes come only from statuses built with explicit codes.
  const std::pair<const char*, int> codes[] = {
      {"OK", 0},          {"NOT_FOUND", 1},           {"ALREADY_EXISTS", 2},
      {"INVALID_ARGUMENT", 3}, {"PERMISSION_DENIED", 4}, {"FAILED_PRECONDITION", 5},
      {"RESOURCE_EXHAUSTED", 6}, {"UNAVAILABLE", 7},   {"INTERNAL_ERROR", 8},
      {"INTERNAL", 8},    {"NOT_SUPPORTED", 9},       {"UNKNOWN", 10},
  };
  for (const auto& [name, value] : codes) sc.attr(name) = py::int_(value);

  py::class_<PyStatus>(m, "Status",
                       sig_doc("Status(code=0, message='')", "Outcome of one operation.").c_str())
      .def(py::init([](py::object code, py::object message) {
             // Any int32 code is accepted, including ones outside StatusCode.
             return PyStatus{arg_i32(code, "Status", "code"), arg_str(message, "Status", "message")};
           }),
           py::arg("code") = 0, py::arg("message") = "",
           sig_doc("__init__(self, code=0, message='')").c_str())
      .def_property_readonly(
          "code", [](const PyStatus& s) { return s.code; }, "Status code; 0 means success.")
      .def_property_readonly(
          "message", [](const PyStatus& s) { return s.message; }, "Empty on success.")
      .def(
          "ok", [](const PyStatus& s) { return s.code == 0; },
          sig_doc("ok($self)", "True when the code is 0.").c_str())
      .def(
          "__repr__",
          [](const PyStatus& s) {
            // py::repr quotes and escapes the message as Python would, for example Status(code=3,
            // message='bad').
            return "Status(code=" + std::to_string(s.code) + ", message=" +
                   py::repr(py::str(s.message)).cast<std::string>() + ")";
          },
          sig_doc("__repr__($self)").c_str());
}

void register_status_with_payloads(py::module_& m) {
  // The payload classes bind no constructor, so Python code receives them from operations but
  // cannot build them itself.
  py::class_<StatusWithCollection>(m, "StatusWithCollection", "A status and a collection handle.")
      .def_property_readonly(
          "status", [](const StatusWithCollection& s) { return s.status; }, "The outcome.")
      .def_property_readonly(
          "collection", [](const StatusWithCollection& s) { return s.collection; },
          "The handle, or None on failure.");
  py::class_<StatusWithDocs>(m, "StatusWithDocs", "A status and a list of documents.")
      .def_property_readonly(
          "status", [](const StatusWithDocs& s) { return s.status; }, "The outcome.")
      .def_property_readonly(
          "docs",
          [](const StatusWithDocs& s) {
            py::list out;
            // wrap_doc gets a copy of each stored record, so changing a returned Doc does not
            // change what the next access returns.
            for (const Doc& d : s.docs) out.append(wrap_doc(d));
            return out;
          },
          "A new list of Doc objects on every access.");
  py::class_<StatusWithDoc>(m, "StatusWithDoc", "A status and a document.")
      .def_property_readonly(
          "status", [](const StatusWithDoc& s) { return s.status; }, "The outcome.")
      .def_property_readonly(
          "doc", [](const StatusWithDoc& s) { return s.doc; }, "The document, or None.");
  py::class_<StatusWithCount>(m, "StatusWithCount", "A status and a count.")
      .def_property_readonly(
          "status", [](const StatusWithCount& s) { return s.status; }, "The outcome.")
      .def_property_readonly(
          "count", [](const StatusWithCount& s) { return s.count; }, "The count.");
  py::class_<StatusWithStats>(m, "StatusWithStats", "A status and collection statistics.")
      .def_property_readonly(
          "status", [](const StatusWithStats& s) { return s.status; }, "The outcome.")
      .def_property_readonly(
          "stats", [](const StatusWithStats& s) { return s.stats; },
          "The statistics, or None on failure.");
}

}  // namespace tesk::py_api
