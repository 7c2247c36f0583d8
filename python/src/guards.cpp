#include "guards.h"

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

namespace tesk::py_api {

namespace {

// pybind11 keeps, per registered class, an optional allocator for the C++
// value. It is consulted in exactly one situation: a value is asked for
// (method call, property read, argument conversion) while the instance holds
// none, which only happens when __init__ never ran, since every constructor,
// factory and unpickling path installs its value directly. Each guarded class
// gets its own allocator below that refuses instead of allocating; it takes
// only the size, so one instantiation per class slot carries the class.
constexpr size_t kMaxGuardedClasses = 128;

std::array<PyTypeObject*, kMaxGuardedClasses> g_guarded{};

template <size_t I>
void* refuse_uninitialised(size_t) {
  const char* full = g_guarded[I]->tp_name;
  std::string name(full);
  std::string short_name = name.substr(name.rfind('.') + 1);
  throw py::type_error(name + " object is not initialized: " + short_name +
                       ".__init__() was not called");
}

using Refuser = void* (*)(size_t);

template <size_t... I>
constexpr std::array<Refuser, sizeof...(I)> make_refusers(std::index_sequence<I...>) {
  return {&refuse_uninitialised<I>...};
}

constexpr std::array<Refuser, kMaxGuardedClasses> kRefusers =
    make_refusers(std::make_index_sequence<kMaxGuardedClasses>{});

class Guarder {
 public:
  void visit(py::handle obj) {
    if (!PyType_Check(obj.ptr())) return;
    auto* type = reinterpret_cast<PyTypeObject*>(obj.ptr());
    if (!seen_.insert(type).second) return;
    py::detail::type_info* info = py::detail::get_type_info(type);
    // Only classes registered here in their own right: a Python subclass
    // shares its base's record, which the base's own visit guards.
    if (info == nullptr || info->type != type) return;
    if (next_ == kMaxGuardedClasses) {
      throw std::runtime_error("too many classes to guard against skipped __init__");
    }
    g_guarded[next_] = type;
    info->operator_new = kRefusers[next_];
    ++next_;
    // Classes nested in this one.
    for (py::handle value : obj.attr("__dict__").attr("values")()) visit(value);
  }

 private:
  std::unordered_set<PyTypeObject*> seen_;
  size_t next_ = 0;
};

}  // namespace

void guard_uninitialised_instances(py::module_& m) {
  Guarder g;
  py::dict attrs = m.attr("__dict__");
  for (auto item : attrs) g.visit(item.second);
}

}  // namespace tesk::py_api
