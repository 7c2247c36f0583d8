/*
 * Builds the Python classes for index and query parameters, checks every constructor argument, and
 * turns instances of those classes back into Json objects. Each constructor lambda takes raw
 * py::handle values and passes each one to an arg_* helper from args.h, so errors name both the
 * class and the parameter. The lambda then returns a plain C++ struct, whose fields are exposed
 * read-only. parse_index_param and parse_query_param find which registered class an object belongs
 * to and copy its fields into Json. register_constant_namespaces adds integer-constant classes.
 * register_param_classes registers the classes first and only then clears the empty docstrings,
 * because that step looks each class up on the module by name.
 */
#include "params.h"

#include <string_view>
#include <utility>

#include "args.h"
#include "tesk/index_meta.h"

namespace tesk::py_api {

namespace {

using index_meta::IndexType;

// Every uint32 field is widened to uint64 before it goes into Json, so all numeric codes enter
// through the same unsigned 64-bit constructor.
Json code(uint32_t v) {
  return Json(static_cast<uint64_t>(v));
}
// Index "type" fields are stored as the numeric value of IndexType, while query "type" fields are
// strings such as "hnsw".
Json type_code(IndexType t) {
  return Json(static_cast<uint64_t>(t));
}

// ------------------------------------------------------------ namespaces

template <int N>
struct NamespaceTag {};

// N gives each namespace its own C++ tag type, because pybind11 registers a class once per C++
// type; reusing an N for a second namespace would fail at registration.
template <int N>
void constant_namespace(py::module_& m, const char* name, const char* doc,
                        std::initializer_list<std::pair<const char*, int>> members) {
  // No __init__ is bound, so the class is used only through its attributes, e.g. DataType.INT32.
  py::class_<NamespaceTag<N>> cls(m, name, doc);
  // Values become Python ints set as class attributes, so they are read without creating an
  // instance.
  for (const auto& [member, value] : members) cls.attr(member) = py::int_(value);
}

// ------------------------------------------------------------ class helpers

// Class docstring "Name(params)\n--\n\n{doc}" and the matching __init__ doc,
// which is what inspect.signature reads.
struct Sig {
  // Passed as the class docstring to py::class_.
  std::string class_doc;
  // Passed as the doc of the bound __init__.
  std::string init_doc;
};

// For example, name "FlatIndexParam" with params "metric_type=2, quantize_type=0" gives
// "FlatIndexParam(metric_type=2, quantize_type=0)" and "__init__(self, metric_type=2,
// quantize_type=0)". Only the class string carries doc. The params text is documentation only, so
// it must be kept matching the py::arg defaults by hand.
Sig make_sig(const char* name, const char* params, const char* doc = "") {
  std::string cls = std::string(name) + "(" + params + ")";
  std::string init = std::string("__init__(self, ") + params + ")";
  return {sig_doc(cls.c_str(), doc), sig_doc(init.c_str())};
}

// extra_params of HnswQueryParam: a dict of str → unsigned 32-bit integer.
// Only the prefetch entries are kept; every entry must still convert.
void read_prefetch(py::handle extra, HnswQueryParam& p) {
  // None leaves prefetch_offset and prefetch_lines at the defaults of HnswQueryParam.
  if (extra.is_none()) return;
  if (!PyDict_Check(extra.ptr())) {
    raise_type_error("HnswQueryParam", "extra_params", "dict or None", extra);
  }
  // PyDict_Next hands out borrowed references, so nothing here is released.
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(extra.ptr(), &pos, &key, &value)) {
    // Key and value are both converted before the name test. An unknown key with a non-integer
    // value still raises, while an unknown key with a valid value is dropped.
    std::string k = arg_str(key, "HnswQueryParam", "extra_params");
    uint32_t v = arg_u32(value, "HnswQueryParam", "extra_params");
    if (k == "prefetch_offset") p.prefetch_offset = v;
    if (k == "prefetch_lines") p.prefetch_lines = v;
  }
}

// Lowercases ASCII letters only, then maps the result. "And" becomes "AND", "or" becomes "OR", ""
// stays "", and anything else, e.g. "xor", raises ValueError.
std::string normalize_operator(const std::string& op) {
  std::string lower = op;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "and") return "AND";
  if (lower == "or") return "OR";
  if (lower.empty()) return "";
  raise_py(PyExc_ValueError, "default_operator must be 'OR' or 'AND'");
}

// Builds a fresh Python list on each call, so changing the returned list does not touch the stored
// vector.
py::list str_list(const std::vector<std::string>& v) {
  py::list out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = py::str(v[i]);
  return out;
}

// ------------------------------------------------------------ index classes

void register_invert(py::module_& m) {
  // The defaults in this string must match the py::arg defaults below.
  auto sig = make_sig("InvertIndexParam",
                      "enable_range_optimization=False, enable_extended_wildcard=False");
  py::class_<InvertIndexParam>(m, "InvertIndexParam", sig.class_doc.c_str())
      .def(py::init([](py::handle range, py::handle wildcard) {
             const char* f = "InvertIndexParam";
             // Aggregate initialisation is positional, so the argument order must follow the field
             // order of InvertIndexParam.
             return InvertIndexParam{arg_bool(range, f, "enable_range_optimization"),
                                     arg_bool(wildcard, f, "enable_extended_wildcard")};
           }),
           py::arg("enable_range_optimization") = false,
           py::arg("enable_extended_wildcard") = false, sig.init_doc.c_str())
      .def_property_readonly(
          "type", [](const InvertIndexParam&) { return static_cast<int>(IndexType::Invert); })
      .def_readonly("enable_range_optimization", &InvertIndexParam::enable_range_optimization)
      .def_readonly("enable_extended_wildcard", &InvertIndexParam::enable_extended_wildcard);
}

void register_flat(py::module_& m) {
  // metric_type=2 and quantize_type=0 here mirror the py::arg defaults.
  auto sig = make_sig("FlatIndexParam", "metric_type=2, quantize_type=0");
  // The "type" property is computed from IndexType rather than stored, so it cannot disagree with
  // the C++ type.
  py::class_<FlatIndexParam>(m, "FlatIndexParam", sig.class_doc.c_str())
      .def(py::init([](py::handle metric, py::handle quantize) {
             const char* f = "FlatIndexParam";
             return FlatIndexParam{arg_u32(metric, f, "metric_type"),
                                   arg_u32(quantize, f, "quantize_type")};
           }),
           py::arg("metric_type") = 2, py::arg("quantize_type") = 0, sig.init_doc.c_str())
      .def_property_readonly(
          "type", [](const FlatIndexParam&) { return static_cast<int>(IndexType::Flat); })
      .def_readonly("metric_type", &FlatIndexParam::metric_type)
      .def_readonly("quantize_type", &FlatIndexParam::quantize_type);
}

void register_hnsw(py::module_& m) {
  auto sig = make_sig("HnswIndexParam",
                      "metric_type=2, m=50, ef_construction=500, quantize_type=0, "
                      "use_contiguous_memory=False");
  py::class_<HnswIndexParam>(m, "HnswIndexParam", sig.class_doc.c_str())
      .def(py::init([](py::handle metric, py::handle mm, py::handle efc, py::handle quantize,
                       py::handle contiguous) {
             const char* f = "HnswIndexParam";
             // Positional aggregate initialisation: if fields of the same type in HnswIndexParam
             // were reordered, values would land in the wrong members without any compile error.
             return HnswIndexParam{arg_u32(metric, f, "metric_type"), arg_u32(mm, f, "m"),
                                   arg_u32(efc, f, "ef_construction"),
                                   arg_u32(quantize, f, "quantize_type"),
                                   arg_bool(contiguous, f, "use_contiguous_memory")};
           }),
           py::arg("metric_type") = 2, py::arg("m") = 50, py::arg("ef_construction") = 500,
           py::arg("quantize_type") = 0, py::arg("use_contiguous_memory") = false,
           sig.init_doc.c_str())
      .def_property_readonly(
          "type", [](const HnswIndexParam&) { return static_cast<int>(IndexType::Hnsw); })
      .def_readonly("metric_type", &HnswIndexParam::metric_type)
      .def_readonly("m", &HnswIndexParam::m)
      .def_readonly("ef_construction", &HnswIndexParam::ef_construction)
      .def_readonly("quantize_type", &HnswIndexParam::quantize_type)
      .def_readonly("use_contiguous_memory", &HnswIndexParam::use_contiguous_memory);
}

void register_ivf(py::module_& m) {
  auto sig = make_sig("IVFIndexParam",
                      "metric_type=2, n_list=10, n_iters=10, use_soar=False, quantize_type=0");
  py::class_<IvfIndexParam>(m, "IVFIndexParam", sig.class_doc.c_str())
      .def(py::init([](py::handle metric, py::handle n_list, py::handle n_iters, py::handle soar,
                       py::handle quantize) {
             const char* f = "IVFIndexParam";
             // use_soar sits between n_iters and quantize_type in the brace list, matching
             // IvfIndexParam's field order.
             return IvfIndexParam{arg_u32(metric, f, "metric_type"), arg_u32(n_list, f, "n_list"),
                                  arg_u32(n_iters, f, "n_iters"), arg_bool(soar, f, "use_soar"),
                                  arg_u32(quantize, f, "quantize_type")};
           }),
           py::arg("metric_type") = 2, py::arg("n_list") = 10, py::arg("n_iters") = 10,
           py::arg("use_soar") = false, py::arg("quantize_type") = 0, sig.init_doc.c_str())
      .def_property_readonly(
          "type", [](const IvfIndexParam&) { return static_cast<int>(IndexType::Ivf); })
      .def_readonly("metric_type", &IvfIndexParam::metric_type)
      .def_readonly("n_list", &IvfIndexParam::n_list)
      .def_readonly("n_iters", &IvfIndexParam::n_iters)
      .def_readonly("use_soar", &IvfIndexParam::use_soar)
      .def_readonly("quantize_type", &IvfIndexParam::quantize_type);
}

void register_fts_index(py::module_& m) {
  auto sig =
      make_sig("FtsIndexParam", "tokenizer_name='standard', filters=['lowercase'], extra_params=''",
               "Full-text index parameters (tokenizer/analyzer selection + token filters).");
  py::class_<FtsIndexParam>(m, "FtsIndexParam", sig.class_doc.c_str())
      .def(py::init([](py::handle tokenizer, py::handle filters, py::handle extra) {
             const char* f = "FtsIndexParam";
             // Members are set by name here, unlike the other index classes, so field order does
             // not matter.
             FtsIndexParam p;
             p.tokenizer_name = arg_str(tokenizer, f, "tokenizer_name");
             // The py::arg default is None, not the list shown in the signature. None keeps
             // FtsIndexParam's own default for filters, and any other value must convert through
             // arg_str_list.
             if (!filters.is_none()) p.filters = arg_str_list(filters, f, "filters");
             p.extra_params = arg_str(extra, f, "extra_params");
             return p;
           }),
           py::arg("tokenizer_name") = "standard", py::arg("filters") = py::none(),
           py::arg("extra_params") = "", sig.init_doc.c_str())
      .def_property_readonly(
          "type", [](const FtsIndexParam&) { return static_cast<int>(IndexType::Fts); })
      .def_readonly("tokenizer_name", &FtsIndexParam::tokenizer_name)
      .def_property_readonly("filters", [](const FtsIndexParam& p) { return str_list(p.filters); })
      .def_readonly("extra_params", &FtsIndexParam::extra_params);
}

void register_diskann_index(py::module_& m) {
  auto sig =
      make_sig("DiskAnnIndexParam",
               "metric_type=2, max_degree=100, list_size=50, pq_chunk_num=0, quantize_type=0",
               "DiskANN index parameters (disk-resident graph index).\n\n"
               "Searches are served through the in-memory graph traversal; the on-disk\n"
               "product-quantization file layout is this library's own.");
  py::class_<DiskAnnIndexParam>(m, "DiskAnnIndexParam", sig.class_doc.c_str())
      .def(py::init([](py::handle metric, py::handle degree, py::handle list_size,
                       py::handle chunks, py::handle quantize) {
             const char* f = "DiskAnnIndexParam";
             // Five uint32 values in a row: the brace order alone decides which field each one
             // fills.
             return DiskAnnIndexParam{
                 arg_u32(metric, f, "metric_type"), arg_u32(degree, f, "max_degree"),
                 arg_u32(list_size, f, "list_size"), arg_u32(chunks, f, "pq_chunk_num"),
                 arg_u32(quantize, f, "quantize_type")};
           }),
           py::arg("metric_type") = 2, py::arg("max_degree") = 100, py::arg("list_size") = 50,
           py::arg("pq_chunk_num") = 0, py::arg("quantize_type") = 0, sig.init_doc.c_str())
      .def_property_readonly(
          "type", [](const DiskAnnIndexParam&) { return static_cast<int>(IndexType::DiskAnn); })
      .def_readonly("metric_type", &DiskAnnIndexParam::metric_type)
      .def_readonly("max_degree", &DiskAnnIndexParam::max_degree)
      .def_readonly("list_size", &DiskAnnIndexParam::list_size)
      .def_readonly("pq_chunk_num", &DiskAnnIndexParam::pq_chunk_num)
      .def_readonly("quantize_type", &DiskAnnIndexParam::quantize_type);
}

void register_vamana_index(py::module_& m) {
  auto sig = make_sig(
      "VamanaIndexParam",
      "metric_type=2, max_degree=64, search_list_size=100, alpha=1.2, saturate_graph=False, "
      "use_contiguous_memory=False, use_id_map=False, quantize_type=0",
      "Vamana graph index parameters (behavioral parity via HNSW-style traversal).");
  py::class_<VamanaIndexParam>(m, "VamanaIndexParam", sig.class_doc.c_str())
      .def(py::init([](py::handle metric, py::handle degree, py::handle list_size, py::handle alpha,
                       py::handle saturate, py::handle contiguous, py::handle id_map,
                       py::handle quantize) {
             const char* f = "VamanaIndexParam";
             // alpha is the only floating-point field and goes through arg_finite_f64; the three
             // bools follow in the struct's field order.
             return VamanaIndexParam{arg_u32(metric, f, "metric_type"),
                                     arg_u32(degree, f, "max_degree"),
                                     arg_u32(list_size, f, "search_list_size"),
                                     arg_finite_f64(alpha, f, "alpha"),
                                     arg_bool(saturate, f, "saturate_graph"),
                                     arg_bool(contiguous, f, "use_contiguous_memory"),
                                     arg_bool(id_map, f, "use_id_map"),
                                     arg_u32(quantize, f, "quantize_type")};
           }),
           py::arg("metric_type") = 2, py::arg("max_degree") = 64,
           py::arg("search_list_size") = 100, py::arg("alpha") = 1.2,
           py::arg("saturate_graph") = false, py::arg("use_contiguous_memory") = false,
           py::arg("use_id_map") = false, py::arg("quantize_type") = 0, sig.init_doc.c_str())
      .def_property_readonly(
          "type", [](const VamanaIndexParam&) { return static_cast<int>(IndexType::Vamana); })
      .def_readonly("metric_type", &VamanaIndexParam::metric_type)
      .def_readonly("max_degree", &VamanaIndexParam::max_degree)
      .def_readonly("search_list_size", &VamanaIndexParam::search_list_size)
      .def_readonly("alpha", &VamanaIndexParam::alpha)
      .def_readonly("saturate_graph", &VamanaIndexParam::saturate_graph)
      .def_readonly("use_contiguous_memory", &VamanaIndexParam::use_contiguous_memory)
      .def_readonly("use_id_map", &VamanaIndexParam::use_id_map)
      .def_readonly("quantize_type", &VamanaIndexParam::quantize_type);
}

void register_hnsw_rabitq_index(py::module_& m) {
  auto sig = make_sig(
      "HnswRabitqIndexParam",
      "metric_type=2, total_bits=7, num_clusters=16, m=50, ef_construction=500, sample_count=0",
      "HNSW index with RaBitQ quantization (quantization stored as metadata;\n"
      "scoring uses full-precision vectors for correctness).");
  py::class_<HnswRabitqIndexParam>(m, "HnswRabitqIndexParam", sig.class_doc.c_str())
      .def(py::init([](py::handle metric, py::handle bits, py::handle clusters, py::handle mm,
                       py::handle efc, py::handle samples) {
             const char* f = "HnswRabitqIndexParam";
             // quantize_type is not a constructor argument for this class; it is fixed by
             // HnswRabitqIndexParam::kQuantizeType.
             return HnswRabitqIndexParam{
                 arg_u32(metric, f, "metric_type"),    arg_u32(bits, f, "total_bits"),
                 arg_u32(clusters, f, "num_clusters"), arg_u32(mm, f, "m"),
                 arg_u32(efc, f, "ef_construction"),   arg_u32(samples, f, "sample_count")};
           }),
           py::arg("metric_type") = 2, py::arg("total_bits") = 7, py::arg("num_clusters") = 16,
           py::arg("m") = 50, py::arg("ef_construction") = 500, py::arg("sample_count") = 0,
           sig.init_doc.c_str())
      .def_property_readonly("type", [](const HnswRabitqIndexParam&) {
        return static_cast<int>(IndexType::HnswRabitq);
      })
      .def_readonly("metric_type", &HnswRabitqIndexParam::metric_type)
      .def_readonly("total_bits", &HnswRabitqIndexParam::total_bits)
      .def_readonly("num_clusters", &HnswRabitqIndexParam::num_clusters)
      .def_readonly("m", &HnswRabitqIndexParam::m)
      .def_readonly("ef_construction", &HnswRabitqIndexParam::ef_construction)
      .def_readonly("sample_count", &HnswRabitqIndexParam::sample_count)
      .def_property_readonly("quantize_type", [](const HnswRabitqIndexParam&) {
        // Reports the class constant, the same value parse_index_param writes, so an instance has
        // no quantize_type of its own.
        return HnswRabitqIndexParam::kQuantizeType;
      });
}

// ------------------------------------------------------------ query classes

void register_hnsw_query(py::module_& m) {
  auto sig = make_sig("HnswQueryParam",
                      "ef=300, radius=0.0, is_linear=False, is_using_refiner=False, "
                      "extra_params=None");
  py::class_<HnswQueryParam>(m, "HnswQueryParam", sig.class_doc.c_str())
      .def(py::init([](py::handle ef, py::handle radius, py::handle linear, py::handle refiner,
                       py::handle extra) {
             const char* f = "HnswQueryParam";
             // radius, is_linear and is_using_refiner are stored but not exposed as attributes.
             // They still reach parse_query_param.
             HnswQueryParam p;
             p.ef = arg_u32(ef, f, "ef");
             p.radius = arg_finite_f64(radius, f, "radius");
             p.is_linear = arg_bool(linear, f, "is_linear");
             p.is_using_refiner = arg_bool(refiner, f, "is_using_refiner");
             // Runs after the other fields are set and may raise. In that case no object is
             // returned.
             read_prefetch(extra, p);
             return p;
           }),
           py::arg("ef") = 300, py::arg("radius") = 0.0, py::arg("is_linear") = false,
           py::arg("is_using_refiner") = false, py::arg("extra_params") = py::none(),
           sig.init_doc.c_str())
      .def_readonly("ef", &HnswQueryParam::ef)
      .def_readonly("prefetch_offset", &HnswQueryParam::prefetch_offset)
      .def_readonly("prefetch_lines", &HnswQueryParam::prefetch_lines);
}

void register_ivf_query(py::module_& m) {
  // The advertised signature names only nprobe; the other three are still
  // accepted by position or keyword.
  auto sig = make_sig("IVFQueryParam", "nprobe=10");
  // Only nprobe is readable from Python; the other three fields are kept for parse_query_param.
  py::class_<IvfQueryParam>(m, "IVFQueryParam", sig.class_doc.c_str())
      .def(
          py::init([](py::handle nprobe, py::handle refiner, py::handle radius, py::handle linear) {
            const char* f = "IVFQueryParam";
            return IvfQueryParam{arg_u32(nprobe, f, "nprobe"),
                                 arg_bool(refiner, f, "is_using_refiner"),
                                 arg_finite_f64(radius, f, "radius"),
                                 arg_bool(linear, f, "is_linear")};
          }),
          py::arg("nprobe") = 10, py::arg("is_using_refiner") = false, py::arg("radius") = 0.0,
          py::arg("is_linear") = false, sig.init_doc.c_str())
      .def_readonly("nprobe", &IvfQueryParam::nprobe);
}

void register_fts_query(py::module_& m) {
  auto sig = make_sig("FtsQueryParam", "default_operator=''",
                      "Full-text query parameters (default boolean operator for bare terms).");
  py::class_<FtsQueryParam>(m, "FtsQueryParam", sig.class_doc.c_str())
      .def(py::init([](py::handle op) {
             // The stored operator is always "AND", "OR" or "", because normalize_operator raises
             // on anything else.
             return FtsQueryParam{
                 normalize_operator(arg_str(op, "FtsQueryParam", "default_operator"))};
           }),
           py::arg("default_operator") = "", sig.init_doc.c_str())
      .def_readonly("default_operator", &FtsQueryParam::default_operator);
}

void register_diskann_query(py::module_& m) {
  auto sig = make_sig("DiskAnnQueryParam", "list_size=300",
                      "DiskANN runtime query parameters (beam-search candidate list size).\n\n"
                      "The on-disk beam search maps onto the in-memory graph traversal, so\n"
                      "`list_size` plays the same role as HNSW's `ef` at query time.");
  py::class_<DiskAnnQueryParam>(m, "DiskAnnQueryParam", sig.class_doc.c_str())
      .def(py::init([](py::handle list_size) {
             // list_size is later sent as the "ef" of an hnsw-shaped query by graph_query.
             return DiskAnnQueryParam{arg_u32(list_size, "DiskAnnQueryParam", "list_size")};
           }),
           py::arg("list_size") = 300, sig.init_doc.c_str())
      .def_readonly("list_size", &DiskAnnQueryParam::list_size);
}

void register_vamana_query(py::module_& m) {
  auto sig = make_sig("VamanaQueryParam",
                      "ef_search=200, radius=0.0, is_linear=False, is_using_refiner=False, "
                      "extra_params=None",
                      "Vamana runtime query parameters (graph traversal breadth + radius).");
  py::class_<VamanaQueryParam>(m, "VamanaQueryParam", sig.class_doc.c_str())
      .def(py::init([](py::handle ef_search, py::handle radius, py::handle linear,
                       py::handle refiner, py::handle /*extra_params: accepted, unused*/) {
             const char* f = "VamanaQueryParam";
             // Four fields in brace order; parse_query_param sends zero for both prefetch values
             // for this class.
             return VamanaQueryParam{arg_u32(ef_search, f, "ef_search"),
                                     arg_finite_f64(radius, f, "radius"),
                                     arg_bool(linear, f, "is_linear"),
                                     arg_bool(refiner, f, "is_using_refiner")};
           }),
           py::arg("ef_search") = 200, py::arg("radius") = 0.0, py::arg("is_linear") = false,
           py::arg("is_using_refiner") = false, py::arg("extra_params") = py::none(),
           sig.init_doc.c_str())
      .def_readonly("ef_search", &VamanaQueryParam::ef_search);
}

void register_hnsw_rabitq_query(py::module_& m) {
  auto sig = make_sig("HnswRabitqQueryParam",
                      "ef=300, radius=0.0, is_linear=False, is_using_refiner=False",
                      "HNSW + RaBitQ runtime query parameters (graph traversal breadth + radius).");
  py::class_<HnswRabitqQueryParam>(m, "HnswRabitqQueryParam", sig.class_doc.c_str())
      .def(py::init([](py::handle ef, py::handle radius, py::handle linear, py::handle refiner) {
             const char* f = "HnswRabitqQueryParam";
             // Same shape as VamanaQueryParam, but this constructor takes no extra_params
             // argument.
             return HnswRabitqQueryParam{arg_u32(ef, f, "ef"), arg_finite_f64(radius, f, "radius"),
                                         arg_bool(linear, f, "is_linear"),
                                         arg_bool(refiner, f, "is_using_refiner")};
           }),
           py::arg("ef") = 300, py::arg("radius") = 0.0, py::arg("is_linear") = false,
           py::arg("is_using_refiner") = false, sig.init_doc.c_str())
      .def_readonly("ef", &HnswRabitqQueryParam::ef);
}

// Graph query objects share one shape: the planner reads them as HNSW
// parameters whatever the column's own index kind.
Json graph_query(uint32_t ef, bool refiner, double radius, bool linear, uint32_t offset,
                 uint32_t lines) {
  // For example, DiskAnnQueryParam() gives
  // {"type":"hnsw","ef":300,"is_using_refiner":false,"radius":0.0,"is_linear":false,"prefetch_offset":0,"prefetch_lines":0}.
  Json j = Json::object();
  // The literal "hnsw" is used for DiskAnn, Vamana and HnswRabitq queries as well.
  j["type"] = "hnsw";
  j["ef"] = code(ef);
  j["is_using_refiner"] = refiner;
  j["radius"] = Json(radius);
  j["is_linear"] = linear;
  j["prefetch_offset"] = code(offset);
  j["prefetch_lines"] = code(lines);
  return j;
}

// Returns a pointer into the C++ object held by the Python instance, so it is valid only while obj
// is alive.
template <typename T>
const T* as(py::handle obj) {
  // Checking isinstance first makes a mismatch return nullptr instead of letting py::cast throw; a
  // Python subclass of T also matches.
  if (!py::isinstance<T>(obj)) return nullptr;
  // For a registered class, py::cast to const T& refers to the held instance rather than a copy.
  return &py::cast<const T&>(obj);
}

}  // namespace

// ------------------------------------------------------------ conversions

std::optional<Json> parse_index_param(py::handle obj) {
  // None means no parameter was given and yields nullopt. An object of an unknown type raises
  // instead.
  if (obj.is_none()) return std::nullopt;
  Json j = Json::object();
  // Checks run in order and the first match wins; the classes are unrelated, so only one can
  // match.
  if (const auto* p = as<InvertIndexParam>(obj)) {
    j["type"] = type_code(IndexType::Invert);
    j["enable_range_optimization"] = p->enable_range_optimization;
    j["enable_extended_wildcard"] = p->enable_extended_wildcard;
  } else if (const auto* p = as<FlatIndexParam>(obj)) {
    j["type"] = type_code(IndexType::Flat);
    j["metric_type"] = code(p->metric_type);
    j["quantize_type"] = code(p->quantize_type);
  } else if (const auto* p = as<HnswIndexParam>(obj)) {
    j["type"] = type_code(IndexType::Hnsw);
    j["metric_type"] = code(p->metric_type);
    j["m"] = code(p->m);
    j["ef_construction"] = code(p->ef_construction);
    j["quantize_type"] = code(p->quantize_type);
    j["use_contiguous_memory"] = p->use_contiguous_memory;
  } else if (const auto* p = as<IvfIndexParam>(obj)) {
    j["type"] = type_code(IndexType::Ivf);
    j["metric_type"] = code(p->metric_type);
    j["n_list"] = code(p->n_list);
    j["n_iters"] = code(p->n_iters);
    j["use_soar"] = p->use_soar;
    j["quantize_type"] = code(p->quantize_type);
  } else if (const auto* p = as<FtsIndexParam>(obj)) {
    j["type"] = type_code(IndexType::Fts);
    j["tokenizer_name"] = p->tokenizer_name;
    Json filters = Json::array();
    // Filters are copied in their stored order as a Json array of strings.
    for (const auto& f : p->filters) filters.push_back(f);
    j["filters"] = std::move(filters);
    j["extra_params"] = p->extra_params;
  } else if (const auto* p = as<DiskAnnIndexParam>(obj)) {
    j["type"] = type_code(IndexType::DiskAnn);
    j["metric_type"] = code(p->metric_type);
    j["max_degree"] = code(p->max_degree);
    j["list_size"] = code(p->list_size);
    j["pq_chunk_num"] = code(p->pq_chunk_num);
    j["quantize_type"] = code(p->quantize_type);
  } else if (const auto* p = as<VamanaIndexParam>(obj)) {
    j["type"] = type_code(IndexType::Vamana);
    j["metric_type"] = code(p->metric_type);
    j["max_degree"] = code(p->max_degree);
    j["search_list_size"] = code(p->search_list_size);
    // alpha is stored as a double, unlike the other numeric fields, which go through code().
    j["alpha"] = Json(p->alpha);
    j["saturate_graph"] = p->saturate_graph;
    j["use_contiguous_memory"] = p->use_contiguous_memory;
    j["use_id_map"] = p->use_id_map;
    j["quantize_type"] = code(p->quantize_type);
  } else if (const auto* p = as<HnswRabitqIndexParam>(obj)) {
    j["type"] = type_code(IndexType::HnswRabitq);
    j["metric_type"] = code(p->metric_type);
    j["total_bits"] = code(p->total_bits);
    j["num_clusters"] = code(p->num_clusters);
    j["m"] = code(p->m);
    j["ef_construction"] = code(p->ef_construction);
    j["sample_count"] = code(p->sample_count);
    // Always the class constant; the Python object has no per-instance quantize type to read.
    j["quantize_type"] = code(HnswRabitqIndexParam::kQuantizeType);
  } else {
    raise_py(PyExc_ValueError, "unsupported index_param type");
  }
  return j;
}

// Unlike parse_index_param, the "type" here is a string: "hnsw", "ivf" or "fts".
std::optional<Json> parse_query_param(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  if (const auto* p = as<HnswQueryParam>(obj)) {
    // Only HnswQueryParam passes its prefetch values through; the other graph queries send 0 for
    // both.
    return graph_query(p->ef, p->is_using_refiner, p->radius, p->is_linear, p->prefetch_offset,
                       p->prefetch_lines);
  }
  if (const auto* p = as<IvfQueryParam>(obj)) {
    Json j = Json::object();
    j["type"] = "ivf";
    j["nprobe"] = code(p->nprobe);
    j["is_using_refiner"] = p->is_using_refiner;
    j["radius"] = Json(p->radius);
    j["is_linear"] = p->is_linear;
    return j;
  }
  if (const auto* p = as<FtsQueryParam>(obj)) {
    Json j = Json::object();
    j["type"] = "fts";
    // "" and "OR" both become "or". For example, FtsQueryParam("And") stores "AND" and is sent as
    // "and", while FtsQueryParam() is sent as "or".
    j["operator"] = p->default_operator == "AND" ? "and" : "or";
    return j;
  }
  if (const auto* p = as<DiskAnnQueryParam>(obj)) {
    // DiskAnn queries carry only a list size, so refiner, radius and linear are fixed to false,
    // 0.0 and false.
    return graph_query(p->list_size, false, 0.0, false, 0, 0);
  }
  if (const auto* p = as<VamanaQueryParam>(obj)) {
    return graph_query(p->ef_search, p->is_using_refiner, p->radius, p->is_linear, 0, 0);
  }
  if (const auto* p = as<HnswRabitqQueryParam>(obj)) {
    return graph_query(p->ef, p->is_using_refiner, p->radius, p->is_linear, 0, 0);
  }
  // Index parameter objects passed here also end up at this error, since none of the query checks
  // match them.
  raise_py(PyExc_ValueError, "unsupported query param type");
}

// ------------------------------------------------------------ registration

// A class whose docstring holds only its text signature has no
// documentation: __doc__ is None rather than an empty string. The signature
// itself is read from the type slot, not from __doc__.
void clear_empty_doc(py::handle cls) {
  // The signature prefix is not part of what __doc__ returns, so for the classes built with an
  // empty doc this is empty.
  py::object doc = cls.attr("__doc__");
  // None and an empty string both end as None, so a second call changes nothing.
  if (doc.is_none() || py::len(doc) == 0) cls.attr("__doc__") = py::none();
}

// Values are written out as literals, so a change in the core numbering is not picked up here.
// Listing order does not need to follow numeric order, e.g. INVERT=10 comes before HNSW_RABITQ=4.
// LogLevel.WARN and LogLevel.WARNING share the value 2.
void register_constant_namespaces(py::module_& m) {
  constant_namespace<0>(m, "DataType",
                        "Python enum-like namespace for core `DataType` numeric constants.",
                        {{"UNDEFINED", 0},
                         {"BINARY", 1},
                         {"STRING", 2},
                         {"BOOL", 3},
                         {"INT32", 4},
                         {"INT64", 5},
                         {"UINT32", 6},
                         {"UINT64", 7},
                         {"FLOAT", 8},
                         {"DOUBLE", 9},
                         {"VECTOR_FP16", 22},
                         {"VECTOR_FP32", 23},
                         {"VECTOR_FP64", 24},
                         {"VECTOR_INT8", 26},
                         {"SPARSE_VECTOR_FP16", 30},
                         {"SPARSE_VECTOR_FP32", 31},
                         {"ARRAY_INT32", 43},
                         {"ARRAY_INT64", 44},
                         {"ARRAY_UINT32", 45},
                         {"ARRAY_UINT64", 46},
                         {"ARRAY_FLOAT", 47},
                         {"ARRAY_DOUBLE", 48},
                         {"ARRAY_STRING", 41},
                         {"ARRAY_BOOL", 42}});
  constant_namespace<1>(m, "MetricType", "Python enum-like namespace for metric identifiers.",
                        {{"UNDEFINED", 0}, {"L2", 1}, {"IP", 2}, {"COSINE", 3}, {"MIPSL2", 4}});
  constant_namespace<2>(m, "IndexType", "Python enum-like namespace for index type identifiers.",
                        {{"UNDEFINED", 0},
                         {"HNSW", 1},
                         {"IVF", 2},
                         {"FLAT", 3},
                         {"INVERT", 10},
                         {"HNSW_RABITQ", 4},
                         {"DISKANN", 5},
                         {"VAMANA", 6},
                         {"FTS", 11}});
  constant_namespace<3>(m, "QuantizeType",
                        "Python enum-like namespace for quantization identifiers.",
                        {{"UNDEFINED", 0}, {"FP16", 1}, {"INT8", 2}, {"INT4", 3}, {"RABITQ", 4}});
  constant_namespace<4>(
      m, "LogLevel", "Python enum-like namespace for logging severity levels.",
      {{"DEBUG", 0}, {"INFO", 1}, {"WARN", 2}, {"WARNING", 2}, {"ERROR", 3}, {"FATAL", 4}});
  constant_namespace<5>(m, "LogType", "Python enum-like namespace for log output destinations.",
                        {{"CONSOLE", 0}, {"FILE", 1}});
}

// Each register_* call adds one class to m; the Python names given there are the ones the loop
// below looks up.
void register_param_classes(py::module_& m) {
  register_invert(m);
  register_flat(m);
  register_hnsw(m);
  register_ivf(m);
  register_hnsw_query(m);
  register_ivf_query(m);
  register_fts_index(m);
  register_fts_query(m);
  register_diskann_index(m);
  register_diskann_query(m);
  register_vamana_index(m);
  register_vamana_query(m);
  register_hnsw_rabitq_index(m);
  register_hnsw_rabitq_query(m);
  // These six are exactly the classes registered through make_sig with no doc text; each name must
  // equal the Python name passed to py::class_, e.g. "IVFIndexParam".
  for (const char* name : {"InvertIndexParam", "FlatIndexParam", "HnswIndexParam", "IVFIndexParam",
                           "HnswQueryParam", "IVFQueryParam"}) {
    // m.attr raises if a name was not registered above, so this loop must stay after the
    // register_* calls.
    clear_empty_doc(m.attr(name));
  }
}

}  // namespace tesk::py_api
