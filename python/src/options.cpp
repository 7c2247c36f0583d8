/*
 * Registers the option classes that collection operations take, and the read-only statistics
 * class. Each class gets a single pybind11 factory __init__ that converts every argument through
 * the arg_* helpers, passing the class and argument names, into a plain struct. Fields are exposed
 * only as read-only properties, so no attribute can be assigned once an instance exists. The
 * statistics counters are listed once in kCountAttrs: register_collection_stats turns each row
 * into a property, and collection_stats_counters hands the same rows out as name and member
 * pointer. register_option_classes fixes the order in which the classes enter the module.
 */
#include "options.h"

#include <string>
#include <vector>

#include "args.h"

namespace tesk::py_api {

namespace {

using engine::CollectionStats;

// A read-only attribute whose getter carries the attribute's name, so that
// assigning to it reports "property 'name' of ... has no setter".
template <typename Class, typename Getter>
void readonly(Class& cls, const char* name, Getter&& getter, const char* doc) {
  // The getter is wrapped by hand so that py::name can be attached to it; the property then uses
  // that named function as its getter.
  cls.def_property_readonly(name, py::cpp_function(std::forward<Getter>(getter), py::name(name)),
                            doc);
}

void register_collection_option(py::module_& m) {
  using O = PyCollectionOption;
  // The class docstring starts with a text signature because the module turns off pybind11's
  // generated signatures.
  py::class_<O> cls(
      m, "CollectionOption",
      sig_doc("CollectionOption(read_only=False, enable_mmap=True, index_cache_size=0, "
              "max_doc_id=0, segment_num=0, latency_mode=False)",
              "Options for opening or creating a collection. Only read_only, enable_mmap and "
              "segment_num take effect; the others are accepted and ignored with a warning.")
          .c_str());
  // Every parameter is a plain py::object, so the arg_* helpers rather than pybind11's casters
  // decide what is accepted and what the error says.
  cls.def(py::init([](py::object read_only, py::object enable_mmap, py::object index_cache_size,
                      py::object max_doc_id, py::object segment_num, py::object latency_mode) {
            const char* fn = "CollectionOption";
            PyCollectionOption o;
            // All six arguments are converted before any warning is raised, so a badly typed
            // argument fails without emitting a warning first.
            o.option.read_only = arg_bool(read_only, fn, "read_only");
            o.option.enable_mmap = arg_bool(enable_mmap, fn, "enable_mmap");
            // cache_size and max_id are converted so that invalid values still raise, but they are
            // only compared with zero and never stored.
            uint64_t cache_size = arg_u64(index_cache_size, fn, "index_cache_size");
            uint64_t max_id = arg_u64(max_doc_id, fn, "max_doc_id");
            o.option.segment_num = arg_u32(segment_num, fn, "segment_num");
            bool latency = arg_bool(latency_mode, fn, "latency_mode");

            // Example: index_cache_size=64 and latency_mode=True give the names "index_cache_size,
            // latency_mode" and one warning that lists both.
            std::vector<const char*> ignored;
            if (cache_size != 0) ignored.push_back("index_cache_size");
            if (max_id != 0) ignored.push_back("max_doc_id");
            if (latency) ignored.push_back("latency_mode");
            // With the defaults nothing is collected, so no warning is raised.
            if (!ignored.empty()) {
              std::string names;
              for (const char* n : ignored) {
                if (!names.empty()) names += ", ";
                names += n;
              }
              // A warning turned into an error propagates: no object is made.
              py::module_::import("warnings")
                  .attr("warn")(
                      "CollectionOption: the following fields are accepted for API "
                      "compatibility but are not yet applied in tesk-native: " +
                      names + ". They will be ignored.");
            }
            // The struct is returned by value and becomes the new instance's C++ value.
            return o;
          }),
          py::arg("read_only") = false, py::arg("enable_mmap") = true,
          py::arg("index_cache_size") = 0, py::arg("max_doc_id") = 0, py::arg("segment_num") = 0,
          py::arg("latency_mode") = false,
          sig_doc("__init__(self, read_only=False, enable_mmap=True, index_cache_size=0, "
                  "max_doc_id=0, segment_num=0, latency_mode=False)")
              .c_str());
  // These getters read the engine option struct held inside the wrapper, the same fields the
  // constructor filled.
  readonly(
      cls, "read_only", [](const O& o) { return o.option.read_only; },
      "Open without write access.");
  readonly(
      cls, "enable_mmap", [](const O& o) { return o.option.enable_mmap; },
      "Whether memory mapping is allowed.");
  // Zero is a valid value here, not a "no option" marker: it selects the single docs.json layout.
  readonly(
      cls, "segment_num", [](const O& o) { return o.option.segment_num; },
      "Number of document snapshot files; 0 keeps a single docs.json.");
}

// IndexOption, AddColumnOption and AlterColumnOption: one `concurrency`.
template <typename T>
void register_concurrency_option(py::module_& m, const char* name, const char* doc) {
  // Example: "IndexOption" gives "IndexOption(concurrency=0)\n--\n\n" followed by the description.
  std::string class_doc = std::string(name) + "(concurrency=0)\n--\n\n" + doc;
  py::class_<T> cls(m, name, class_doc.c_str());
  // The name pointer is captured by value; every caller passes a string literal, which lives for
  // the whole program.
  cls.def(py::init([name](py::object concurrency) {
            // Brace-initialising T with one value sets its first member.
            return T{arg_u32(concurrency, name, "concurrency")};
          }),
          py::arg("concurrency") = 0, sig_doc("__init__(self, concurrency=0)").c_str());
  // The getter reads concurrency, so each T used here must have that member.
  readonly(
      cls, "concurrency", [](const T& o) { return o.concurrency; }, "Requested build concurrency.");
}

void register_optimize_option(py::module_& m) {
  using O = PyOptimizeOption;
  // Two of the six flags default to true: rebuild_ann_metadata and checkpoint.
  py::class_<O> cls(
      m, "OptimizeOption",
      sig_doc("OptimizeOption(concurrency=0, compact_docs=False, sort_by_id=False, "
              "prune_orphan_columns=False, rebuild_ann_metadata=True, checkpoint=True)",
              "What Collection.optimize does.")
          .c_str());
  // The same pattern as CollectionOption, except that every field is stored and nothing triggers a
  // warning.
  cls.def(py::init([](py::object concurrency, py::object compact_docs, py::object sort_by_id,
                      py::object prune_orphan_columns, py::object rebuild_ann_metadata,
                      py::object checkpoint) {
            const char* fn = "OptimizeOption";
            O o;
            o.concurrency = arg_u32(concurrency, fn, "concurrency");
            o.compact_docs = arg_bool(compact_docs, fn, "compact_docs");
            o.sort_by_id = arg_bool(sort_by_id, fn, "sort_by_id");
            o.prune_orphan_columns = arg_bool(prune_orphan_columns, fn, "prune_orphan_columns");
            o.rebuild_ann_metadata = arg_bool(rebuild_ann_metadata, fn, "rebuild_ann_metadata");
            o.checkpoint = arg_bool(checkpoint, fn, "checkpoint");
            return o;
          }),
          py::arg("concurrency") = 0, py::arg("compact_docs") = false,
          py::arg("sort_by_id") = false, py::arg("prune_orphan_columns") = false,
          py::arg("rebuild_ann_metadata") = true, py::arg("checkpoint") = true,
          sig_doc("__init__(self, concurrency=0, compact_docs=False, sort_by_id=False, "
                  "prune_orphan_columns=False, rebuild_ann_metadata=True, checkpoint=True)")
              .c_str());
  readonly(
      cls, "concurrency", [](const O& o) { return o.concurrency; }, "Requested build concurrency.");
  readonly(
      cls, "compact_docs", [](const O& o) { return o.compact_docs; },
      "Keep only the latest document of every id.");
  readonly(
      cls, "sort_by_id", [](const O& o) { return o.sort_by_id; }, "Sort the documents by id.");
  readonly(
      cls, "prune_orphan_columns", [](const O& o) { return o.prune_orphan_columns; },
      "Drop stored values of columns no longer in the schema.");
  readonly(
      cls, "rebuild_ann_metadata", [](const O& o) { return o.rebuild_ann_metadata; },
      "Rebuild the vector indexes.");
  readonly(
      cls, "checkpoint", [](const O& o) { return o.checkpoint; }, "Write a checkpoint at the end.");
}

// A pointer to a uint64_t member of the engine's statistics struct lets one loop define every
// counter property, so each row must name a uint64_t member.
struct CountAttr {
  const char* name;
  uint64_t CollectionStats::*member;
  const char* doc;
};

// The attributes after collection_name, doc_count and read_only, in their
// registration order.
const CountAttr kCountAttrs[] = {
    {"wal_active_seq", &CollectionStats::wal_active_seq, "Active write-ahead-log segment."},
    {"wal_checkpoint_seq", &CollectionStats::wal_checkpoint_seq,
     "Last segment folded into a checkpoint."},
    {"wal_ops_since_checkpoint", &CollectionStats::wal_ops_since_checkpoint,
     "Operations logged through this handle since the last checkpoint."},
    {"wal_bytes_since_checkpoint", &CollectionStats::wal_bytes_since_checkpoint,
     "Log bytes written through this handle since the last checkpoint."},
    {"indexed_field_count", &CollectionStats::indexed_field_count,
     "Vector columns carrying index metadata."},
    {"ivf_index_count", &CollectionStats::ivf_index_count, "IVF indexes."},
    {"hnsw_index_count", &CollectionStats::hnsw_index_count, "HNSW indexes."},
    {"ivf_centroid_count", &CollectionStats::ivf_centroid_count, "Centroids over IVF indexes."},
    {"ivf_posting_count", &CollectionStats::ivf_posting_count, "Posting entries over IVF indexes."},
    {"hnsw_graph_node_count", &CollectionStats::hnsw_graph_node_count,
     "Graph nodes over HNSW indexes."},
    {"hnsw_graph_edge_count", &CollectionStats::hnsw_graph_edge_count,
     "Graph edges over HNSW indexes."},
    {"query_count", &CollectionStats::query_count, "Queries run."},
    {"fts_query_count", &CollectionStats::fts_query_count, "Full-text queries."},
    {"ann_hnsw_query_count", &CollectionStats::ann_hnsw_query_count,
     "Vector queries answered through a graph."},
    {"ann_ivf_query_count", &CollectionStats::ann_ivf_query_count,
     "Vector queries answered through IVF lists."},
    {"ann_linear_query_count", &CollectionStats::ann_linear_query_count,
     "Vector queries answered by a linear scan."},
    {"ann_queries_with_filter_count", &CollectionStats::ann_queries_with_filter_count,
     "Queries with a filter."},
    {"ann_queries_with_radius_count", &CollectionStats::ann_queries_with_radius_count,
     "Queries with a radius."},
    {"ann_queries_with_refiner_count", &CollectionStats::ann_queries_with_refiner_count,
     "Queries asking for the refiner."},
    {"ann_prefetch_query_count", &CollectionStats::ann_prefetch_query_count,
     "Queries with prefetch settings."},
    {"ann_candidates_scanned_total", &CollectionStats::ann_candidates_scanned_total,
     "Candidates examined over all vector queries."},
    {"ann_candidates_scanned_max", &CollectionStats::ann_candidates_scanned_max,
     "Most candidates examined by one vector query."},
    {"ann_recent_window_size", &CollectionStats::ann_recent_window_size,
     "Vector queries in the recent window (at most 128)."},
    {"ann_recent_candidates_avg", &CollectionStats::ann_recent_candidates_avg,
     "Average candidates over the recent window."},
    {"ann_recent_candidates_max", &CollectionStats::ann_recent_candidates_max,
     "Most candidates in the recent window."},
    {"ann_hnsw_recent_candidates_avg", &CollectionStats::ann_hnsw_recent_candidates_avg,
     "Average candidates of recent graph queries."},
    {"ann_hnsw_recent_candidates_max", &CollectionStats::ann_hnsw_recent_candidates_max,
     "Most candidates of recent graph queries."},
    {"ann_ivf_recent_candidates_avg", &CollectionStats::ann_ivf_recent_candidates_avg,
     "Average candidates of recent IVF queries."},
    {"ann_ivf_recent_candidates_max", &CollectionStats::ann_ivf_recent_candidates_max,
     "Most candidates of recent IVF queries."},
    {"ann_linear_recent_candidates_avg", &CollectionStats::ann_linear_recent_candidates_avg,
     "Average candidates of recent linear scans."},
    {"ann_linear_recent_candidates_max", &CollectionStats::ann_linear_recent_candidates_max,
     "Most candidates of recent linear scans."},
    {"diskann_index_count", &CollectionStats::diskann_index_count,
     "DiskANN indexes (Vamana graphs included)."},
    {"ann_diskann_query_count", &CollectionStats::ann_diskann_query_count, "DiskANN queries."},
    {"ann_diskann_recent_candidates_avg", &CollectionStats::ann_diskann_recent_candidates_avg,
     "Average candidates of recent DiskANN queries."},
    {"ann_diskann_recent_candidates_max", &CollectionStats::ann_diskann_recent_candidates_max,
     "Most candidates of recent DiskANN queries."},
};

void register_collection_stats(py::module_& m) {
  using S = PyCollectionStats;
  py::class_<S> cls(
      m, "CollectionStats",
      sig_doc("CollectionStats()", "Python-facing snapshot of collection runtime statistics.")
          .c_str());
  // S{} value-initialises the wrapped statistics; nothing in this file fills them.
  cls.def(py::init([]() { return S{}; }), sig_doc("__init__(self)").c_str());
  // collection_name, doc_count and read_only are registered by hand before the table rows, because
  // they are not uint64_t counters.
  readonly(
      cls, "collection_name", [](const S& s) { return s.stats.collection_name; },
      "Collection name.");
  readonly(
      cls, "doc_count", [](const S& s) { return s.stats.doc_count; },
      "Stored documents (a duplicated id counts each time).");
  readonly(
      cls, "read_only", [](const S& s) { return s.stats.read_only; },
      "Whether the collection is read-only.");
  // Properties are added in table order, so the order of kCountAttrs is the attribute order of the
  // class.
  for (const CountAttr& a : kCountAttrs) {
    // The member pointer is copied into the lambda, so each property keeps its own pointer.
    // Example: the "query_count" row yields a getter returning s.stats.query_count.
    auto member = a.member;
    readonly(
        cls, a.name, [member](const S& s) { return s.stats.*member; }, a.doc);
  }
}

}  // namespace

// The call order here is the order in which the classes appear in the module.
void register_option_classes(py::module_& m) {
  register_collection_option(m);
  // IndexOption, AddColumnOption and AlterColumnOption share one template and differ only in
  // wrapper type, name and docstring.
  register_concurrency_option<PyIndexOption>(m, "IndexOption",
                                             "Options of create_index and set_index_option.");
  register_optimize_option(m);
  register_concurrency_option<PyAddColumnOption>(m, "AddColumnOption", "Options of add_column.");
  register_concurrency_option<PyAlterColumnOption>(m, "AlterColumnOption",
                                                   "Options of alter_column.");
  register_collection_stats(m);
}

// Built from the same table as the properties, so the counters returned match the class attributes
// in name and order; a new table row adds to both.
std::vector<StatsCounter> collection_stats_counters() {
  std::vector<StatsCounter> out;
  for (const CountAttr& a : kCountAttrs) out.push_back({a.name, a.member});
  return out;
}

}  // namespace tesk::py_api
