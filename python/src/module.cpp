// Module initialisation: registers the functions, constants and classes in
// their documented order.
#include <pybind11/pybind11.h>

#include "collection/handle.h"
#include "config.h"
#include "directory.h"
#include "doc_extras.h"
#include "guards.h"
#include "options.h"
#include "params.h"
#include "pymodels.h"
#include "rerank.h"
#include "segmenter.h"
#include "status.h"
#include "values.h"

namespace py = pybind11;
using namespace tesk::py_api;

PYBIND11_MODULE(tesk_native, m) {
  // Every function and class carries its own "name(params)\n--\n\n" text
  // signature in its docstring.
  py::options options;
  options.disable_function_signatures();
  m.doc() = "tesk_native: the native core of the tesk embedded vector database.";

  // 1. Functions.
  register_hello(m);
  register_lifecycle_functions(m);
  register_config_functions(m);
  register_directory_functions(m);
  register_segmenter_functions(m);
  register_diskann_functions(m);

  // 2. Constants.
  register_diskann_constants(m);

  // 3. Classes: constants namespaces and parameter classes, document and
  // schema classes, option classes, then the status classes.
  register_constant_namespaces(m);
  register_param_classes(m);
  register_doc_and_schema_classes(m);
  register_doc_extras(m);
  register_option_classes(m);
  register_status_classes(m);
  register_status_with_payloads(m);
  register_collection_class(m);
  register_query_classes(m);
  register_reranker_classes(m);
  // Repr, equality, hashing, pickling and copying of the value classes.
  register_value_protocols(m);

  // 4. The DocList alias, after every class.
  register_doc_list(m);

  // Instances whose __init__ was skipped refuse every use.
  guard_uninitialised_instances(m);
}
