/*
 * Implements the collection's query, query_status and GroupByQuery methods. Python arguments are
 * first turned into a QueryRequest while the interpreter lock is held. do_query sends a single
 * query straight to the collection. It fuses several queries in the engine when the reranker is
 * None, RRF or weighted, and otherwise runs each query and hands the lists to the Python
 * reranker's rerank. Engine work runs under the state's reader lock, without the interpreter lock
 * except on the custom-reranker path, where Python is called only after the reader lock is
 * released. Each returned document is trimmed to the requested fields before it is wrapped.
 */
#include "collection/query_ops.h"

#include <algorithm>
#include <shared_mutex>
#include <utility>

#include "args.h"
#include "call_args.h"
#include "collection/helpers.h"
#include "convert.h"
#include "pymodels.h"
#include "rerank.h"
#include "status.h"
#include "tesk/index_meta.h"

namespace tesk::py_api {

namespace {

constexpr const char* kCustomRerankerRequired =
    "A reranker is required for multiple queries with custom fusion. For built-in weighted or "
    "RRF fusion pass reranker=WeightedReRanker(...) or reranker=RrfReRanker(...), or omit "
    "reranker for equal-weight fusion.";

// The list is built at full size and filled with PyList_SET_ITEM, which takes over the reference
// released from each wrapped document. Every slot is filled, so no empty slot is left.
py::list wrap_docs(std::vector<Doc> docs) {
  py::list out(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    py::object doc = wrap_doc(std::move(docs[i]));
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), doc.release().ptr());
  }
  return out;
}

// A filter argument given (not None) replaces a query's own expression.
void apply_filter(Query& q, const QueryRequest& req) {
  if (req.filter_given) q.filter_expr = req.filter;
}

// Runs `work` (engine calls only) without the interpreter lock and under
// the state's reader lock, then raises its error, if any, with the
// interpreter lock back.
template <typename T, typename F>
T read_nogil(PyCollection& c, F&& work) {
  // The handle is pinned while the interpreter lock is held. r is filled inside the read callback
  // and unwrapped only after the interpreter lock is back, because raising needs it.
  engine::CollectionHandle h = c.pin();
  std::optional<Result<T>> r;
  {
    py::gil_scoped_release nogil;
    h.read([&](const engine::Collection& c) { r.emplace(work(c)); });
  }
  return unwrap(std::move(*r));
}

// Arguments shared by query and GroupByQuery, converted in the order a
// binding would check their types.
struct CommonArgs {
  std::optional<std::string> filter_text;
  bool filter_given = false;
  Projection projection;
};

CommonArgs convert_common(py::handle filter, py::handle include_vector, py::handle output_fields,
                          const char* func) {
  CommonArgs a;
  // filter_given comes from the raw argument, so an explicit None counts the same as an omitted
  // filter.
  a.filter_given = !filter.is_none();
  a.filter_text = arg_opt_str(filter, func, "filter");
  a.projection.include_vector = arg_bool(include_vector, func, "include_vector");
  // When output_fields is None, the projection keeps every scalar field; a list keeps only the
  // names in it.
  if (!output_fields.is_none()) {
    a.projection.output_fields = arg_str_list(output_fields, func, "output_fields");
  }
  return a;
}

// Steps before any engine work: argument conversion, the query list, the
// filter check.
QueryRequest parse_query_call(py::handle queries, py::handle vectors, py::handle topk,
                              py::handle filter, py::handle include_vector,
                              py::handle output_fields, py::handle reranker, const char* func) {
  QueryRequest req;
  req.topk = arg_u64(topk, func, "topk");
  CommonArgs common = convert_common(filter, include_vector, output_fields, func);
  req.projection = std::move(common.projection);
  // The reranker is kept as given, None included. Its type is only inspected when several queries
  // are run.
  req.reranker = py::reinterpret_borrow<py::object>(reranker);

  const char* arg = "queries";
  py::object value = resolve_queries_arg(queries, vectors, arg);
  req.queries = normalize_queries(value, func, arg);
  // None for both queries and vectors, or an empty sequence, leaves no query and raises
  // ValueError. The filter text is validated only after this check.
  if (req.queries.empty()) raise_py(PyExc_ValueError, "No query to execute");
  req.filter_given = common.filter_given;
  req.filter = validate_filter_expr(common.filter_text);
  return req;
}

// A raising form's TypeError for a wrongly typed argument is raised by the
// _status form too; every other failure becomes the status.
template <typename F>
bool status_unless_type_error(PyStatus& status, F&& f) {
  try {
    f();
    return true;
  } catch (py::error_already_set& e) {
    // Besides a TypeError, an exception that is_error rejects is rethrown as well. Only the rest
    // are turned into the status through status_err.
    if (e.matches(PyExc_TypeError) || !is_error(e)) throw;
    status = status_err(e);
    return false;
  }
}

}  // namespace

// arg is an out parameter. It becomes "vectors" when the deprecated name was used, so later errors
// name the argument the caller actually passed.
py::object resolve_queries_arg(py::handle queries, py::handle vectors, const char*& arg) {
  if (!queries.is_none() && !vectors.is_none()) {
    raise_py(PyExc_ValueError, "Cannot specify both 'queries' and 'vectors'.");
  }
  if (!vectors.is_none()) {
    // The call goes on whether or not the warning could be issued (a
    // warnings filter may turn it into an error).
    if (PyErr_WarnEx(PyExc_DeprecationWarning,
                     "The 'vectors' parameter is deprecated; use 'queries' instead.", 1) != 0) {
      PyErr_Clear();
    }
    arg = "vectors";
    return py::reinterpret_borrow<py::object>(vectors);
  }
  return py::reinterpret_borrow<py::object>(queries);
}

// None gives an empty list and a single Query gives a one-element list. A str is a Python sequence
// too, so it is refused first with a TypeError rather than reaching the ValueError below.
std::vector<Query> normalize_queries(py::handle value, const char* func, const char* arg) {
  std::vector<Query> out;
  if (value.is_none()) return out;
  if (py::isinstance<PyQuery>(value)) {
    out.push_back(py::cast<const PyQuery&>(value).query);
    return out;
  }
  if (PyUnicode_Check(value.ptr())) raise_type_error(func, arg, "a sequence", value);
  auto unusable = [] {
    raise_py(PyExc_ValueError, "queries must be a Query or a list of Query objects");
  };
  if (!PySequence_Check(value.ptr())) unusable();
  py::sequence seq = py::reinterpret_borrow<py::sequence>(value);
  // Each Query is copied out of its Python object, so later changes to the Python queries do not
  // affect this call.
  out.reserve(py::len(seq));
  for (py::handle item : seq) {
    if (!py::isinstance<PyQuery>(item)) unusable();
    out.push_back(py::cast<const PyQuery&>(item).query);
  }
  return out;
}

// Returns nullopt for any reranker other than None, RrfReRanker or WeightedReRanker, which sends
// do_query to the custom path.
std::optional<engine::MultiQuery> build_native_multi_query(py::handle reranker,
                                                           const QueryRequest& req,
                                                           uint64_t per_query_topk) {
  engine::MultiQuery mq;
  // These defaults serve the no-reranker case: weighted fusion, no normalization and weight 1.0
  // per query. rank_constant 60 is replaced by the RRF reranker's own value.
  mq.rank_constant = 60.0;
  mq.normalization = "none";
  mq.fusion = "weighted";
  const std::vector<double>* weights = nullptr;
  if (reranker.is_none()) {
    // Equal-weight sum of the raw scores.
  } else if (py::isinstance<PyRrfReRanker>(reranker)) {
    mq.fusion = "rrf";
    mq.rank_constant = static_cast<double>(py::cast<const PyRrfReRanker&>(reranker).rank_constant);
  } else if (py::isinstance<PyWeightedReRanker>(reranker)) {
    mq.normalization = "minmax";
    weights = &py::cast<const PyWeightedReRanker&>(reranker).weights;
  } else {
    return std::nullopt;
  }
  mq.queries.reserve(req.queries.size());
  for (size_t i = 0; i < req.queries.size(); ++i) {
    // Missing weights default to 1.0 and extra ones are ignored. For example, weights [0.7] with
    // three queries give 0.7, 1.0 and 1.0.
    double w = weights && i < weights->size() ? (*weights)[i] : 1.0;
    mq.queries.push_back(engine::SubQuery{req.queries[i], w, per_query_topk});
  }
  // Here the filter argument only fills in for sub-queries without an
  // expression of their own.
  mq.filter_expr = req.filter;
  mq.topk = req.topk;
  return mq;
}

// Runs wholly under the reader lock without the interpreter lock. The whole request, including
// topk and the fallback filter, goes to engine::multi_query in one call.
std::vector<Doc> exec_native_multi_query(PyCollection& h, const engine::MultiQuery& request,
                                         const Projection& projection) {
  return read_nogil<std::vector<Doc>>(
      h, [&](const engine::Collection& c) -> Result<std::vector<Doc>> {
        // Every sub-query vector is checked before any search, so a bad later query fails the call
        // before any results exist.
        for (const engine::SubQuery& sq : request.queries) {
          TESK_RETURN_IF_ERROR(engine::check_query_vector(c, sq.query));
        }
        // One metric for every sub-query: the first sub-query's column decides.
        Result<uint32_t> metric =
            engine::column_metric(c.schema, request.queries.front().query.field_name);
        if (!metric.ok()) return std::move(metric).error();
        std::vector<Doc> docs = engine::multi_query(c, request, *metric);
        for (Doc& d : docs) project_doc(d, projection.output_fields, projection.include_vector);
        return docs;
      });
}

std::vector<Doc> exec_custom_reranker_query(PyCollection& h, const QueryRequest& req,
                                            uint64_t per_query_topk) {
  if (req.reranker.is_none()) raise_py(PyExc_ValueError, kCustomRerankerRequired);
  // The sub-queries run with the interpreter lock held; Python code is only
  // called after the reader lock is released.
  std::vector<std::vector<Doc>> lists;
  // This runs with the interpreter lock held and the reader lock taken inside read. Each query
  // gets the filter argument applied to its own copy, its column's metric, and per_query_topk
  // hits.
  Status run = h.pin().read([&](const engine::Collection& c) -> Status {
    for (const Query& q : req.queries) TESK_RETURN_IF_ERROR(engine::check_query_vector(c, q));
    lists.reserve(req.queries.size());
    for (Query q : req.queries) {
      apply_filter(q, req);
      Result<uint32_t> metric = engine::column_metric(c.schema, q.field_name);
      if (!metric.ok()) return std::move(metric).error();
      lists.push_back(c.query(q, per_query_topk, *metric));
    }
    return Status::OK();
  });
  // Errors from the checks or the metric lookup raise here, after the reader lock is released and
  // before any reranker code runs.
  unwrap(run);
  py::list query_results;
  for (std::vector<Doc>& docs : lists) query_results.append(wrap_docs(std::move(docs)));

  // rerank receives one list of Doc per query, in query order, and the final topk as an int. Its
  // result is not cut to topk here.
  py::object ranked = req.reranker.attr("rerank")(query_results, py::int_(req.topk));
  // str and bytes pass PySequence_Check, so they are refused explicitly.
  if (PyUnicode_Check(ranked.ptr()) || PyBytes_Check(ranked.ptr()) ||
      !PySequence_Check(ranked.ptr())) {
    raise_py(PyExc_TypeError, std::string("rerank() must return a sequence of Doc, not ") +
                                  Py_TYPE(ranked.ptr())->tp_name);
  }
  std::vector<Doc> out;
  // The first element that is not a Doc raises a TypeError naming its type, and nothing is
  // returned.
  for (py::handle item : py::reinterpret_borrow<py::sequence>(ranked)) {
    if (!py::isinstance<PyDoc>(item)) {
      raise_py(PyExc_TypeError, std::string("rerank() must return a sequence of Doc, not an "
                                            "element of type ") +
                                    Py_TYPE(item.ptr())->tp_name);
    }
    // A copy: the returned objects may be the caller's own.
    Doc d = py::cast<const PyDoc&>(item).doc;
    project_doc(d, req.projection.output_fields, req.projection.include_vector);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Doc> do_query(PyCollection& h, QueryRequest req) {
  // A single query ignores the reranker and goes to c.answer, which also receives the directory
  // and include_vector.
  if (req.queries.size() == 1) {
    Query q = std::move(req.queries.front());
    apply_filter(q, req);
    const std::string& dir = h.path();
    return read_nogil<std::vector<Doc>>(
        h, [&](const engine::Collection& c) -> Result<std::vector<Doc>> {
          Result<std::vector<Doc>> docs =
              c.answer(q, req.topk, dir, req.projection.include_vector);
          // An error from answer is returned unchanged and raised by read_nogil once the
          // interpreter lock is back.
          if (!docs.ok()) return docs;
          for (Doc& d : *docs) {
            project_doc(d, req.projection.output_fields, req.projection.include_vector);
          }
          return docs;
        });
  }
  // Every list is deeper than the final cut, so documents ranked just
  // outside one list's top can still be fused in.
  const uint64_t per_query_topk = 2 * std::max<uint64_t>(req.topk, 10);
  // per_query_topk is twice the larger of topk and 10, so topk 3 gives 20 per list and topk 50
  // gives 100.
  if (std::optional<engine::MultiQuery> mq =
          build_native_multi_query(req.reranker, req, per_query_topk)) {
    return exec_native_multi_query(h, *mq, req.projection);
  }
  return exec_custom_reranker_query(h, req, per_query_topk);
}

namespace {

// Arguments are converted in a fixed order: group_field, group_topk, max_groups, then the shared
// ones. Errors name the function GroupByQuery.
py::dict group_by_query(PyCollection& h, py::handle queries, py::handle vectors,
                        py::handle group_field, py::handle group_topk, py::handle max_groups,
                        py::handle filter, py::handle include_vector, py::handle output_fields) {
  const char* func = "GroupByQuery";
  std::string field = arg_str(group_field, func, "group_field");
  uint64_t per_group = arg_u64(group_topk, func, "group_topk");
  uint64_t groups = arg_u64(max_groups, func, "max_groups");
  CommonArgs common = convert_common(filter, include_vector, output_fields, func);

  const char* arg = "queries";
  py::object value = resolve_queries_arg(queries, vectors, arg);
  std::vector<Query> list = normalize_queries(value, func, arg);
  if (list.empty()) raise_py(PyExc_ValueError, "No query to execute for GroupByQuery");
  // An empty group_field is checked after the query list, so a call with neither is reported for
  // the missing queries.
  if (field.empty()) raise_py(PyExc_ValueError, "group_field must not be empty");
  std::optional<std::string> expr = validate_filter_expr(common.filter_text);

  engine::GroupByQuery request;
  // Grouping answers one query; any further ones are not used.
  request.query = std::move(list.front());
  if (common.filter_given) request.query.filter_expr = expr;
  request.group_field = std::move(field);
  // A group_topk of 0 is raised to 1. max_groups passes through unchanged, including its default
  // of 0.
  request.group_topk = std::max<uint64_t>(per_group, 1);
  request.max_groups = groups;

  const Projection& proj = common.projection;
  engine::GroupedDocs buckets = read_nogil<engine::GroupedDocs>(
      h, [&](const engine::Collection& c) -> Result<engine::GroupedDocs> {
        TESK_RETURN_IF_ERROR(engine::check_query_vector(c, request.query));
        Result<uint32_t> metric = engine::column_metric(c.schema, request.query.field_name);
        if (!metric.ok()) return std::move(metric).error();
        engine::GroupedDocs out = engine::group_by_query(c, request, *metric);
        for (auto& [key, docs] : out) {
          for (Doc& d : docs) project_doc(d, proj.output_fields, proj.include_vector);
        }
        return out;
      });
  py::dict out;
  // Keys become Python str objects and each bucket becomes a list of wrapped Doc, inserted in the
  // engine's bucket order.
  for (auto& [key, docs] : buckets) out[py::str(key)] = wrap_docs(std::move(docs));
  return out;
}

}  // namespace

void register_query_methods(py::class_<PyCollection>& cls) {
  const char* query_params =
      "queries=None, *, vectors=None, topk=10, filter=None, include_vector=False, "
      "output_fields=None, reranker=None";
  auto query_sig = [&](const char* name) {
    return std::string(name) + "($self, " + query_params + ")";
  };

  // Called once per query: arguments matched by CallArgs (see there).
  // Only `queries` may be given by position.
  struct QueryCall {
    CallArgs spec;
    py::object topk = py::int_(10);
    py::object no = py::bool_(false);
    explicit QueryCall(const char* func)
        : spec(func,
               {"queries", "vectors", "topk", "filter", "include_vector", "output_fields",
                "reranker"},
               1, 0) {}
    // Unbound slots fall back through given_or to None, topk 10 or include_vector False, matching
    // the text signature.
    QueryRequest parse(const py::args& args, const py::kwargs& kwargs, const char* func) const {
      py::handle a[7];
      spec.bind(args, kwargs, a);
      py::handle none = Py_None;
      return parse_query_call(given_or(a[0], none), given_or(a[1], none), given_or(a[2], topk),
                              given_or(a[3], none), given_or(a[4], no), given_or(a[5], none),
                              given_or(a[6], none), func);
    }
  };
  // Made once, at registration; kept for the life of the process (the
  // module is never unloaded).
  static const QueryCall* const query_call = new QueryCall("query");
  static const QueryCall* const query_status_call = new QueryCall("query_status");

  cls.def(
      "query",
      [](PyCollection& h, const py::args& args, const py::kwargs& kwargs) {
        // Each form passes its own name, so argument errors name the method the caller used.
        QueryRequest req = query_call->parse(args, kwargs, "query");
        return wrap_docs(do_query(h, std::move(req)));
      },
      sig_doc(query_sig("query").c_str(),
              "Vector similarity search with optional filtering and re-ranking.")
          .c_str());

  cls.def(
      "query_status",
      [](PyCollection& h, const py::args& args, const py::kwargs& kwargs) {
        StatusWithDocs out;
        QueryRequest req;
        // An argument error other than a TypeError returns early with only the status filled. A
        // TypeError raises, just as in query.
        if (!status_unless_type_error(out.status, [&] {
              req = query_status_call->parse(args, kwargs, "query_status");
            })) {
          return out;
        }
        std::vector<Doc> docs;
        out.status = status_of([&] { docs = do_query(h, std::move(req)); });
        // docs are kept only on success, so a failed query returns its status with the default
        // docs.
        if (out.status.code == 0) out.docs = std::move(docs);
        return out;
      },
      sig_doc(query_sig("query_status").c_str(),
              "query, returning a StatusWithDocs instead of raising.")
          .c_str());

  // GroupByQuery has no _status form. group_field follows kw_only without a default, so it must be
  // passed by keyword.
  cls.def("GroupByQuery", &group_by_query, py::arg("queries") = py::none(), py::kw_only(),
          py::arg("vectors") = py::none(), py::arg("group_field"), py::arg("group_topk") = 3,
          py::arg("max_groups") = 0, py::arg("filter") = py::none(),
          py::arg("include_vector") = false, py::arg("output_fields") = py::none(),
          sig_doc("GroupByQuery($self, queries=None, *, vectors=None, group_field, group_topk=3, "
                  "max_groups=0, filter=None, include_vector=False, output_fields=None)",
                  "Search with the first query and bucket the hits by the value of group_field:\n"
                  "a dict group key -> list of Doc, at most group_topk per group.")
              .c_str());
}

}  // namespace tesk::py_api
