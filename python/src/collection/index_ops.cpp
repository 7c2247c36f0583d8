// Index and column methods: schema changes run by the engine under the
// writer lock and made durable by a checkpoint.
#include "collection/index_ops.h"

#include "args.h"
#include "collection/methods.h"
#include "options.h"
#include "status.h"

namespace tesk::py_api {

namespace {

void drop_index(const char* func, PyCollection& c, py::object field) {
  std::string name = arg_str(field, func, "field_name");
  unwrap(without_gil([&] { return c.h.drop_index(name); }));
}

void drop_column(const char* func, PyCollection& c, py::object field) {
  std::string name = arg_str(field, func, "field_name");
  unwrap(without_gil([&] { return c.h.drop_column(name); }));
}

void set_index_option(const char*, PyCollection& c, py::object option) {
  if (!py::isinstance<PyIndexOption>(option)) {
    raise_type_error("set_index_option", "option", "IndexOption", option);
  }
  c.h.set_default_index_concurrency(py::cast<const PyIndexOption&>(option).concurrency);
}

}  // namespace

void register_index_methods(py::class_<PyCollection>& cls) {
  def_with_status(cls, "drop_index", "$self, field_name", "Remove the index of a column.",
                  &drop_index, py::arg("field_name"));
  def_with_status(cls, "drop_column", "$self, field_name", "Remove a column and its values.",
                  &drop_column, py::arg("field_name"));
  def_with_status(cls, "set_index_option", "$self, option",
                  "Default IndexOption concurrency for create_index.", &set_index_option,
                  py::arg("option"));
}

}  // namespace tesk::py_api
