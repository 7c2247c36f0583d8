// Registration of an operation in its two Python forms: the raising form
// (name) and the _status form (name + "_status") that reports the outcome as
// a status object instead. One operation is one C++ function
//   R op(const char* func, Args...)
// taking the name of the form being called (for argument errors) and
// returning one of the result types below, which say what each form returns.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>

#include "args.h"
#include "collection/state.h"
#include "options.h"
#include "status.h"

namespace tesk::py_api {

namespace py = pybind11;

// A number the raising form returns as an int.
struct Count {
  uint64_t n = 0;
};
// A number the raising form drops (it returns None); the _status form
// reports it, 0 on error.
struct DroppedCount {
  uint64_t n = 0;
};
// A document looked up by id: the raising form returns it or None; the
// _status form turns None into code 1 "document not found: {id}".
struct FoundDoc {
  py::object doc;
  std::string id;
};

// What each form returns for a result type R: raising(f) and status(f) run
// f (which returns R) and shape its value or its exception.
template <typename R>
struct Forms;

template <>
struct Forms<void> {
  static constexpr const char* kStatusType = "Status";
  template <typename F>
  static py::object raising(F&& f) {
    f();
    return py::none();
  }
  template <typename F>
  static PyStatus status(F&& f) {
    return status_of_op(f);
  }
};

// The document writes report their outcome as a Status in both forms.
template <>
struct Forms<PyStatus> {
  static constexpr const char* kStatusType = "Status";
  template <typename F>
  static PyStatus raising(F&& f) {
    return f();
  }
  template <typename F>
  static PyStatus status(F&& f) {
    return f();
  }
};

template <>
struct Forms<Count> {
  static constexpr const char* kStatusType = "StatusWithCount";
  template <typename F>
  static uint64_t raising(F&& f) {
    return f().n;
  }
  template <typename F>
  static StatusWithCount status(F&& f) {
    StatusWithCount out;
    out.status = status_of_op([&] { out.count = f().n; });
    return out;
  }
};

template <>
struct Forms<DroppedCount> {
  static constexpr const char* kStatusType = "StatusWithCount";
  template <typename F>
  static py::object raising(F&& f) {
    f();
    return py::none();
  }
  template <typename F>
  static StatusWithCount status(F&& f) {
    StatusWithCount out;
    out.status = status_of_op([&] { out.count = f().n; });
    if (out.status.code != 0) out.count = 0;
    return out;
  }
};

template <>
struct Forms<FoundDoc> {
  static constexpr const char* kStatusType = "StatusWithDoc";
  template <typename F>
  static py::object raising(F&& f) {
    return f().doc;
  }
  template <typename F>
  static StatusWithDoc status(F&& f) {
    StatusWithDoc out;
    std::string id;
    out.status = status_of_op([&] {
      FoundDoc found = f();
      out.doc = std::move(found.doc);
      id = std::move(found.id);
    });
    if (out.status.code == 0 && out.doc.is_none()) {
      out.status = status_with_code(1, "document not found: " + id);
    }
    return out;
  }
};

template <>
struct Forms<PyCollectionStats> {
  static constexpr const char* kStatusType = "StatusWithStats";
  template <typename F>
  static PyCollectionStats raising(F&& f) {
    return f();
  }
  template <typename F>
  static StatusWithStats status(F&& f) {
    StatusWithStats out;
    out.status = status_of_op([&] { out.stats = py::cast(f()); });
    return out;
  }
};

template <>
struct Forms<PyCollection> {
  static constexpr const char* kStatusType = "StatusWithCollection";
  template <typename F>
  static PyCollection raising(F&& f) {
    return f();
  }
  template <typename F>
  static StatusWithCollection status(F&& f) {
    StatusWithCollection out;
    out.status = status_of_op([&] { out.collection = py::cast(f()); });
    return out;
  }
};

// Runs engine work without the interpreter lock; the value (a Status or
// Result) is turned into an exception by the caller, with the lock back.
template <typename F>
auto without_gil(F&& f) {
  py::gil_scoped_release nogil;
  return f();
}

// Registers `name` and `name_status` on a module or class. `params` is the
// parameter list of the text signature ("$self, ids" for methods); `extra`
// are the pybind11 argument descriptions shared by both forms.
template <typename Target, typename R, typename... Args, typename... Extra>
void def_with_status(Target& target, const std::string& name, const std::string& params,
                     const std::string& doc, R (*op)(const char*, Args...), const Extra&... extra) {
  std::string status_name = name + "_status";
  target.def(
      name.c_str(),
      [op, name](Args... args) {
        return Forms<R>::raising([&] { return op(name.c_str(), std::forward<Args>(args)...); });
      },
      extra..., sig_doc((name + "(" + params + ")").c_str(), doc.c_str()).c_str());
  std::string status_doc = name + ", returning a " + Forms<R>::kStatusType + " instead of raising.";
  target.def(
      status_name.c_str(),
      [op, status_name](Args... args) {
        return Forms<R>::status(
            [&] { return op(status_name.c_str(), std::forward<Args>(args)...); });
      },
      extra..., sig_doc((status_name + "(" + params + ")").c_str(), status_doc.c_str()).c_str());
}

}  // namespace tesk::py_api
