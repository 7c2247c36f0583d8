// Rerankers: objects that fuse the ranked lists of several sub-queries into
// one ranking. Two fuse natively (reciprocal rank, weighted min-max); a
// third hands the lists to a Python callable; the base class lets user code
// write its own in Python.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tesk/model.h"

namespace tesk::py_api {

namespace py = pybind11;

struct PyReRanker {
  virtual ~PyReRanker() = default;
};

struct PyRrfReRanker : PyReRanker {
  uint32_t rank_constant = 60;
};

struct PyWeightedReRanker : PyReRanker {
  std::vector<double> weights;
};

struct PyCallbackReRanker : PyReRanker {
  py::object callback;
};

// The lists of a native rerank: per list its (id, score) entries in list
// order (0.0 for a document without a score), and the first document seen
// under each id.
struct CollectedResults {
  std::vector<std::vector<std::pair<std::string, double>>> lists;
  std::unordered_map<std::string, Doc> docs;
};

// Reads `query_results`, a sequence (never a str) of sequences of Doc.
CollectedResults collect_results(py::handle query_results);

// Fused entries by value descending (a NaN value after every number), equal
// values by id ascending, byte-wise.
std::vector<std::pair<std::string, double>> sort_desc(
    const std::unordered_map<std::string, double>& fused);

// The first topn entries as copies of their documents, with the fused value
// as score.
py::list build_docs(const std::vector<std::pair<std::string, double>>& ranked,
                    const CollectedResults& collected, uint64_t topn);

// ReRanker, RrfReRanker, WeightedReRanker, CallbackReRanker.
void register_reranker_classes(py::module_& m);

}  // namespace tesk::py_api
