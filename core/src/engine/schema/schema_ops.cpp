// Schema evolution and document maintenance of the engine collection.
#include "tesk/engine/schema/schema_ops.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace tesk::engine {

namespace {

// The column of that name in `fields` or `vectors` (const or not), or nullptr.
template <typename Columns>
auto* find_column(Columns& columns, const std::string& name) {
  for (auto& col : columns) {
    if (col.name == name) return &col;
  }
  return static_cast<decltype(&columns.front())>(nullptr);
}

bool column_exists(const Collection& c, const std::string& name) {
  return find_column(c.schema.fields, name) || find_column(c.schema.vectors, name);
}

// Calls f(doc) for every live document, allowing in-place edits of fields
// that keep the id (the id index stays valid). Vectors change through the
// store (DocStore::set_vector and friends).
template <typename F>
void for_each_mutable(DocStore& docs, F&& f) {
  for (uint32_t s = 0; s < docs.slot_count(); ++s) {
    if (docs.is_live(s)) f(docs.mutable_at(s));
  }
}

// Whether a stored value may stay under a field whose type becomes `t`.
bool value_fits_type(const Json& v, DataType t) {
  if (v.is_null()) return true;
  switch (t) {
    case DataType::String: return v.is_string();
    case DataType::Bool: return v.is_boolean();
    case DataType::Int32:
    case DataType::Int64:
    case DataType::Uint32:
    case DataType::Uint64: return v.is_number_integer();  // signed or unsigned, never float
    case DataType::Float:
    case DataType::Double: return v.is_number();
    default: return true;  // binary, undefined and array types are not checked
  }
}

// Forgets every scalar index filed under `name`.
void drop_scalar_indexes(Collection& c, const std::string& name) {
  c.inverted_indexes.erase(name);
  c.fts_indexes.erase(name);
}

// Rebuilds the full-text index filed under `name`, if there is one, from the
// current documents with its own tokenizer.
void rebuild_fts_entry(Collection& c, const std::string& name) {
  auto it = c.fts_indexes.find(name);
  if (it == c.fts_indexes.end()) return;
  it->second = FtsIndex::build(c.docs.live_docs(), name, it->second.tokenizer());
}

// Rebuilds the inverted index filed under `name`, if there is one, from the
// current documents.
void rebuild_inverted_entry(Collection& c, const std::string& name) {
  auto it = c.inverted_indexes.find(name);
  if (it == c.inverted_indexes.end()) return;
  it->second = InvertedIndex::build(c.docs, name, it->second.range_enabled);
}

// Moves the scalar index entry of `old_name` to `new_name`, dropping any stale
// entry already filed under `new_name`. Returns the moved index, or nullptr.
InvertedIndex* move_inverted_entry(Collection& c, const std::string& old_name,
                                   const std::string& new_name) {
  // The full-text index of the column moves with it (its postings name
  // documents, not the column).
  auto text = c.fts_indexes.extract(old_name);
  c.fts_indexes.erase(new_name);
  if (!text.empty()) {
    text.key() = new_name;
    c.fts_indexes.insert(std::move(text));
  }
  auto node = c.inverted_indexes.extract(old_name);
  c.inverted_indexes.erase(new_name);
  if (node.empty()) return nullptr;
  node.key() = new_name;
  return &c.inverted_indexes.insert(std::move(node)).position->second;
}

}  // namespace

Status ensure_column_absent(const Collection& c, const std::string& name) {
  if (column_exists(c, name)) return Error::invalid_argument("column already exists: " + name);
  return Status::OK();
}

Status ensure_rename_target_absent(const Collection& c, const std::string& name) {
  if (column_exists(c, name)) {
    return Error::invalid_argument("rename target already exists: " + name);
  }
  return Status::OK();
}

Status add_field_column(Collection& c, FieldSchema field) {
  if (is_vector_type(field.data_type)) {
    return Error::invalid_argument("field column data_type must be scalar");
  }
  TESK_RETURN_IF_ERROR(ensure_column_absent(c, field.name));
  c.schema.fields.push_back(std::move(field));
  return Status::OK();
}

Status add_vector_column(Collection& c, VectorSchema vector) {
  if (!is_vector_type(vector.data_type)) {
    return Error::invalid_argument("vector column data_type must be vector");
  }
  if (is_dense_vector_type(vector.data_type) && vector.dimension == 0) {
    return Error::invalid_argument("dense vector column dimension must be > 0");
  }
  TESK_RETURN_IF_ERROR(ensure_column_absent(c, vector.name));
  c.schema.vectors.push_back(std::move(vector));
  c.docs.set_vector_columns(c.schema);
  return Status::OK();
}

void backfill_field_column(Collection& c, const std::string& name, const Json& value) {
  // A document that lacked the field was filed under no value of this
  // column's index, so filing the new value is all the maintenance needed.
  auto idx = c.inverted_indexes.find(name);
  InvertedIndex* index = idx == c.inverted_indexes.end() ? nullptr : &idx->second;
  for_each_mutable(c.docs, [&](Doc& d) {
    if (d.has_field(name)) return;
    d.fields.emplace(name, value);
    if (index) index->insert_doc(value, d.id);
  });
  rebuild_fts_entry(c, name);
}

Status check_backfill_vector(const Collection& c, const std::string& name,
                             const StoredVector& vector) {
  if (vector_values_finite(vector)) return Status::OK();
  const Doc* receiver = nullptr;
  c.docs.for_each_slot([&](uint32_t slot, const Doc& d) {
    if (!receiver && !c.docs.has_vector(slot, name)) receiver = &d;
  });
  if (!receiver) return Status::OK();
  return Error::invalid_argument("non-finite vector value for doc '" + receiver->id + "' field '" +
                                 name + "'");
}

Status backfill_vector_column(Collection& c, const std::string& name, const StoredVector& vector) {
  TESK_RETURN_IF_ERROR(check_backfill_vector(c, name, vector));
  for (uint32_t s = 0; s < c.docs.slot_count(); ++s) {
    if (c.docs.is_live(s) && !c.docs.has_vector(s, name)) c.docs.set_vector(s, name, vector);
  }
  return Status::OK();
}

Status alter_field_column(Collection& c, const std::string& name, std::optional<DataType> new_type,
                          std::optional<bool> new_nullable) {
  FieldSchema* field = find_column(c.schema.fields, name);
  if (!field) return Error::not_found("field column not found: " + name);
  if (new_type) {
    if (is_vector_type(*new_type)) {
      return Error::invalid_argument("cannot change scalar field to vector type");
    }
    // Every stored value is checked before anything changes.
    bool fits = true;
    c.docs.for_each([&](const Doc& d) {
      if (!fits) return;
      const Json* v = d.field(name);
      if (v && !value_fits_type(*v, *new_type)) fits = false;
    });
    if (!fits) {
      return Error::invalid_argument("existing doc value incompatible with new type for field: " +
                                     name);
    }
    field->data_type = *new_type;
  }
  if (new_nullable) field->nullable = *new_nullable;
  return Status::OK();
}

Status alter_vector_column(Collection& c, const std::string& name, std::optional<DataType> new_type,
                           std::optional<uint32_t> new_dimension) {
  VectorSchema* col = find_column(c.schema.vectors, name);
  if (!col) return Error::not_found("vector column not found: " + name);
  if (new_type && !is_vector_type(*new_type)) {
    return Error::invalid_argument("cannot change vector column to scalar type");
  }
  // Both changes are validated before either is applied, so a failed
  // dimension check leaves the type as it was too.
  DataType type = new_type.value_or(col->data_type);
  if (new_dimension) {
    uint32_t d = *new_dimension;
    bool sparse = is_sparse_vector_type(type);
    if (d == 0 && !sparse) {
      return Error::invalid_argument("dense vector column dimension must be > 0");
    }
    if (d > 0 && !sparse) {
      std::optional<Error> err;
      c.docs.for_each_slot([&](uint32_t slot, const Doc&) {
        if (err) return;
        VectorView v = c.docs.vector_view(slot, name);
        if (v.kind == VectorView::Kind::Dense && v.dense.size() != d) {
          err =
              Error::invalid_argument("existing doc vector dimension mismatch for column: " + name);
        } else if (v.is_sparse()) {
          err = Error::invalid_argument("existing doc vector incompatible for column: " + name);
        }
        // Quantized variants keep their own length and are not checked.
      });
      if (err) return std::move(*err);
    }
  }
  col->data_type = type;
  if (new_dimension) col->dimension = *new_dimension;
  c.docs.set_vector_columns(c.schema);
  return Status::OK();
}

Status rename_field_column(Collection& c, const std::string& old_name,
                           const std::string& new_name) {
  TESK_RETURN_IF_ERROR(ensure_rename_target_absent(c, new_name));
  FieldSchema* field = find_column(c.schema.fields, old_name);
  if (!field) return Error::not_found("field column not found: " + old_name);
  field->name = new_name;

  // Documents that held a value under the new name but none under the old one
  // keep it; the moved index must learn about them.
  std::vector<const Doc*> kept_under_new;
  for_each_mutable(c.docs, [&](Doc& d) {
    auto it = d.fields.find(old_name);
    if (it == d.fields.end()) {
      if (d.has_field(new_name)) kept_under_new.push_back(&d);
      return;
    }
    Json value = std::move(it->second);
    d.fields.erase(it);
    d.fields.insert_or_assign(new_name, std::move(value));
  });
  if (InvertedIndex* index = move_inverted_entry(c, old_name, new_name)) {
    for (const Doc* d : kept_under_new) index->insert_doc(*d->field(new_name), d->id);
  }
  return Status::OK();
}

Status rename_vector_column(Collection& c, const std::string& old_name,
                            const std::string& new_name) {
  TESK_RETURN_IF_ERROR(ensure_rename_target_absent(c, new_name));
  VectorSchema* col = find_column(c.schema.vectors, old_name);
  if (!col) return Error::not_found("vector column not found: " + old_name);
  col->name = new_name;
  c.docs.rename_vector(old_name, new_name);
  c.docs.set_vector_columns(c.schema);
  // A scalar index built under a vector column's name indexes the fields of
  // that name, which a vector rename does not move: rebuild it for the new
  // name so that it matches what the documents hold.
  if (move_inverted_entry(c, old_name, new_name)) rebuild_inverted_entry(c, new_name);
  return Status::OK();
}

Status drop_column(Collection& c, const std::string& name) {
  auto& fields = c.schema.fields;
  auto& vectors = c.schema.vectors;
  size_t before = fields.size() + vectors.size();
  std::erase_if(fields, [&](const FieldSchema& f) { return f.name == name; });
  std::erase_if(vectors, [&](const VectorSchema& v) { return v.name == name; });
  if (fields.size() + vectors.size() == before) {
    return Error::not_found("column not found for drop_column: " + name);
  }
  c.docs.drop_vector(name);
  for_each_mutable(c.docs, [&](Doc& d) { d.fields.erase(name); });
  drop_scalar_indexes(c, name);
  return Status::OK();
}

Status drop_index(Collection& c, const std::string& name) {
  if (VectorSchema* v = find_column(c.schema.vectors, name)) {
    v->index_param.reset();
    v->graph = nullptr;
    v->ivf = nullptr;
  } else if (FieldSchema* f = find_column(c.schema.fields, name)) {
    f->index_param.reset();
  } else {
    return Error::not_found("column not found for drop_index: " + name);
  }
  drop_scalar_indexes(c, name);
  return Status::OK();
}

uint64_t compact_keep_latest_by_id(Collection& c) {
  if (c.option.read_only || c.docs.empty()) return 0;
  // The id index chains the slots of one id in ascending order, so a slot is
  // the latest of its id exactly when nothing follows it in its chain.
  std::vector<uint32_t> kept;
  kept.reserve(c.docs.size());
  c.docs.for_each_slot([&](uint32_t slot, const Doc&) {
    if (c.docs.next_slot_same_id(slot) == DocStore::kNone) kept.push_back(slot);
  });
  uint64_t removed = c.docs.size() - kept.size();
  c.docs.retain_in_order(kept);
  c.sync_inverted_slots();
  if (removed > 0) {
    // The dropped versions may have filed values the kept ones do not hold;
    // removing them one by one could also unfile a value a kept duplicate
    // still holds, so rebuild from the documents instead.
    for (auto& [name, index] : c.inverted_indexes) {
      index = InvertedIndex::build(c.docs, name, index.range_enabled);
    }
    for (auto& [name, index] : c.fts_indexes) rebuild_fts_entry(c, name);
  }
  return removed;
}

void sort_docs_by_id(Collection& c) {
  if (c.option.read_only || c.docs.size() < 2) return;
  std::vector<uint32_t> order;
  order.reserve(c.docs.size());
  c.docs.for_each_slot([&](uint32_t slot, const Doc&) { order.push_back(slot); });
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values: a plain byte-wise order with proper prefixes first.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return c.docs.at(a).id < c.docs.at(b).id; });
  c.docs.retain_in_order(order);
  // The inverted indexes' files hold ids, not positions; their slot lists
  // follow the new order.
  c.sync_inverted_slots();
}

uint64_t prune_orphan_columns(Collection& c) {
  if (c.option.read_only || c.docs.empty()) return 0;
  std::unordered_set<std::string_view> field_names;
  std::unordered_set<std::string_view> vector_names;
  for (const FieldSchema& f : c.schema.fields) field_names.insert(f.name);
  for (const VectorSchema& v : c.schema.vectors) vector_names.insert(v.name);

  // Rows of a stored column that is no schema column (the schema changed
  // behind the store's back) go back to the documents first, to be pruned
  // and counted with the rest.
  c.docs.set_vector_columns(c.schema);
  uint64_t removed = 0;
  for_each_mutable(c.docs, [&](Doc& d) {
    removed += erase_if(d.fields, [&](const auto& kv) { return !field_names.count(kv.first); });
    removed += erase_if(d.vectors, [&](const auto& kv) { return !vector_names.count(kv.first); });
  });
  if (removed > 0) {
    // Only an index filed under a name that is no scalar column can have
    // lost values.
    for (auto& [name, index] : c.inverted_indexes) {
      if (!field_names.count(name)) rebuild_inverted_entry(c, name);
    }
    for (auto& [name, index] : c.fts_indexes) {
      if (!field_names.count(name)) rebuild_fts_entry(c, name);
    }
  }
  return removed;
}

}  // namespace tesk::engine
