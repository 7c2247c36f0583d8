/*
 * Adds Python value behaviour (repr, equality, hashing, copying and pickling) to classes already
 * bound in the module. Parameter and option classes are described by a CtorSpec that maps an
 * object back to its constructor arguments, and their repr, __eq__, __hash__, __reduce__ and
 * copies all come from that one tuple. Doc, the schemas, Query and CollectionStats get their own
 * reprs and comparisons. The schemas, Query and stats pickle through the module function _restore,
 * using a state tuple that starts with kStateVersion. Index parameter specs are also recorded in a
 * static registry, so a schema repr can show a column's index metadata as the call that would
 * create it. register_value_protocols looks each class up by name on the module, so it must run
 * after those classes are bound.
 */
#include "values.h"

#include <pybind11/gil_safe_call_once.h>

#include <cmath>
#include <functional>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "args.h"
#include "convert.h"
#include "options.h"
#include "params.h"
#include "pymodels.h"
#include "status.h"
#include "tesk/index_meta.h"
#include "tesk/json.h"
#include "tesk/engine/index/schema_json.h"
#include "tesk/model_json.h"

namespace tesk::py_api {

namespace {

using index_meta::IndexType;

// Version of the pickled states below; _restore refuses any other.
constexpr int kStateVersion = 1;

// ------------------------------------------------------------ text helpers

std::string repr_of(py::handle h) { return py::repr(h).cast<std::string>(); }

// reprlib with limits that keep a document's fields on one readable line:
// long strings and lists are cut in the middle, deep values abbreviated.
std::string short_repr(py::handle h) {
  // The Repr object is built once per process. gil_safe_call_once_and_store lets the first caller
  // import reprlib under the GIL without racing other threads, and later calls reuse the stored
  // result.
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
  py::object& fn = storage
                       .call_once_and_store_result([] {
                         py::object r = py::module_::import("reprlib").attr("Repr")(
                             py::arg("maxlevel") = 3, py::arg("maxdict") = 16,
                             py::arg("maxlist") = 8, py::arg("maxtuple") = 8,
                             py::arg("maxstring") = 60, py::arg("maxother") = 60);
                         // Keeps the bound repr method rather than the Repr instance, so each call
                         // skips an attribute lookup.
                         return py::object(r.attr("repr"));
                       })
                       .get_stored();
  // A Python exception raised by repr propagates to the caller as a C++ error.
  return fn(h).cast<std::string>();
}

// Puts ", " before a part only when the output so far is non-empty. So an empty first part leaves
// no leading separator: {"", "a"} gives "a", while {"a", ""} gives "a, ".
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// The constant namespace whose member names show the codes of a parameter.
const char* code_namespace(std::string_view param) {
  // The match is on the parameter name alone, so a parameter called metric_type in any spec gets
  // the MetricType display.
  if (param == "metric_type") return "MetricType";
  if (param == "quantize_type") return "QuantizeType";
  if (param == "data_type") return "DataType";
  // nullptr tells value_repr to fall back to the plain Python repr.
  return nullptr;
}

// "MetricType.L2" for a code with a name (the first registered), else the
// number.
std::string code_repr(const char* ns, py::handle value) {
  // Bool is excluded because Python's bool is a subclass of int; otherwise True would match a
  // constant equal to 1.
  if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
    // The import is repeated on every call, but after the first load it resolves from sys.modules.
    py::object cls = py::module_::import("tesk_native").attr(ns);
    // The class __dict__ iterates in definition order, which is why the first registered name wins
    // when two constants share a value.
    for (py::handle item : cls.attr("__dict__").attr("items")()) {
      auto kv = py::reinterpret_borrow<py::tuple>(item);
      std::string name = py::str(kv[0]);
      // Skips private and dunder names and every non-int entry, such as methods, so only integer
      // constants can match.
      if (name.empty() || name[0] == '_' || !PyLong_Check(kv[1].ptr())) continue;
      if (py::reinterpret_borrow<py::object>(kv[1]).equal(value)) {
        return std::string(ns) + "." + name;
      }
    }
  }
  // A non-int value, or an int with no matching constant, is shown by its repr; for example, 7
  // with no constant equal to 7 gives "7".
  return repr_of(value);
}

// Routes the three coded parameters through their constant namespace; every other parameter gets
// the plain repr.
std::string value_repr(const char* param, py::handle value) {
  if (const char* ns = code_namespace(param)) return code_repr(ns, value);
  return repr_of(value);
}

// "a=1, metric_type=MetricType.L2": the parameters whose value differs
// from the default, in constructor order.
std::vector<std::string> non_default_parts(const std::vector<const char*>& names,
                                           const py::tuple& values, const py::tuple& defaults) {
  std::vector<std::string> parts;
  // names, values and defaults are read by the same position, so they must be aligned and of equal
  // length.
  for (size_t i = 0; i < names.size(); ++i) {
    // Python == decides what counts as a default, so 1 and 1.0 match. For names {metric_type, m},
    // values (2, 32) and defaults (2, 16), only "m=32" is kept.
    if (values[i].equal(defaults[i])) continue;
    parts.push_back(std::string(names[i]) + "=" + value_repr(names[i], values[i]));
  }
  return parts;
}

// A hashable stand-in for a value built of lists and dicts: lists become
// tuples, dicts tuples of their items.
py::object hashable(py::handle v) {
  // Tuples are also rebuilt, so lists nested inside a tuple become hashable.
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
    py::list items;
    for (py::handle x : v) items.append(hashable(x));
    return py::tuple(items);
  }
  if (PyDict_Check(v.ptr())) {
    py::list items;
    // Dict keys are kept as they are and must already be hashable; the items follow the dict's
    // iteration order.
    for (auto [k, x] : py::reinterpret_borrow<py::dict>(v)) {
      items.append(py::make_tuple(py::reinterpret_borrow<py::object>(k), hashable(x)));
    }
    return py::tuple(items);
  }
  // Any other value is passed through unchanged and must itself be hashable, or py::hash raises
  // TypeError.
  return py::reinterpret_borrow<py::object>(v);
}

// Borrowing adds a reference to the singleton, which keeps its count balanced when the returned
// object is released.
py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// An absent string maps to None rather than "", so reprs and pickled states can tell unset from
// empty.
py::object opt_str(const std::optional<std::string>& s) {
  return s ? py::object(py::str(*s)) : py::object(py::none());
}

// Writes the value into a string through JsonWriter; pickled query params and filters are stored
// this way.
std::string json_text(const Json& v) {
  std::string out;
  JsonWriter w(out);
  w.value(v);
  return out;
}

// Parses exactly one JSON value. expect_end rejects anything after it, so text such as "{} x"
// fails.
Json json_from_text(py::handle h, const char* what) {
  std::string text = arg_str(h, "_restore", what);
  try {
    JsonReader r(text);
    Json v = r.parse_value();
    r.expect_end();
    return v;
  } catch (const JsonError& e) {
    // A JsonError becomes a ValueError that names which part of the state was bad (param or
    // filter).
    raise_py(PyExc_ValueError, std::string("invalid pickled state: ") + what + ": " + e.message);
  }
}

// Marked noreturn so callers can use it inside an if with no return after it.
[[noreturn]] void bad_state(const char* cls) {
  raise_py(PyExc_ValueError, std::string("invalid pickled state for ") + cls);
}

// The state tuple (version, ...) with exactly n items after the version.
py::tuple state_items(py::handle state, size_t n, const char* cls) {
  // For example, with n=2 the state (1, a, b) passes, while (2, a, b), (1, a) or a list [1, a, b]
  // raise ValueError.
  if (!PyTuple_Check(state.ptr())) bad_state(cls);
  auto t = py::reinterpret_borrow<py::tuple>(state);
  // The type of item 0 is checked before the cast, so a non-integer version gives the uniform
  // ValueError rather than a cast error.
  if (t.size() != n + 1 || !PyLong_Check(t[0].ptr()) || py::cast<int>(t[0]) != kStateVersion) {
    bad_state(cls);
  }
  return t;
}

// ------------------------------------------------------------ registration helpers

std::string sig(const char* text) { return sig_doc(text); }

// same and key must agree: any two objects that same reports equal must produce equal keys, or
// sets and dicts misbehave.
template <typename T, typename Cls>
void def_eq_hash(Cls& cls, std::function<bool(const T&, const T&)> same,
                 std::function<py::object(const T&)> key) {
  cls.def(
      "__eq__",
      [same](const T& a, py::handle b) -> py::object {
        // Returning NotImplemented lets Python try the reflected comparison and then identity, so
        // comparing with another type gives False instead of raising.
        if (!py::isinstance<T>(b)) return not_implemented();
        return py::bool_(same(a, py::cast<const T&>(b)));
      },
      py::arg("other"), sig("__eq__($self, other)").c_str());
  // After __eq__, which makes pybind11 set __hash__ to None.
  cls.def(
      "__hash__", [key](const T& a) { return py::hash(key(a)); },
      sig("__hash__($self)").c_str());
}

// Both copies use T's C++ copy constructor. The memo is ignored, so the deep copy is exactly as
// deep as that copy constructor.
template <typename T, typename Cls>
void def_copies(Cls& cls, const char* name) {
  std::string doc = std::string("A new ") + name + " with the same content.";
  cls.def(
      "__copy__", [](const T& p) { return T(p); }, sig_doc("__copy__($self)", doc.c_str()).c_str());
  cls.def(
      "__deepcopy__", [](const T& p, py::handle) { return T(p); }, py::arg("memo"),
      sig_doc("__deepcopy__($self, memo)", doc.c_str()).c_str());
}

// ------------------------------------------------------------ constructor values

// A class whose constructor takes back everything the object holds: the
// repr shows the arguments that differ from the defaults, equality compares
// them all, a pickle calls the constructor with them.
template <typename T>
struct CtorSpec {
  // Used both as the attribute looked up on the module and as the prefix of the repr.
  const char* name;
  std::vector<const char*> params;  // constructor parameters, in order
  py::tuple (*args)(const T&);      // their values: T(*args(x)) == x
};

// with_repr=false leaves any repr the class already has untouched, while equality, hashing,
// pickling and copies are still added.
template <typename T>
void register_ctor_value(py::module_& m, const CtorSpec<T>& spec, bool with_repr = true) {
  // The class must already be bound. Borrowing its type object makes each def add a method to that
  // existing class.
  auto cls = py::reinterpret_borrow<py::class_<T>>(m.attr(spec.name));
  // The function pointer is copied into the lambdas because spec can be a temporary;
  // concurrency_spec returns one by value.
  auto args = spec.args;
  if (with_repr) {
    // name and params are copied for the same reason, so the repr does not depend on spec after
    // registration returns.
    std::string name = spec.name;
    std::vector<const char*> params = spec.params;
    cls.def(
        "__repr__",
        [name, params, args](const T& p) {
          // The defaults come from a default-constructed T, so T needs a default constructor. The
          // repr reproduces the object only if those C++ defaults match the Python constructor's
          // defaults.
          return name + "(" + join(non_default_parts(params, args(p), args(T{}))) + ")";
        },
        sig("__repr__($self)").c_str());
  }
  // Equality compares the whole argument tuples with Python ==, so two objects are equal exactly
  // when they would be rebuilt from equal arguments.
  def_eq_hash<T>(
      cls, [args](const T& a, const T& b) { return args(a).equal(args(b)); },
      [args](const T& a) { return hashable(args(a)); });
  cls.def(
      "__reduce__",
      [args](py::object self) {
        // The pickle is (class, args), so unpickling calls the constructor. Taking self as a
        // Python object gives its real __class__, so a Python subclass pickles as itself.
        return py::make_tuple(self.attr("__class__"), args(py::cast<const T&>(self)));
      },
      sig_doc("__reduce__($self)", "Pickle support: the class and its constructor arguments.")
          .c_str());
  def_copies<T>(cls, spec.name);
}

py::object flag(bool b) { return py::bool_(b); }

// The index parameter classes, also used to show the index metadata of a
// schema column as the object that would create it.
struct IndexClass {
  // Integer value of the IndexType, compared against the integer "type" entry of column metadata.
  int type;
  const char* name;
  std::vector<const char*> params;
  // Builds the defaults on each call from a default-constructed parameter, so the static registry
  // holds no Python objects.
  std::function<py::tuple()> defaults;
};

std::vector<IndexClass>& index_classes() {
  // A function-local static that grows by one entry per register_index_value call. Registering
  // again would add duplicates, and lookups take the first entry that matches.
  static std::vector<IndexClass> classes;
  return classes;
}

template <typename T>
void register_index_value(py::module_& m, IndexType type, const CtorSpec<T>& spec) {
  register_ctor_value<T>(m, spec);
  // Only the spec's function pointer is captured, so the defaults lambda stays valid after the
  // spec goes out of scope.
  index_classes().push_back({static_cast<int>(type), spec.name, spec.params,
                             [args = spec.args] { return args(T{}); }});
}

// The parameter classes' constructor arguments.
const CtorSpec<InvertIndexParam> kInvert{
    "InvertIndexParam",
    {"enable_range_optimization", "enable_extended_wildcard"},
    [](const InvertIndexParam& p) -> py::tuple {
      return py::make_tuple(flag(p.enable_range_optimization), flag(p.enable_extended_wildcard));
    }};
const CtorSpec<FlatIndexParam> kFlat{
    "FlatIndexParam", {"metric_type", "quantize_type"},
    [](const FlatIndexParam& p) -> py::tuple {
      return py::make_tuple(p.metric_type, p.quantize_type);
    }};
const CtorSpec<HnswIndexParam> kHnsw{
    "HnswIndexParam",
    {"metric_type", "m", "ef_construction", "quantize_type", "use_contiguous_memory"},
    [](const HnswIndexParam& p) -> py::tuple {
      return py::make_tuple(p.metric_type, p.m, p.ef_construction, p.quantize_type,
                            flag(p.use_contiguous_memory));
    }};
const CtorSpec<IvfIndexParam> kIvf{
    "IVFIndexParam",
    {"metric_type", "n_list", "n_iters", "use_soar", "quantize_type"},
    [](const IvfIndexParam& p) -> py::tuple {
      return py::make_tuple(p.metric_type, p.n_list, p.n_iters, flag(p.use_soar),
                            p.quantize_type);
    }};
const CtorSpec<FtsIndexParam> kFtsIndex{
    "FtsIndexParam",
    {"tokenizer_name", "filters", "extra_params"},
    [](const FtsIndexParam& p) -> py::tuple {
      py::list filters;
      // The filters go back as a Python list, matching what the constructor is given. hashable
      // turns that list into a tuple when hashing.
      for (const auto& f : p.filters) filters.append(py::str(f));
      return py::make_tuple(p.tokenizer_name, filters, p.extra_params);
    }};
const CtorSpec<DiskAnnIndexParam> kDiskAnnIndex{
    "DiskAnnIndexParam",
    {"metric_type", "max_degree", "list_size", "pq_chunk_num", "quantize_type"},
    [](const DiskAnnIndexParam& p) -> py::tuple {
      return py::make_tuple(p.metric_type, p.max_degree, p.list_size, p.pq_chunk_num,
                            p.quantize_type);
    }};
const CtorSpec<VamanaIndexParam> kVamanaIndex{
    "VamanaIndexParam",
    {"metric_type", "max_degree", "search_list_size", "alpha", "saturate_graph",
     "use_contiguous_memory", "use_id_map", "quantize_type"},
    [](const VamanaIndexParam& p) -> py::tuple {
      return py::make_tuple(p.metric_type, p.max_degree, p.search_list_size, p.alpha,
                            flag(p.saturate_graph), flag(p.use_contiguous_memory),
                            flag(p.use_id_map), p.quantize_type);
    }};
const CtorSpec<HnswRabitqIndexParam> kHnswRabitqIndex{
    "HnswRabitqIndexParam",
    {"metric_type", "total_bits", "num_clusters", "m", "ef_construction", "sample_count"},
    [](const HnswRabitqIndexParam& p) -> py::tuple {
      return py::make_tuple(p.metric_type, p.total_bits, p.num_clusters, p.m, p.ef_construction,
                            p.sample_count);
    }};

// The prefetch settings travel as the extra_params they came from.
const CtorSpec<HnswQueryParam> kHnswQuery{
    "HnswQueryParam",
    {"ef", "radius", "is_linear", "is_using_refiner", "extra_params"},
    [](const HnswQueryParam& p) -> py::tuple {
      py::object extra = py::none();
      if (p.prefetch_offset != 0 || p.prefetch_lines != 0) {
        py::dict d;
        if (p.prefetch_offset != 0) d["prefetch_offset"] = p.prefetch_offset;
        if (p.prefetch_lines != 0) d["prefetch_lines"] = p.prefetch_lines;
        extra = d;
      }
      return py::make_tuple(p.ef, p.radius, flag(p.is_linear), flag(p.is_using_refiner), extra);
    }};
const CtorSpec<IvfQueryParam> kIvfQuery{
    "IVFQueryParam",
    {"nprobe", "is_using_refiner", "radius", "is_linear"},
    [](const IvfQueryParam& p) -> py::tuple {
      return py::make_tuple(p.nprobe, flag(p.is_using_refiner), p.radius, flag(p.is_linear));
    }};
const CtorSpec<FtsQueryParam> kFtsQuery{
    "FtsQueryParam", {"default_operator"},
    [](const FtsQueryParam& p) -> py::tuple { return py::make_tuple(p.default_operator); }};
const CtorSpec<DiskAnnQueryParam> kDiskAnnQuery{
    "DiskAnnQueryParam", {"list_size"},
    [](const DiskAnnQueryParam& p) -> py::tuple { return py::make_tuple(p.list_size); }};
const CtorSpec<VamanaQueryParam> kVamanaQuery{
    "VamanaQueryParam",
    {"ef_search", "radius", "is_linear", "is_using_refiner"},
    [](const VamanaQueryParam& p) -> py::tuple {
      return py::make_tuple(p.ef_search, p.radius, flag(p.is_linear), flag(p.is_using_refiner));
    }};
const CtorSpec<HnswRabitqQueryParam> kHnswRabitqQuery{
    "HnswRabitqQueryParam",
    {"ef", "radius", "is_linear", "is_using_refiner"},
    [](const HnswRabitqQueryParam& p) -> py::tuple {
      return py::make_tuple(p.ef, p.radius, flag(p.is_linear), flag(p.is_using_refiner));
    }};

// The three ignored CollectionOption settings are never kept, so they are
// always at their defaults here (and a pickle warns about nothing).
const CtorSpec<PyCollectionOption> kCollectionOption{
    "CollectionOption",
    {"read_only", "enable_mmap", "index_cache_size", "max_doc_id", "segment_num", "latency_mode"},
    [](const PyCollectionOption& o) -> py::tuple {
      return py::make_tuple(flag(o.option.read_only), flag(o.option.enable_mmap), 0, 0,
                            o.option.segment_num, flag(false));
    }};
template <typename T>
CtorSpec<T> concurrency_spec(const char* name) {
  // Shared spec for the options whose only constructor argument is concurrency. It is returned by
  // value, which is why register_ctor_value copies what its lambdas need.
  return {name, {"concurrency"},
          [](const T& o) -> py::tuple { return py::make_tuple(o.concurrency); }};
}
const CtorSpec<PyOptimizeOption> kOptimizeOption{
    "OptimizeOption",
    {"concurrency", "compact_docs", "sort_by_id", "prune_orphan_columns", "rebuild_ann_metadata",
     "checkpoint"},
    [](const PyOptimizeOption& o) -> py::tuple {
      return py::make_tuple(o.concurrency, flag(o.compact_docs), flag(o.sort_by_id),
                            flag(o.prune_orphan_columns), flag(o.rebuild_ann_metadata),
                            flag(o.checkpoint));
    }};
const CtorSpec<PyStatus> kStatus{
    "Status", {"code", "message"},
    [](const PyStatus& s) -> py::tuple { return py::make_tuple(s.code, s.message); }};
const CtorSpec<PyFts> kFts{"Fts",
                           {"query_string", "match_string"},
                           [](const PyFts& f) -> py::tuple {
                             // opt_str maps unset strings to None, so an Fts with only
                             // match_string set pickles and reprs with query_string=None.
                             return py::make_tuple(opt_str(f.fts.query_string),
                                                   opt_str(f.fts.match_string));
                           }};

// ------------------------------------------------------------ index metadata

// Keys of index metadata that hold built structures, not settings.
bool is_structure_key(const std::string& k) {
  // index_param_repr leaves these keys out of its dict fallback, so a repr never prints built
  // data.
  return k == "graph" || k == "coarse_centroids" || k == "postings" || k == "entry_ids" ||
         k == "entry_id" || k == "file";
}

// A column's index metadata shown as the parameter object that creates it
// ("HnswIndexParam(metric_type=MetricType.L2, m=16)"); metadata of no known
// class shows its settings as a dict.
std::string index_param_repr(const Json& meta) {
  if (meta.is_object()) {
    auto type = meta.find("type");
    // Only an integer type selects a parameter class; a missing or non-integer type falls through
    // to the settings dict.
    if (type != meta.end() && type->is_number_integer()) {
      for (const IndexClass& c : index_classes()) {
        // Linear scan over the registered classes; the first class whose type matches wins.
        if (type->get<int64_t>() != c.type) continue;
        py::tuple defaults = c.defaults();
        py::list values;
        for (size_t i = 0; i < c.params.size(); ++i) {
          auto it = meta.find(c.params[i]);
          // A parameter missing from the metadata takes the class default, so it drops out of the
          // repr. Metadata keys that are not constructor parameters, such as graph, are never read
          // on this path.
          if (it == meta.end()) {
            values.append(defaults[i]);
          } else {
            // Present values are converted to Python and then compared with the defaults by Python
            // ==, the same way as in an object's own repr.
            values.append(json_to_py(*it));
          }
        }
        return std::string(c.name) + "(" +
               join(non_default_parts(c.params, py::tuple(values), defaults)) + ")";
      }
    }
    // Reached for object metadata whose type matches no registered class; every non-structure key
    // is shown.
    py::dict settings;
    for (const auto& [k, v] : meta.items()) {
      if (!is_structure_key(k)) settings[py::str(k)] = json_to_py(v);
    }
    return short_repr(settings);
  }
  // Metadata that is not a JSON object, such as a bare number, is shown as its Python value.
  return short_repr(json_to_py(meta));
}

// ------------------------------------------------------------ Doc

const char* vector_kind(const StoredVector& v) {
  if (std::holds_alternative<DenseVec>(v)) return "float32";
  if (std::holds_alternative<DenseInt8>(v)) return "int8";
  if (std::holds_alternative<DenseFp16>(v)) return "float16";
  if (std::holds_alternative<DenseInt4>(v)) return "int4";
  // Any alternative other than the four dense kinds is reported as sparse.
  return "sparse";
}

size_t vector_len(const StoredVector& v) {
  if (const auto* d = std::get_if<DenseVec>(&v)) return d->size();
  if (const auto* q = std::get_if<DenseInt8>(&v)) return q->codes.size();
  if (const auto* h = std::get_if<DenseFp16>(&v)) return h->data.size();
  // The int4 length comes from dim rather than from the size of its nibbles buffer.
  if (const auto* q = std::get_if<DenseInt4>(&v)) return q->dim;
  // std::get throws std::bad_variant_access if the variant holds an alternative not handled above.
  return std::get<SparseVec>(v).size();
}

// "Doc(id='a1', score=0.5, fields={'title': 'Hello'}, vectors={'emb':
// float32[256], 'terms': sparse[12]})": the vectors by their stored kind and
// length, never their values; empty parts left out.
std::string doc_repr_line(const Doc& d) {
  // The id is always shown; the score appears only when present, so an unscored Doc has no score=
  // part.
  std::vector<std::string> parts{"id=" + repr_of(py::str(d.id))};
  if (d.score) parts.push_back("score=" + repr_of(py::float_(*d.score)));
  if (!d.fields.empty()) {
    py::dict fields;
    // Fields go through short_repr, so long strings and lists are cut and the line stays readable.
    for (const auto& [k, v] : d.fields) fields[py::str(std::string(k))] = json_to_py(v);
    parts.push_back("fields=" + short_repr(fields));
  }
  if (!d.vectors.empty()) {
    std::vector<std::string> vs;
    for (const auto& [k, v] : d.vectors) {
      // Each vector shows as name, kind and length, for example 'emb': float32[256].
      vs.push_back(repr_of(py::str(std::string(k))) + ": " + vector_kind(v) + "[" +
                   std::to_string(vector_len(v)) + "]");
    }
    parts.push_back("vectors={" + join(vs) + "}");
  }
  return "Doc(" + join(parts) + ")";
}

// Equality of stored content: a NaN equals a NaN in the same place (a
// document read back or unpickled is the same document), and -0.0 equals
// 0.0 as numbers do.
bool same_number(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

template <typename T>
bool same_numbers(const std::vector<T>& a, const std::vector<T>& b) {
  // Different lengths are unequal before any element is read; two empty vectors are equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same_number(a[i], b[i])) return false;
  }
  return true;
}

bool same_vector(const StoredVector& a, const StoredVector& b) {
  // Different alternatives are never equal, even when they hold the same numbers, such as float32
  // and float16 copies of one vector.
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<DenseVec>(&a)) return same_numbers(*x, std::get<DenseVec>(b));
  if (const auto* x = std::get_if<DenseInt8>(&a)) {
    const auto& y = std::get<DenseInt8>(b);
    // The int8 codes must match exactly, while the scale is compared as a number, so a NaN scale
    // matches a NaN scale.
    return x->codes == y.codes && same_number(x->scale, y.scale);
  }
  if (const auto* x = std::get_if<DenseInt4>(&a)) {
    const auto& y = std::get<DenseInt4>(b);
    return x->nibbles == y.nibbles && x->dim == y.dim && same_number(x->scale, y.scale);
  }
  if (const auto* x = std::get_if<SparseVec>(&a)) {
    const auto& y = std::get<SparseVec>(b);
    if (x->size() != y.size()) return false;
    // Walks both sparse vectors in step. This relies on equal vectors keeping their entries in the
    // same order; the size check keeps j from passing the end.
    for (auto i = x->begin(), j = y.begin(); i != x->end(); ++i, ++j) {
      if (i->first != j->first || !same_number(i->second, j->second)) return false;
    }
    return true;
  }
  // Only the float16 alternative reaches this line, and it is compared by the variant's own ==.
  return a == b;  // half-precision bit patterns
}

bool same_score(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Two absent scores are equal. Two present scores go through same_number, so NaN equals NaN.
  return !a || same_number(*a, *b);
}

bool same_doc(const Doc& a, const Doc& b) {
  // The cheap checks come first, so documents whose sizes differ never reach the per-entry walks.
  if (a.id != b.id || !same_score(a.score, b.score) || a.fields.size() != b.fields.size() ||
      a.vectors.size() != b.vectors.size()) {
    return false;
  }
  for (auto i = a.fields.begin(), j = b.fields.begin(); i != a.fields.end(); ++i, ++j) {
    // Fields are walked in step, key by key, and values are compared with Json's !=, so the same
    // keys in a different order count as different.
    if (!(i->first == j->first) || i->second != j->second) return false;
  }
  for (auto i = a.vectors.begin(), j = b.vectors.begin(); i != a.vectors.end(); ++i, ++j) {
    if (!(i->first == j->first) || !same_vector(i->second, j->second)) return false;
  }
  return true;
}

// What equal documents share for certain: the id, the score, the names of
// fields and the kind and length of every vector (values are compared as
// numbers, 1 == 1.0, so they stay out of the hash).
py::object doc_key(const Doc& d) {
  py::list fields, vectors;
  for (const auto& [k, v] : d.fields) fields.append(py::str(std::string(k)));
  for (const auto& [k, v] : d.vectors) {
    // The variant index stands for the vector kind, and the stored length is added, so equal
    // vectors always share both.
    vectors.append(py::make_tuple(py::str(std::string(k)), v.index(), vector_len(v)));
  }
  // NaN hashes by identity in Python; every NaN score is the same here.
  py::object score = py::none();
  if (d.score) {
    score = std::isnan(*d.score) ? py::object(py::str("nan")) : py::object(py::float_(*d.score));
  }
  return py::make_tuple(d.id, score, py::tuple(fields), py::tuple(vectors));
}

// Adds repr, equality and hashing to the already bound Doc, all working on the wrapped doc member.
void register_doc_value(py::module_& m) {
  auto cls = py::reinterpret_borrow<py::class_<PyDoc>>(m.attr("Doc"));
  cls.def(
      "__repr__", [](const PyDoc& p) { return doc_repr_line(p.doc); },
      sig("__repr__($self)").c_str());
  def_eq_hash<PyDoc>(
      cls, [](const PyDoc& a, const PyDoc& b) { return same_doc(a.doc, b.doc); },
      [](const PyDoc& a) { return doc_key(a.doc); });
}

// ------------------------------------------------------------ schemas

std::string field_schema_repr(const FieldSchema& s) {
  // The name is shown positionally and the data type through the DataType constants, falling back
  // to the number when no constant matches.
  std::vector<std::string> parts{repr_of(py::str(s.name)),
                                 code_repr("DataType", py::int_(static_cast<int>(s.data_type)))};
  // Only non-default parts are added: nullable appears only when true, and index_param only when
  // metadata is set.
  if (s.nullable) parts.push_back("nullable=True");
  if (s.index_param) parts.push_back("index_param=" + index_param_repr(*s.index_param));
  return "FieldSchema(" + join(parts) + ")";
}

std::string vector_schema_repr(const VectorSchema& s) {
  std::vector<std::string> parts{repr_of(py::str(s.name)),
                                 code_repr("DataType", py::int_(static_cast<int>(s.data_type)))};
  // A dimension of 0 is left out of the repr.
  if (s.dimension != 0) parts.push_back("dimension=" + std::to_string(s.dimension));
  // The settings only: a built graph is held apart and never shown.
  if (s.index_param) parts.push_back("index_param=" + index_param_repr(*s.index_param));
  return "VectorSchema(" + join(parts) + ")";
}

std::string collection_schema_repr(const CollectionSchema& s) {
  std::vector<std::string> parts{repr_of(py::str(s.name))};
  // Empty field or vector lists are left out, so a bare schema shows only its name.
  if (!s.fields.empty()) {
    std::vector<std::string> fs;
    for (const auto& f : s.fields) fs.push_back(field_schema_repr(f));
    parts.push_back("fields=[" + join(fs) + "]");
  }
  if (!s.vectors.empty()) {
    std::vector<std::string> vs;
    for (const auto& v : s.vectors) vs.push_back(vector_schema_repr(v));
    parts.push_back("vectors=[" + join(vs) + "]");
  }
  return "CollectionSchema(" + join(parts) + ")";
}

// Pickled schemas are their file form (schema.json's records), which keeps
// index metadata and built structures exactly.
template <typename T>
std::string schema_text(const T& s) {
  std::string out;
  JsonWriter w(out);
  // if constexpr picks the writer at compile time. Any T other than the field and vector schemas
  // is written as a CollectionSchema.
  if constexpr (std::is_same_v<T, FieldSchema>) {
    write_field_schema(w, s);
  } else if constexpr (std::is_same_v<T, VectorSchema>) {
    write_vector_schema(w, s);
  } else {
    write_collection_schema(w, s);
  }
  return out;
}

template <typename T>
T schema_from_text(py::handle h, const char* cls) {
  // The state item must be a string; its text is parsed by the reader that matches T.
  std::string text = arg_str(h, "_restore", "state");
  Result<T> r = read_whole<T>(text, [](JsonReader& rd) {
    if constexpr (std::is_same_v<T, FieldSchema>) {
      return read_field_schema(rd);
    } else if constexpr (std::is_same_v<T, VectorSchema>) {
      return read_vector_schema(rd);
    } else {
      return read_collection_schema(rd);
    }
  });
  // A read failure becomes a ValueError that names the class and carries the reader's message.
  if (!r.ok()) raise_py(PyExc_ValueError, std::string("invalid pickled state for ") + cls + ": " +
                                              r.error().message);
  return std::move(r).value();
}

template <typename W, typename Cls>
void def_state_reduce(Cls& cls, std::function<py::tuple(const W&)> state) {
  // The pickle is (_restore, (cls, state)), so unpickling calls tesk_native._restore(cls, state)
  // rather than a constructor.
  cls.def(
      "__reduce__",
      [state](py::object self) {
        // The import happens when the object is pickled, so the module must be importable under
        // the name tesk_native at that point.
        py::object restore = py::module_::import("tesk_native").attr("_restore");
        return py::make_tuple(restore,
                              py::make_tuple(self.attr("__class__"),
                                             state(py::cast<const W&>(self))));
      },
      sig_doc("__reduce__($self)", "Pickle support: the object's exact state.").c_str());
}

void register_schema_values(py::module_& m) {
  auto field = py::reinterpret_borrow<py::class_<PyFieldSchema>>(m.attr("FieldSchema"));
  field.def(
      "__repr__", [](const PyFieldSchema& p) { return field_schema_repr(p.schema); },
      sig("__repr__($self)").c_str());
  // Equality uses the full C++ ==, while the hash uses only name, data type and nullable, which
  // any two equal schemas share.
  def_eq_hash<PyFieldSchema>(
      field, [](const PyFieldSchema& a, const PyFieldSchema& b) { return a.schema == b.schema; },
      [](const PyFieldSchema& a) {
        return py::make_tuple(a.schema.name, static_cast<int>(a.schema.data_type),
                              a.schema.nullable);
      });
  def_state_reduce<PyFieldSchema>(field, [](const PyFieldSchema& p) {
    // The state is (version, schema JSON text); restore expects exactly one item after the
    // version.
    return py::make_tuple(kStateVersion, schema_text(p.schema));
  });
  def_copies<PyFieldSchema>(field, "FieldSchema");

  auto vector = py::reinterpret_borrow<py::class_<PyVectorSchema>>(m.attr("VectorSchema"));
  vector.def(
      "__repr__", [](const PyVectorSchema& p) { return vector_schema_repr(p.schema); },
      sig("__repr__($self)").c_str());
  def_eq_hash<PyVectorSchema>(
      vector,
      [](const PyVectorSchema& a, const PyVectorSchema& b) { return a.schema == b.schema; },
      [](const PyVectorSchema& a) {
        // The vector hash adds dimension to name and data type; index metadata takes part in
        // equality but not in the hash.
        return py::make_tuple(a.schema.name, static_cast<int>(a.schema.data_type),
                              a.schema.dimension);
      });
  def_state_reduce<PyVectorSchema>(vector, [](const PyVectorSchema& p) {
    return py::make_tuple(kStateVersion, schema_text(p.schema));
  });
  def_copies<PyVectorSchema>(vector, "VectorSchema");

  auto coll = py::reinterpret_borrow<py::class_<PyCollectionSchema>>(m.attr("CollectionSchema"));
  coll.def(
      "__repr__", [](const PyCollectionSchema& p) { return collection_schema_repr(p.schema); },
      sig("__repr__($self)").c_str());
  def_eq_hash<PyCollectionSchema>(
      coll,
      [](const PyCollectionSchema& a, const PyCollectionSchema& b) {
        return a.schema == b.schema;
      },
      [](const PyCollectionSchema& a) {
        // The names are listed with fields first, then vectors, in schema order, so equal schemas
        // produce the same tuple.
        py::list names;
        for (const auto& f : a.schema.fields) names.append(py::str(f.name));
        for (const auto& v : a.schema.vectors) names.append(py::str(v.name));
        return py::make_tuple(a.schema.name, py::tuple(names));
      });
  def_state_reduce<PyCollectionSchema>(coll, [](const PyCollectionSchema& p) {
    return py::make_tuple(kStateVersion, schema_text(p.schema));
  });
  def_copies<PyCollectionSchema>(coll, "CollectionSchema");
}

// ------------------------------------------------------------ Query

// A query parameter object as "hnsw(ef=64, radius=0.5)": its type and the
// settings that are set (false, 0 and empty values left out).
std::string query_param_repr(const Json& param) {
  // A param that is not a JSON object is shown as its Python value, with no type prefix.
  if (!param.is_object()) return short_repr(json_to_py(param));
  // "param" is used as the prefix when there is no string type key.
  std::string type = "param";
  std::vector<std::string> parts;
  for (const auto& [k, v] : param.items()) {
    // A type entry that is not a string is treated as an ordinary setting and can appear among the
    // parts.
    if (k == "type" && v.is_string()) {
      type = v.get<std::string>();
      continue;
    }
    // For {"type": "hnsw", "ef": 64, "is_linear": false, "radius": 0}, only ef is kept, giving
    // "hnsw(ef=64)".
    bool unset = v.is_null() || (v.is_boolean() && !v.get<bool>()) ||
                 (v.is_number() && v.get<double>() == 0.0) ||
                 (v.is_string() && v.get<std::string>().empty());
    if (!unset) parts.push_back(k + "=" + short_repr(json_to_py(v)));
  }
  return type + "(" + join(parts) + ")";
}

// self is used only for its class name, so a VectorQuery shows as VectorQuery(...) rather than
// Query(...).
std::string query_repr(py::handle self, const Query& q) {
  std::vector<std::string> parts{repr_of(py::str(q.field_name))};
  if (q.id) parts.push_back("id=" + repr_of(py::str(*q.id)));
  // Only the length of the dense vector is shown, never its values.
  if (q.vector) parts.push_back("vector=float64[" + std::to_string(q.vector->size()) + "]");
  if (q.sparse_vector) {
    parts.push_back("sparse_vector=sparse[" + std::to_string(q.sparse_vector->size()) + "]");
  }
  if (q.param) parts.push_back("param=" + query_param_repr(*q.param));
  if (q.fts) {
    // Wraps the Fts in PyFts so kFts's argument list can be reused. Comparing against a default
    // Fts leaves out the strings that are unset.
    PyFts f{*q.fts};
    parts.push_back("fts=Fts(" + join(non_default_parts(kFts.params, kFts.args(f), kFts.args({}))) +
                    ")");
  }
  if (q.filter) {
    py::dict d;
    for (const auto& [k, v] : *q.filter) d[py::str(k)] = json_to_py(v);
    parts.push_back("filter=" + short_repr(d));
  }
  if (q.filter_expr) parts.push_back("filter_expr=" + repr_of(py::str(*q.filter_expr)));
  // The class name is read from the Python object, so a Python subclass shows its own name.
  std::string name = py::str(self.attr("__class__").attr("__name__"));
  return name + "(" + join(parts) + ")";
}

bool same_fts(const std::optional<Fts>& a, const std::optional<Fts>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Two absent Fts are equal; two present ones must match on both optional strings.
  return !a || (a->query_string == b->query_string && a->match_string == b->match_string);
}

bool same_query(const Query& a, const Query& b) {
  auto same_dense = [](const auto& x, const auto& y) {
    // Dense vectors are compared with NaN-aware element equality and must be either both present
    // or both absent.
    return x.has_value() == y.has_value() && (!x || same_numbers(*x, *y));
  };
  auto same_sparse = [](const auto& x, const auto& y) {
    // Both sparse vectors are copied into SparseVec so that same_vector's comparison applies to
    // them.
    return x.has_value() == y.has_value() &&
           (!x || same_vector(SparseVec(x->begin(), x->end()), SparseVec(y->begin(), y->end())));
  };
  // param and filter are compared with plain ==, while vectors use the NaN-aware comparisons
  // above.
  return a.field_name == b.field_name && a.id == b.id && same_dense(a.vector, b.vector) &&
         same_sparse(a.sparse_vector, b.sparse_vector) && a.param == b.param &&
         same_fts(a.fts, b.fts) && a.filter == b.filter && a.filter_expr == b.filter_expr;
}

// The state is (version, field_name, id, vector, sparse, param, fts, filter, filter_expr), with 8
// items after the version, which query_from_state checks.
py::tuple query_state(const Query& q) {
  py::object vector = py::none(), sparse = py::none(), param = py::none(), fts = py::none(),
             filter = py::none();
  if (q.vector) {
    py::list v;
    for (double x : *q.vector) v.append(py::float_(x));
    vector = v;
  }
  if (q.sparse_vector) {
    py::dict d;
    // The sparse keys are stored as Python strings and the weights as floats.
    for (const auto& [k, x] : *q.sparse_vector) d[py::str(k)] = py::float_(x);
    sparse = d;
  }
  // param and filter travel as JSON text, which json_from_text parses back on restore.
  if (q.param) param = py::str(json_text(*q.param));
  if (q.fts) fts = py::make_tuple(opt_str(q.fts->query_string), opt_str(q.fts->match_string));
  if (q.filter) {
    Json obj = Json::object();
    for (const auto& [k, v] : *q.filter) obj[k] = v;
    filter = py::str(json_text(obj));
  }
  return py::make_tuple(kStateVersion, q.field_name, opt_str(q.id), vector, sparse, param, fts,
                        filter, opt_str(q.filter_expr));
}

Query query_from_state(py::handle state) {
  const char* f = "_restore";
  // Item positions follow query_state: t[1] is field_name and t[8] is filter_expr.
  py::tuple t = state_items(state, 8, "Query");
  Query q;
  q.field_name = arg_str(t[1], f, "field_name");
  q.id = arg_opt_str(t[2], f, "id");
  if (!t[3].is_none()) q.vector = arg_f64_vector(t[3], f, "vector");
  if (!t[4].is_none()) q.sparse_vector = arg_sparse(t[4], f, "sparse_vector");
  if (!t[5].is_none()) q.param = json_from_text(t[5], "param");
  if (!t[6].is_none()) {
    // A present fts item must be a 2-tuple of optional strings; anything else is an invalid state.
    if (!PyTuple_Check(t[6].ptr()) || py::len(t[6]) != 2) bad_state("Query");
    auto fts = py::reinterpret_borrow<py::tuple>(t[6]);
    q.fts = Fts{arg_opt_str(fts[0], f, "query_string"), arg_opt_str(fts[1], f, "match_string")};
  }
  if (!t[7].is_none()) {
    Json obj = json_from_text(t[7], "filter");
    // The filter text must parse to a JSON object, because its keys become the filter map.
    if (!obj.is_object()) bad_state("Query");
    std::map<std::string, Json> filter;
    for (auto& [k, v] : obj.items()) filter.emplace(k, v);
    q.filter = std::move(filter);
  }
  // filter_expr goes through validate_filter_expr rather than being stored as given.
  q.filter_expr = validate_filter_expr(arg_opt_str(t[8], f, "filter_expr"));
  return q;
}

void register_query_value(py::module_& m) {
  auto cls = py::reinterpret_borrow<py::class_<PyQuery>>(m.attr("Query"));
  cls.def(
      "__repr__",
      [](py::object self) { return query_repr(self, py::cast<const PyQuery&>(self).query); },
      sig("__repr__($self)").c_str());
  def_eq_hash<PyQuery>(
      cls, [](const PyQuery& a, const PyQuery& b) { return same_query(a.query, b.query); },
      [](const PyQuery& a) {
        const Query& q = a.query;
        // The hash is built from values that equal queries share: field name, id, filter_expr and
        // vector length, with -1 when there is no vector.
        return py::make_tuple(q.field_name, opt_str(q.id), opt_str(q.filter_expr),
                              q.vector ? py::int_(q.vector->size()) : py::int_(-1));
      });
  def_state_reduce<PyQuery>(cls, [](const PyQuery& p) { return query_state(p.query); });
  // A copy keeps the class: a VectorQuery stays one.
  cls.def(
      "__copy__",
      [](py::object self) -> py::object {
        const Query& q = py::cast<const PyQuery&>(self).query;
        // The subclass is checked first, so a copy of a VectorQuery is rebuilt as a VectorQuery
        // rather than a plain Query.
        if (py::isinstance<PyVectorQuery>(self)) {
          PyVectorQuery v;
          v.query = q;
          return py::cast(std::move(v));
        }
        return py::cast(PyQuery{q});
      },
      sig_doc("__copy__($self)", "A new query with the same content.").c_str());
  cls.def(
      "__deepcopy__", [](py::object self, py::handle) { return self.attr("__copy__")(); },
      py::arg("memo"),
      sig_doc("__deepcopy__($self, memo)", "A new query with the same content.").c_str());
}

// ------------------------------------------------------------ CollectionStats

py::tuple stats_values(const engine::CollectionStats& s) {
  py::list counters;
  // Each counter is read through its pointer to member, in registry order. That order defines the
  // counters tuple in both the hash and the pickle.
  for (const StatsCounter& c : collection_stats_counters()) counters.append(s.*(c.member));
  return py::make_tuple(s.collection_name, s.doc_count, flag(s.read_only), py::tuple(counters));
}

// "CollectionStats(collection_name='c', doc_count=12, read_only=False,
// wal_active_seq=3, ...)": the three that identify the collection, then
// the counters that are not 0.
std::string stats_repr(const engine::CollectionStats& s) {
  std::vector<std::string> parts{"collection_name=" + repr_of(py::str(s.collection_name)),
                                 "doc_count=" + std::to_string(s.doc_count),
                                 std::string("read_only=") + (s.read_only ? "True" : "False")};
  // Zero counters are left out. For example, wal_active_seq=3 is shown but a counter at 0 is not.
  for (const StatsCounter& c : collection_stats_counters()) {
    uint64_t v = s.*(c.member);
    if (v != 0) parts.push_back(std::string(c.name) + "=" + std::to_string(v));
  }
  return "CollectionStats(" + join(parts) + ")";
}

engine::CollectionStats stats_from_state(py::handle state) {
  const char* f = "_restore";
  py::tuple t = state_items(state, 4, "CollectionStats");
  engine::CollectionStats s;
  s.collection_name = arg_str(t[1], f, "collection_name");
  s.doc_count = arg_u64(t[2], f, "doc_count");
  s.read_only = arg_bool(t[3], f, "read_only");
  // The counter list in the state must have exactly as many items as the current registry, or the
  // state is rejected.
  std::vector<StatsCounter> counters = collection_stats_counters();
  if (!PyTuple_Check(t[4].ptr()) || py::len(t[4]) != counters.size()) bad_state("CollectionStats");
  auto values = py::reinterpret_borrow<py::tuple>(t[4]);
  for (size_t i = 0; i < counters.size(); ++i) {
    // Each value is written back through the same pointer to member, by position, so the state's
    // order must match the registry.
    s.*(counters[i].member) = arg_u64(values[i], f, counters[i].name);
  }
  return s;
}

void register_stats_value(py::module_& m) {
  auto cls = py::reinterpret_borrow<py::class_<PyCollectionStats>>(m.attr("CollectionStats"));
  cls.def(
      "__repr__", [](const PyCollectionStats& p) { return stats_repr(p.stats); },
      sig("__repr__($self)").c_str());
  def_eq_hash<PyCollectionStats>(
      cls,
      [](const PyCollectionStats& a, const PyCollectionStats& b) { return a.stats == b.stats; },
      [](const PyCollectionStats& a) { return stats_values(a.stats); });
  def_state_reduce<PyCollectionStats>(cls, [](const PyCollectionStats& p) {
    // The version is prepended to the four stats values, giving the 4 items after the version that
    // stats_from_state expects.
    py::list state;
    state.append(kStateVersion);
    for (py::handle v : stats_values(p.stats)) state.append(v);
    return py::tuple(state);
  });
  def_copies<PyCollectionStats>(cls, "CollectionStats");
}

// ------------------------------------------------------------ _restore

py::object restore(py::handle cls, py::handle state) {
  const char* f = "_restore";
  // Classes are matched by identity, so only these exact types restore; a Python subclass falls
  // through to the TypeError.
  if (cls.is(py::type::of<PyVectorQuery>())) {
    PyVectorQuery v;
    v.query = query_from_state(state);
    return py::cast(std::move(v));
  }
  if (cls.is(py::type::of<PyQuery>())) return py::cast(PyQuery{query_from_state(state)});
  if (cls.is(py::type::of<PyCollectionStats>())) {
    return py::cast(PyCollectionStats{stats_from_state(state)});
  }
  if (cls.is(py::type::of<PyFieldSchema>())) {
    py::tuple t = state_items(state, 1, "FieldSchema");
    FieldSchema s = schema_from_text<FieldSchema>(t[1], "FieldSchema");
    // A FieldSchema state holding a vector data type is rejected, and a VectorSchema state without
    // one is rejected below.
    if (is_vector_type(s.data_type)) bad_state("FieldSchema");
    return py::cast(PyFieldSchema{std::move(s)});
  }
  if (cls.is(py::type::of<PyVectorSchema>())) {
    py::tuple t = state_items(state, 1, "VectorSchema");
    VectorSchema s = schema_from_text<VectorSchema>(t[1], "VectorSchema");
    if (!is_vector_type(s.data_type)) bad_state("VectorSchema");
    return py::cast(PyVectorSchema{std::move(s)});
  }
  if (cls.is(py::type::of<PyCollectionSchema>())) {
    py::tuple t = state_items(state, 1, "CollectionSchema");
    CollectionSchema s = schema_from_text<CollectionSchema>(t[1], "CollectionSchema");
    // A collection state with duplicate column names is rejected.
    if (!s.validate_unique_names()) bad_state("CollectionSchema");
    return py::cast(PyCollectionSchema{std::move(s)});
  }
  // Raised for any cls not matched above.
  raise_type_error(f, "cls", "a tesk_native value class", cls);
}

}  // namespace

void register_value_protocols(py::module_& m) {
  // register_index_value both adds the protocols and fills the registry, so this order is the
  // order of metadata lookups.
  register_index_value(m, IndexType::Invert, kInvert);
  register_index_value(m, IndexType::Flat, kFlat);
  register_index_value(m, IndexType::Hnsw, kHnsw);
  register_index_value(m, IndexType::Ivf, kIvf);
  register_index_value(m, IndexType::Fts, kFtsIndex);
  register_index_value(m, IndexType::DiskAnn, kDiskAnnIndex);
  register_index_value(m, IndexType::Vamana, kVamanaIndex);
  register_index_value(m, IndexType::HnswRabitq, kHnswRabitqIndex);
  register_ctor_value(m, kHnswQuery);
  register_ctor_value(m, kIvfQuery);
  register_ctor_value(m, kFtsQuery);
  register_ctor_value(m, kDiskAnnQuery);
  register_ctor_value(m, kVamanaQuery);
  register_ctor_value(m, kHnswRabitqQuery);

  register_ctor_value(m, kCollectionOption);
  register_ctor_value(m, concurrency_spec<PyIndexOption>("IndexOption"));
  register_ctor_value(m, kOptimizeOption);
  register_ctor_value(m, concurrency_spec<PyAddColumnOption>("AddColumnOption"));
  register_ctor_value(m, concurrency_spec<PyAlterColumnOption>("AlterColumnOption"));
  // Status keeps its own repr, which shows the code and message always.
  register_ctor_value(m, kStatus, /*with_repr=*/false);
  register_ctor_value(m, kFts);

  register_doc_value(m);
  register_schema_values(m);
  register_query_value(m);
  register_stats_value(m);

  // _restore is the function named in every state-based pickle, so it must stay exported under
  // this name.
  m.def("_restore", &restore, py::arg("cls"), py::arg("state"),
        sig_doc("_restore(cls, state)",
                "Rebuilds a pickled Query, schema or CollectionStats from its state.")
            .c_str());
}

}  // namespace tesk::py_api
