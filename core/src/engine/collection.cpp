// Document operations of the engine collection.
#include <cmath>

#include "tesk/engine/collection.h"
#include "tesk/index_meta.h"

namespace tesk::engine {

Collection::Collection(CollectionSchema s)
    : schema(std::move(s)), telemetry(std::make_shared<QueryTelemetry>()) {}

void Collection::insert(std::vector<Doc> batch) {
  if (option.read_only) return;
  for (const Doc& d : batch) index_insert_doc(d);
  for (Doc& d : batch) docs.append(std::move(d));
}

void Collection::upsert(std::vector<Doc> batch) {
  if (option.read_only) return;
  for (Doc& d : batch) {
    uint32_t slot = docs.first_slot(d.id);
    if (slot != DocStore::kNone) {
      index_remove_doc(docs.at(slot));
      docs.replace(slot, std::move(d));
      index_insert_doc(docs.at(slot));
    } else {
      slot = docs.append(std::move(d));
      index_insert_doc(docs.at(slot));
    }
  }
}

void Collection::update(std::vector<Doc> batch) {
  if (option.read_only) return;
  for (Doc& u : batch) {
    uint32_t slot = docs.first_slot(u.id);
    if (slot == DocStore::kNone) continue;
    index_remove_doc(docs.at(slot));
    Doc& target = docs.mutable_at(slot);
    if (u.score) target.score = u.score;
    for (auto& [name, value] : u.fields) target.fields.insert_or_assign(name, std::move(value));
    for (auto& [name, vec] : u.vectors) target.vectors.insert_or_assign(name, std::move(vec));
    index_insert_doc(target);
  }
}

void Collection::remove(const std::vector<std::string>& ids) {
  if (option.read_only) return;
  docs.remove_ids(ids, [this](const Doc& d) { index_remove_doc(d); });
}

std::optional<Doc> Collection::get(std::string_view id) const {
  const Doc* d = docs.first(id);
  if (!d) return std::nullopt;
  return *d;
}

bool vector_values_finite(const StoredVector& v) {
  switch (v.index()) {
    case 0:
      for (float f : std::get<DenseVec>(v)) {
        if (!std::isfinite(f)) return false;
      }
      return true;
    case 1: return std::isfinite(std::get<DenseInt8>(v).scale);
    case 3: return std::isfinite(std::get<DenseInt4>(v).scale);
    case 4:
      for (const auto& [k, w] : std::get<SparseVec>(v)) {
        if (!std::isfinite(w)) return false;
      }
      return true;
    default: return true;
  }
}

Status Collection::validate_doc_vectors(const std::vector<Doc>& batch) const {
  for (const VectorSchema& col : schema.vectors) {
    if (col.dimension == 0) continue;
    for (const Doc& d : batch) {
      const DenseVec* v = d.dense_vec(col.name);
      if (v && v->size() != col.dimension) {
        return Error::invalid_argument("vector dimension mismatch for doc '" + d.id + "' field '" +
                                       col.name + "': expected " + std::to_string(col.dimension) +
                                       ", got " + std::to_string(v->size()));
      }
    }
  }
  for (const Doc& d : batch) {
    for (const auto& [name, v] : d.vectors) {
      if (!vector_values_finite(v)) {
        return Error::invalid_argument("non-finite vector value for doc '" + d.id + "' field '" +
                                       name + "'");
      }
    }
  }
  return Status::OK();
}

void Collection::apply_wal_record(WalRecord record) {
  switch (record.op) {
    case WalRecord::Op::Update: update(std::move(record.docs)); break;
    case WalRecord::Op::Delete: remove(record.ids); break;
    case WalRecord::Op::Insert:
    case WalRecord::Op::Upsert: upsert(std::move(record.docs)); break;
  }
}

void Collection::index_insert_doc(const Doc& doc) {
  if (!doc.fields.empty()) {
    for (auto& [name, idx] : inverted_indexes) {
      if (const Json* v = doc.field(name)) idx.insert_doc(*v, doc.id);
    }
  }
}

void Collection::index_remove_doc(const Doc& doc) {
  for (auto& [name, idx] : inverted_indexes) {
    if (const Json* v = doc.field(name)) idx.remove_doc(*v, doc.id);
  }
}

void Collection::rebuild_in_memory_indexes() {
  for (const FieldSchema& f : schema.fields) {
    if (!f.index_param || !f.index_param->is_object()) continue;
    const Json& p = *f.index_param;
    if (index_meta::type_is(p, "invert", 10) && index_meta::is_built(p)) {
      build_inverted_index(f.name, index_meta::read_bool(p, {"enable_range_optimization"}, false));
    }
  }
}

void Collection::build_inverted_index(const std::string& column, bool range_enabled) {
  inverted_indexes.insert_or_assign(column,
                                    InvertedIndex::build(docs.live_docs(), column, range_enabled));
}

}  // namespace tesk::engine
