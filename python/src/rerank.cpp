/*
 * Implements native score fusion for rerankers and registers the four reranker classes. Both
 * native rerankers take one path: collect_results reads the Python lists into (id, score) entries
 * plus one Doc per id, each reranker sums a per-list contribution into a map keyed by id,
 * sort_desc orders that map, and build_docs copies the top documents with the fused value as their
 * score. The callback reranker skips all of this and returns whatever its Python callable returns.
 */
#include "rerank.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "args.h"
#include "convert.h"
#include "pymodels.h"

namespace tesk::py_api {

namespace {

// Below this a list's score range counts as empty and every entry of the
// list normalises to 1.0 (the machine epsilon of a double).
constexpr double kRangeEpsilon = 2.220446049250313e-16;

}  // namespace

CollectedResults collect_results(py::handle query_results) {
  CollectedResults out;
  py::sequence lists = arg_sequence(query_results, "rerank", "query_results");
  out.lists.reserve(py::len(lists));
  for (py::handle list : lists) {
    py::sequence docs = arg_sequence(list, "rerank", "query_results");
    std::vector<std::pair<std::string, double>> entries;
    entries.reserve(py::len(docs));
    for (py::handle item : docs) {
      // Items are checked one by one while copying, so a non-Doc anywhere raises a TypeError
      // naming rerank and query_results before any fusion starts.
      if (!py::isinstance<PyDoc>(item)) {
        raise_type_error("rerank", "query_results", "a sequence of sequences of Doc", item);
      }
      const Doc& d = py::cast<const PyDoc&>(item).doc;
      // A Doc without a score enters its list as 0.0. The weighted reranker then normalises it
      // like any other score, while RRF ignores the value and uses only the position.
      entries.emplace_back(d.id, d.score.value_or(0.0));
      // The first copy of an id stands for it; later copies only add score.
      out.docs.try_emplace(d.id, d);
    }
    // An empty inner sequence still adds an empty list, so list positions keep matching weight
    // positions in weighted_rerank.
    out.lists.push_back(std::move(entries));
  }
  return out;
}

std::vector<std::pair<std::string, double>> sort_desc(
    const std::unordered_map<std::string, double>& fused) {
  std::vector<std::pair<std::string, double>> out(fused.begin(), fused.end());
  // A total order (ids are unique keys), so the result never depends on the
  // hash map's iteration order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // NaN compares false to everything, so it is split out first: when exactly one side is NaN,
    // return bn is true only when b is the NaN, putting the number first. Example: {a: 0.5, b:
    // NaN, c: 0.5} sorts to a, c, b.
    bool an = std::isnan(a.second), bn = std::isnan(b.second);
    if (an != bn) return bn;
    if (!an && a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  return out;
}

py::list build_docs(const std::vector<std::pair<std::string, double>>& ranked,
                    const CollectedResults& collected, uint64_t topn) {
  py::list out;
  // A topn of 0 gives an empty list; a topn beyond the number of distinct ids returns them all.
  size_t n = static_cast<size_t>(std::min<uint64_t>(topn, ranked.size()));
  for (size_t i = 0; i < n; ++i) {
    // For ranked ids built from collected.lists, at() always finds a record, since collect_results
    // stores a Doc for every id it lists. The copy leaves the stored record unchanged.
    Doc d = collected.docs.at(ranked[i].first);
    d.score = ranked[i].second;
    out.append(wrap_doc(std::move(d)));
  }
  return out;
}

namespace {

py::list rrf_rerank(const PyRrfReRanker& r, py::handle query_results, py::handle topn) {
  uint64_t n = arg_u64(topn, "rerank", "topn");
  CollectedResults collected = collect_results(query_results);
  std::unordered_map<std::string, double> fused;
  for (const auto& list : collected.lists) {
    // Example with rank_constant 60: a document at rank 0 of one list and rank 2 of another fuses
    // to 1/61 + 1/63, about 0.0323. A duplicate id within one list adds once per position.
    for (size_t rank = 0; rank < list.size(); ++rank) {
      fused[list[rank].first] +=
          1.0 / (static_cast<double>(rank) + static_cast<double>(r.rank_constant) + 1.0);
    }
  }
  return build_docs(sort_desc(fused), collected, n);
}

py::list weighted_rerank(const PyWeightedReRanker& r, py::handle query_results, py::handle topn) {
  uint64_t n = arg_u64(topn, "rerank", "topn");
  CollectedResults collected = collect_results(query_results);
  std::unordered_map<std::string, double> fused;
  for (size_t i = 0; i < collected.lists.size(); ++i) {
    const auto& list = collected.lists[i];
    // Weights pair with lists by position; lists beyond the weights get 1.0, and extra weights are
    // ignored.
    double w = i < r.weights.size() ? r.weights[i] : 1.0;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (const auto& [id, s] : list) {
      // NaN scores are left out of the range, so one NaN cannot turn lo and hi into NaN for the
      // rest of the list.
      if (std::isnan(s)) continue;
      lo = std::min(lo, s);
      hi = std::max(hi, s);
    }
    // A list whose scores are all equal (or all NaN) has no range: every
    // entry counts as fully relevant.
    bool ranged = hi - lo > kRangeEpsilon;
    // Example: scores 0.9, 0.5 and 0.1 with weight 2 give lo 0.1, hi 0.9, norms 1.0, 0.5 and 0.0,
    // and contributions 2.0, 1.0 and 0.0. In a ranged list a NaN score still gives a NaN norm,
    // which makes that id's fused value NaN and sorts it last.
    for (const auto& [id, s] : list) {
      double norm = ranged ? (s - lo) / (hi - lo) : 1.0;
      fused[id] += norm * w;
    }
  }
  return build_docs(sort_desc(fused), collected, n);
}

}  // namespace

void register_reranker_classes(py::module_& m) {
  py::class_<PyReRanker>(
      m, "ReRanker",
      sig_doc("ReRanker()",
              "Abstract base so user code can `isinstance`-check and subclass rerankers.")
          .c_str())
      .def(py::init<>(), sig_doc("__init__(self)").c_str());

  // One signature text for all three rerank methods, so the native and callback forms present the
  // same parameters.
  const char* rerank_sig = "rerank($self, query_results, topn=10, *, fields=None)";

  py::class_<PyRrfReRanker, PyReRanker>(
      m, "RrfReRanker",
      sig_doc("RrfReRanker(rank_constant=60)",
              "Reciprocal-rank fusion: a document at 0-based rank r of a list scores\n"
              "1 / (r + rank_constant + 1) from that list.")
          .c_str())
      .def(py::init([](py::object rank_constant) {
             PyRrfReRanker r;
             r.rank_constant = arg_u32(rank_constant, "RrfReRanker", "rank_constant");
             return r;
           }),
           py::arg("rank_constant") = 60, sig_doc("__init__(self, rank_constant=60)").c_str())
      .def_property_readonly(
          "rank_constant", [](const PyRrfReRanker& r) { return r.rank_constant; },
          "The constant added to every rank.")
      .def(
          "rerank",
          [](const PyRrfReRanker& r, py::object query_results, py::object topn, py::object) {
            // fields is accepted only so the signature matches the callback form; native fusion
            // ignores it.
            return rrf_rerank(r, query_results, topn);
          },
          py::arg("query_results"), py::arg("topn") = 10, py::kw_only(),
          py::arg("fields") = py::none(),
          sig_doc(rerank_sig, "Fuse per-sub-query lists of Doc into the best topn.").c_str());

  py::class_<PyWeightedReRanker, PyReRanker>(
      m, "WeightedReRanker",
      sig_doc("WeightedReRanker(weights)",
              "Weighted-sum reranker over per-sub-query min-max normalized scores.")
          .c_str())
      .def(py::init([](py::object weights) {
             PyWeightedReRanker r;
             r.weights = arg_f64_vector(weights, "WeightedReRanker", "weights");
             // A NaN or infinite weight would turn every fused score it
             // touches into NaN.
             for (double w : r.weights) {
               if (!std::isfinite(w)) {
                 raise_py(PyExc_ValueError,
                          "WeightedReRanker() argument 'weights' must hold finite numbers");
               }
             }
             return r;
           }),
           py::arg("weights"), sig_doc("__init__(self, weights)").c_str())
      .def_property_readonly(
          "weights",
          [](const PyWeightedReRanker& r) {
            py::list out;
            for (double w : r.weights) out.append(py::float_(w));
            return out;
          },
          "The per-sub-query weights (a new list); missing weights count as 1.0.")
      .def(
          "rerank",
          [](const PyWeightedReRanker& r, py::object query_results, py::object topn, py::object) {
            return weighted_rerank(r, query_results, topn);
          },
          py::arg("query_results"), py::arg("topn") = 10, py::kw_only(),
          py::arg("fields") = py::none(),
          sig_doc(rerank_sig, "Fuse per-sub-query lists of Doc into the best topn.").c_str());

  py::class_<PyCallbackReRanker, PyReRanker>(
      m, "CallbackReRanker",
      sig_doc("CallbackReRanker(callback)",
              "Reranker that delegates fusion to a user-supplied Python callable\n"
              "`(query_results, fields, topn) -> list[Doc]`.")
          .c_str())
      .def(py::init([](py::object callback) {
             // The callable is stored as given. It is only invoked by rerank, with its arguments
             // in the order (query_results, fields, topn) rather than the method's order.
             PyCallbackReRanker r;
             r.callback = std::move(callback);
             return r;
           }),
           py::arg("callback"), sig_doc("__init__(self, callback)").c_str())
      .def(
          "rerank",
          [](const PyCallbackReRanker& r, py::object query_results, py::object topn,
             py::object fields) { return r.callback(query_results, fields, topn); },
          py::arg("query_results"), py::arg("topn") = 10, py::kw_only(),
          py::arg("fields") = py::none(),
          sig_doc(rerank_sig, "Call the callback with (query_results, fields, topn).").c_str());
}

}  // namespace tesk::py_api
