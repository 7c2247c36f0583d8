// Index creation, optimisation and the column operations built on the schema
// operations.
#include "tesk/engine/schema/index_ops.h"

#include <utility>

#include "tesk/engine/index/diskann_build.h"
#include "tesk/engine/index/ivf_structure.h"
#include "tesk/engine/index/quantize.h"
#include "tesk/progress.h"
#include "tesk/engine/schema/schema_ops.h"
#include "tesk/index_meta.h"

namespace tesk::engine {

namespace {

using index_meta::type_is;

FieldSchema* find_field(Collection& c, const std::string& name) {
  for (FieldSchema& f : c.schema.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

VectorSchema* find_vector(Collection& c, const std::string& name) {
  for (VectorSchema& v : c.schema.vectors) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

// Puts what a build produced beside the metadata into the collection; cannot
// fail. An opened DiskANN file of the column is forgotten: the build may have
// replaced it.
void install_built_index(Collection& c, const std::string& column, BuiltIndex built) {
  if (VectorSchema* v = find_vector(c, column)) {
    if (built.graph) v->graph = std::move(built.graph);
    if (built.ivf) v->ivf = std::move(built.ivf);
  }
  if (built.inverted) c.inverted_indexes.insert_or_assign(column, std::move(*built.inverted));
  if (built.fts) c.fts_indexes.insert_or_assign(column, std::move(*built.fts));
  c.diskann.forget(column);
}

// Runs the builder of a family that has one; None builds nothing.
Result<BuiltIndex> run_builder(IndexFamily family, const IndexBuildContext& ctx, Json& meta) {
  if (family == IndexFamily::None) return BuiltIndex{};
  TESK_RETURN_IF_ERROR(check_index_buildable(family));
  return index_builder_for(family)(ctx, meta);
}

// The checks of a vector build that need no documents: a builder exists and
// the metric is readable. Run before optimize touches anything.
Status precheck_ann_build(const Json& meta) {
  IndexFamily kind = ann_kind_from_meta(meta);
  if (kind == IndexFamily::None) return Status::OK();
  TESK_RETURN_IF_ERROR(check_index_buildable(kind));
  auto metric = kind == IndexFamily::DiskAnn ? read_diskann_metric(meta)
                                             : index_meta::read_metric_type(meta);
  if (!metric.ok()) return std::move(metric).error();
  return Status::OK();
}

}  // namespace

Result<BuiltIndex> populate_ann_metadata(const IndexBuildContext& ctx, Json& meta) {
  // Every vector family is queried under its metric: one no query could
  // read is refused before building (a family whose builder does not read
  // it would otherwise build an index every query then fails on).
  TESK_RETURN_IF_ERROR(precheck_ann_build(meta));
  return run_builder(ann_kind_from_meta(meta), ctx, meta);
}

Result<BuiltIndex> build_index_for_type(const IndexBuildContext& ctx, Json& meta) {
  IndexFamily family = index_family_from_meta(meta);
  if (family == IndexFamily::FullText) {
    const std::string* name = index_meta::as_string(index_meta::find(meta, "tokenizer_name"));
    meta["tokenizer"] = name ? *name : std::string("standard");
  }
  if (is_ann_family(family)) return populate_ann_metadata(ctx, meta);
  return run_builder(family, ctx, meta);
}

void apply_quantization(Collection& c, const std::string& column, const Json& meta) {
  auto q = index_meta::as_u64(index_meta::find(meta, "quantize_type"));
  if (!q) return;
  switch (*q) {
    case 1: quantize_field_fp16(c.docs, column); break;
    case 2: quantize_field_int8(c.docs, column); break;
    case 3: quantize_field_int4(c.docs, column); break;
    default: break;
  }
}

Status create_index(Collection& c, const std::string& column, Json meta, uint32_t concurrency,
                    const std::string& collection_dir) {
  if (!meta.is_object()) meta = Json::object();
  IndexBuildContext ctx{c.docs, column, collection_dir};
  auto built = build_index_for_type(ctx, meta);
  if (!built.ok()) return std::move(built).error();

  // The column is looked up after the build so a build error wins, but before
  // anything is installed or quantized: a failed call changes nothing.
  FieldSchema* field = find_field(c, column);
  VectorSchema* vector = field ? nullptr : find_vector(c, column);
  if (!field && !vector) {
    return Error::invalid_argument("column not found for build_index: " + column);
  }

  IndexFamily family = index_family_from_meta(meta);
  // Built structures are held beside the metadata; the new metadata
  // replaces the old as a whole, structures included (the install sets new
  // ones).
  if (vector) {
    vector->graph = nullptr;
    vector->ivf = nullptr;
  }
  install_built_index(c, column, std::move(*built));
  if (family != IndexFamily::Inverted) {
    // The column's metadata no longer declares an equality index; keeping its
    // map would answer queries from an index a reload would not rebuild.
    c.inverted_indexes.erase(column);
  }
  // Quantization rewrites vectors, so only a vector column's own values are
  // touched (a field name can never name stored vectors of a column).
  if (vector) apply_quantization(c, column, meta);

  meta["built"] = true;
  meta["concurrency"] = concurrency;
  if (field) {
    field->index_param = std::move(meta);
  } else {
    vector->index_param = std::move(meta);
    // Lists the caller gave in the metadata of another family are kept as
    // typed state too.
    absorb_ivf_lists(*vector);
  }
  return Status::OK();
}

Result<std::vector<std::string>> rebuild_all_ann_metadata(Collection& c,
                                                          const std::string& collection_dir) {
  struct Fresh {
    size_t pos;
    Json meta;
    BuiltIndex built;
  };
  std::vector<Fresh> fresh;
  std::vector<std::string> diskann_columns;
  for (size_t i = 0; i < c.schema.vectors.size(); ++i) {
    const VectorSchema& col = c.schema.vectors[i];
    if (!col.index_param || !col.index_param->is_object()) continue;
    Json meta = *col.index_param;
    IndexBuildContext ctx{c.docs, col.name, collection_dir};
    ProgressStep step(i, i + 1, c.schema.vectors.size(), col.name);
    auto built = populate_ann_metadata(ctx, meta);
    if (!built.ok()) return std::move(built).error();
    if (is_diskann_index(meta)) diskann_columns.push_back(col.name);
    fresh.push_back(Fresh{i, std::move(meta), std::move(*built)});
  }
  // Every column succeeded: only now is anything replaced.
  for (Fresh& f : fresh) {
    VectorSchema& col = c.schema.vectors[f.pos];
    if (ann_kind_from_meta(f.meta) != IndexFamily::None) col.graph = nullptr;
    col.index_param = std::move(f.meta);
    install_built_index(c, col.name, std::move(f.built));
  }
  return diskann_columns;
}

Result<std::vector<std::string>> optimize(Collection& c, const OptimizeFlags& flags,
                                          const std::string& collection_dir) {
  if (flags.rebuild_ann_metadata) {
    // A rebuild that is bound to fail must not leave the documents compacted
    // or pruned behind an error.
    for (const VectorSchema& col : c.schema.vectors) {
      if (col.index_param && col.index_param->is_object()) {
        TESK_RETURN_IF_ERROR(precheck_ann_build(*col.index_param));
      }
    }
  }
  // Between the steps a stop request is honoured: the caller puts back what
  // the earlier steps changed.
  if (flags.compact_docs) compact_keep_latest_by_id(c);
  if (cancel_requested()) return cancelled_error();
  if (flags.sort_by_id) sort_docs_by_id(c);
  if (cancel_requested()) return cancelled_error();
  if (flags.prune_orphan_columns) prune_orphan_columns(c);
  if (cancel_requested()) return cancelled_error();
  if (flags.rebuild_ann_metadata) return rebuild_all_ann_metadata(c, collection_dir);
  return std::vector<std::string>{};
}

Result<std::optional<StoredVector>> backfill_vector_from_literal(const std::optional<Json>& value) {
  if (!value) return std::optional<StoredVector>{};
  if (value->is_array()) {
    DenseVec dense;
    dense.reserve(value->size());
    for (const Json& e : *value) {
      if (!e.is_number()) {
        return Error::invalid_argument("add_column vector expression must hold only numbers");
      }
      dense.push_back(static_cast<float>(e.get<double>()));
    }
    return std::optional<StoredVector>(std::move(dense));
  }
  if (value->is_object()) {
    SparseVec sparse;
    for (const auto& [key, weight] : value->items()) {
      if (!weight.is_number()) {
        return Error::invalid_argument("add_column vector expression must hold only numbers");
      }
      sparse.emplace(key, weight.get<double>());
    }
    return std::optional<StoredVector>(std::move(sparse));
  }
  return std::optional<StoredVector>(DenseVec{});
}

Status add_field_column_with_backfill(Collection& c, FieldSchema field,
                                      const std::optional<Json>& value) {
  std::string name = field.name;
  bool inverted = field.index_param && declares_family(*field.index_param, IndexFamily::Inverted) &&
                  index_meta::is_built(*field.index_param);
  bool range =
      inverted && index_meta::read_bool(*field.index_param, {"enable_range_optimization"}, false);
  TESK_RETURN_IF_ERROR(add_field_column(c, std::move(field)));
  if (value) backfill_field_column(c, name, *value);
  // The backfill is the long part; a stop request made during it is
  // honoured here (the caller puts the collection back).
  if (cancel_requested()) return cancelled_error();
  // A column declared with a built equality index gets its map now, as a
  // reload would build it.
  if (inverted) c.build_inverted_index(name, range);
  return Status::OK();
}

Status add_vector_column_with_backfill(Collection& c, VectorSchema vector,
                                       const std::optional<Json>& value) {
  auto stored = backfill_vector_from_literal(value);
  if (!stored.ok()) return std::move(stored).error();
  std::string name = vector.name;
  TESK_RETURN_IF_ERROR(add_vector_column(c, std::move(vector)));
  if (!*stored) return Status::OK();

  // Check the vector as an insert of the first receiving document would:
  // a dense column's dimension, then finite values. On refusal the column
  // just appended is taken back, so the call changes nothing.
  const Doc* receiver = nullptr;
  c.docs.for_each([&](const Doc& d) {
    if (!receiver && !d.has_vector(name)) receiver = &d;
  });
  Status checked = Status::OK();
  if (receiver) {
    Doc probe;
    probe.id = receiver->id;
    probe.vectors.emplace(name, **stored);
    checked = c.validate_doc_vectors({probe});
  }
  if (checked.ok()) checked = backfill_vector_column(c, name, **stored);
  if (checked.ok() && cancel_requested()) checked = cancelled_error();
  if (!checked.ok()) {
    c.schema.vectors.pop_back();
    return checked;
  }
  return Status::OK();
}

Status validate_rename_target(const Collection& c, const std::string& old_name,
                              const std::optional<std::string>& new_name) {
  if (!new_name || new_name->empty() || *new_name == old_name) return Status::OK();
  return ensure_rename_target_absent(c, *new_name);
}

Status alter_column(Collection& c, const std::string& old_name, std::optional<std::string> new_name,
                    const ColumnChanges& changes) {
  if (new_name && new_name->empty()) new_name.reset();
  TESK_RETURN_IF_ERROR(validate_rename_target(c, old_name, new_name));
  bool rename = new_name && *new_name != old_name;
  // Every check that can fail runs before the first change: the alter
  // validates all documents first, and the rename target was checked above,
  // so the rename that follows a successful alter cannot fail.
  if (find_field(c, old_name)) {
    if (changes.dimension) {
      return Error::invalid_argument("scalar alter_column does not support dimension update");
    }
    TESK_RETURN_IF_ERROR(alter_field_column(c, old_name, changes.data_type, changes.nullable));
    if (rename) return rename_field_column(c, old_name, *new_name);
    return Status::OK();
  }
  TESK_RETURN_IF_ERROR(alter_vector_column(c, old_name, changes.data_type, changes.dimension));
  if (rename) return rename_vector_column(c, old_name, *new_name);
  return Status::OK();
}

}  // namespace tesk::engine
