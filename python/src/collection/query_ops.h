// Searching through a collection handle: query, query_status and
// GroupByQuery, and the routing of a request to the single-query executor,
// native fusion or a reranker written in Python.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "collection/state.h"
#include "tesk/engine/query/query.h"
#include "tesk/error.h"
#include "tesk/model.h"

namespace tesk::py_api {

namespace py = pybind11;

// What the caller wants to see of each result document.
struct Projection {
  std::optional<std::vector<std::string>> output_fields;
  bool include_vector = false;
};

// A query call with its arguments converted and checked.
struct QueryRequest {
  std::vector<Query> queries;  // never empty
  uint64_t topk = 10;
  std::optional<std::string> filter;  // validated; blank texts become absent
  bool filter_given = false;          // the argument was not None
  Projection projection;
  py::object reranker = py::none();
};

// The value of `queries`, or of the deprecated `vectors` (with a
// DeprecationWarning); ValueError when both are given. `arg` receives the
// name of the argument used.
py::object resolve_queries_arg(py::handle queries, py::handle vectors, const char*& arg);

// One Query → one element; a sequence of Query → their copies; None → none.
// A str is a TypeError; anything else a ValueError.
std::vector<Query> normalize_queries(py::handle value, const char* func, const char* arg);


// Runs the request; the documents are projected.
std::vector<Doc> do_query(PyCollection& h, QueryRequest req);

// The fusion recipe of the reranker, or nullopt when it is not one of the
// native kinds (the custom path then runs).
std::optional<engine::MultiQuery> build_native_multi_query(py::handle reranker,
                                                           const QueryRequest& req,
                                                           uint64_t per_query_topk);
std::vector<Doc> exec_native_multi_query(PyCollection& h, const engine::MultiQuery& request,
                                         const Projection& projection);
std::vector<Doc> exec_custom_reranker_query(PyCollection& h, const QueryRequest& req,
                                            uint64_t per_query_topk);

// query, query_status and GroupByQuery on the Collection class.
void register_query_methods(py::class_<PyCollection>& cls);

}  // namespace tesk::py_api
