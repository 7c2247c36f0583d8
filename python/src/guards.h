// Objects whose __init__ never ran. `Cls.__new__(Cls)` (or a subclass that
// skips the base __init__ through __new__) gives an instance without a C++
// value; pybind11 would lazily hand out raw, unconstructed memory for it the
// first time a method, property or argument conversion asks for the value.
// After every class is registered, guard_uninitialised_instances replaces
// that allocation, for every class the module registers, with a TypeError
// naming the class, so no call ever reads unconstructed memory.
#pragma once

#include <pybind11/pybind11.h>

namespace tesk::py_api {

namespace py = pybind11;

// Guards every class reachable from the module's attributes (and classes
// nested in them). Called once, after all registrations.
void guard_uninitialised_instances(py::module_& m);

}  // namespace tesk::py_api
