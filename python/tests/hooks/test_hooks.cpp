// Test-only module: reaches the internal conversions of tesk_native that
// have no public entry point of their own. The parameter classes are the
// ones tesk_native registers (pybind11 shares registered types between
// modules), so tesk_native is imported first.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "collection/helpers.h"
#include "convert.h"
#include "params.h"
#include "tesk/engine/index/segmenter.h"
#include "tesk/engine/query/fts_index_query.h"
#include "tesk/engine/schema/index_ops.h"
#include "tesk/engine/index/tokenize.h"
#include "tesk/json.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace tesk::py_api;

namespace {

py::object dump(const std::optional<tesk::Json>& j) {
  if (!j) return py::none();
  return py::str(tesk::json_dump(*j));
}

// A segmenter loaded from a dict.txt path, kept across calls with the same
// path (loading takes a while; benchmarks call many times).
const tesk::engine::Segmenter& segmenter_for(const std::string& path) {
  static std::string loaded_path;
  static std::unique_ptr<tesk::engine::Segmenter> seg;
  if (!seg || loaded_path != path) {
    auto s = std::make_unique<tesk::engine::Segmenter>();
    tesk::Status st = s->load_file(path);
    if (!st.ok()) throw std::invalid_argument(st.error().message);
    seg = std::move(s);
    loaded_path = path;
  }
  return *seg;
}

}  // namespace

PYBIND11_MODULE(tesk_test_hooks, m) {
  py::module_::import("tesk_native");
  m.def("index_param_json", [](py::handle obj) { return dump(parse_index_param(obj)); });
  m.def("query_param_json", [](py::handle obj) { return dump(parse_query_param(obj)); });
  // JSON text → engine value → Python object, as results come back to Python.
  m.def("json_to_py", [](const std::string& text) {
    auto v = tesk::json_parse(text);
    if (!v.ok()) throw std::invalid_argument(v.error().message);
    return json_to_py(*v);
  });
  m.def("parse_expression_literal",
        [](const std::string& text) { return dump(parse_expression_literal(text)); });
  // The engine's segmenter with a given dictionary file: words of each text.
  m.def("segmenter_cut", [](const std::string& dict_path, const std::vector<std::string>& texts) {
    const auto& seg = segmenter_for(dict_path);
    std::vector<std::vector<std::string>> out;
    std::vector<std::string_view> words;
    for (const std::string& t : texts) {
      words.clear();
      seg.cut(t, words);
      out.emplace_back(words.begin(), words.end());
    }
    return out;
  });
  // Seconds spent cutting every text `repeat` times (GIL released), and the
  // number of words of one pass; for bench/segment.py.
  m.def("segmenter_time", [](const std::string& dict_path, const std::vector<std::string>& texts,
                             int repeat) {
    const auto& seg = segmenter_for(dict_path);
    size_t words_out = 0;
    double secs;
    {
      py::gil_scoped_release nogil;
      std::vector<std::string_view> words;
      auto t0 = std::chrono::steady_clock::now();
      for (int r = 0; r < repeat; ++r) {
        words_out = 0;
        for (const std::string& t : texts) {
          words.clear();
          seg.cut(t, words);
          words_out += words.size();
        }
      }
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return py::make_tuple(secs, words_out);
  });
  // The engine's indexed full-text path without the module around it, until
  // the query executor routes to it: an in-memory collection of the texts
  // (field "text"), create_index with the tokenizer, then every query string
  // answered through the index (top-k). Returns (build seconds, queries per
  // second, total hits).
  m.def("fts_index_bench", [](const std::vector<std::string>& texts,
                              const std::vector<std::string>& queries, uint64_t topk,
                              const std::string& tokenizer) {
    using namespace tesk::engine;
    py::gil_scoped_release nogil;
    tesk::CollectionSchema schema;
    schema.name = "bench";
    schema.fields.push_back({"text", tesk::DataType::String, true, std::nullopt});
    Collection c(std::move(schema));
    std::vector<tesk::Doc> docs(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      docs[i].id = "d" + std::to_string(i);
      docs[i].fields["text"] = texts[i];
    }
    c.insert(std::move(docs));
    auto t0 = std::chrono::steady_clock::now();
    tesk::Status st = create_index(
        c, "text", tesk::Json::object({{"type", 11}, {"tokenizer_name", tokenizer}}), 1);
    double build = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!st.ok()) throw std::runtime_error(st.error().message);
    const FtsIndex& idx = c.fts_indexes.at("text");
    size_t hits = 0;
    t0 = std::chrono::steady_clock::now();
    for (const std::string& qs : queries) {
      tesk::Query q;
      q.field_name = "text";
      q.fts = tesk::Fts{qs, std::nullopt};
      hits += fts_index_query(c, idx, q, topk, tesk::filter::compile_filter(q.filter_expr)).size();
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return std::make_tuple(build, static_cast<double>(queries.size()) / secs, hits);
  });
  m.def("tokenize_with", [](const std::string& text, const std::string& tokenizer) {
    return tesk::engine::tokenize_with(text, tokenizer);
  });
  m.def("current_rss_mb", [] { return current_rss_mb(); });
  m.def("parse_metric_type",
        [](uint32_t code) { return static_cast<uint32_t>(parse_metric_type(code)); });
  m.def("parse_data_type",
        [](uint32_t code) { return static_cast<uint32_t>(parse_data_type(code)); });
}
