// Document operations of the engine collection.
#include <cmath>

#include "tesk/engine/collection.h"
#include "tesk/engine/index_maintenance.h"

namespace tesk::engine {

// A read-only collection drops the batch without an error. The store's version from before the
// batch goes into maintained_version, as upsert, update and remove also do. Ids are not looked up,
// so inserting an id that already exists adds a second slot for it.
void Collection::insert(std::vector<Doc> batch) {
  if (option.read_only) return;
  maintained_version = docs.version();
  for (Doc& d : batch) {
    uint32_t slot = docs.append(std::move(d));
    // The index sees the stored copy, because `d` has been moved into the store.
    index_insert_doc(slot, docs.at(slot));
  }
}

// Drops every slot from first_slot on, then syncs maintained_version to the store's version after
// the drop.
void Collection::undo_insert(uint32_t first_slot) {
  docs.drop_appended(first_slot);
  // The derived caches were patched per document: derived afresh instead.
  clear_derived();
  maintained_version = docs.version();
}

void Collection::upsert(std::vector<Doc> batch) {
  if (option.read_only) return;
  maintained_version = docs.version();
  for (Doc& d : batch) {
    uint32_t slot = docs.first_slot(d.id);
    // Only the first slot holding the id is replaced. A batch that repeats an id appends it once
    // and then replaces that same slot.
    if (slot != DocStore::kNone) {
      // The old document leaves the indexes before it is overwritten, so they drop its old values,
      // not the new ones.
      index_remove_doc(slot, docs.at(slot));
      docs.replace(slot, std::move(d));
      index_insert_doc(slot, docs.at(slot));
    } else {
      slot = docs.append(std::move(d));
      index_insert_doc(slot, docs.at(slot));
    }
  }
}

// A partial update. Unknown ids are skipped. The score changes only when the update carries one.
// Listed fields and vectors overwrite, and every other field and vector of the target is kept.
void Collection::update(std::vector<Doc> batch) {
  if (option.read_only) return;
  maintained_version = docs.version();
  for (Doc& u : batch) {
    uint32_t slot = docs.first_slot(u.id);
    if (slot == DocStore::kNone) continue;
    index_remove_doc(slot, docs.at(slot));
    Doc& target = docs.mutable_at(slot);
    if (u.score) target.score = u.score;
    for (auto& [name, value] : u.fields) target.fields.insert_or_assign(name, std::move(value));
    for (auto& [name, vec] : u.vectors) docs.set_vector(slot, name, std::move(vec));
    index_insert_doc(slot, docs.at(slot));
  }
}

void Collection::remove(const std::vector<std::string>& ids) {
  if (option.read_only) return;
  maintained_version = docs.version();
  // Each removed document is taken out of the indexes through the callback, while the store still
  // hands over its contents.
  docs.remove_ids(ids, [this](uint32_t slot, const Doc& d) { index_remove_doc(slot, d); });
  // The store may have compacted, renumbering its slots.
  sync_inverted_slots();
}

std::optional<Doc> Collection::get(std::string_view id) const {
  uint32_t slot = docs.first_slot(id);
  if (slot == DocStore::kNone) return std::nullopt;
  return docs.materialize(slot);
}

// The switch tests the variant's position. Position 0 checks every float and 4 checks every sparse
// weight. Positions 1 and 3 check only the scale, and all other positions pass as they are. An
// empty vector passes.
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

// Returns the first error found. Dimension checks run over the whole batch before any finiteness
// check. For a column of dimension 4 and a 3-float vector, the error ends "expected 4, got 3".
// Columns with dimension 0 and non-dense vectors skip the size check.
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
                                       name.str() + "'");
      }
    }
  }
  return Status::OK();
}

void Collection::apply_wal_record(WalRecord record) {
  switch (record.op) {
    case WalRecord::Op::Update: update(std::move(record.docs)); break;
    case WalRecord::Op::Delete: remove(record.ids); break;
    // Insert is replayed as upsert, so a replayed insert of an id already present replaces that
    // document instead of adding a second slot.
    case WalRecord::Op::Insert:
    case WalRecord::Op::Upsert: upsert(std::move(record.docs)); break;
  }
}

void Collection::index_insert_doc(uint32_t slot, const Doc& doc) {
  maintain_insert(*this, slot, doc);
}

void Collection::index_remove_doc(uint32_t slot, const Doc& doc) {
  maintain_remove(*this, slot, doc);
}

void Collection::rebuild_in_memory_indexes() { rebuild_indexes(*this); }

void Collection::build_inverted_index(const std::string& column, bool range_enabled) {
  // Replaces any index already built for the column.
  inverted_indexes.insert_or_assign(column, InvertedIndex::build(docs, column, range_enabled));
}

CollectionUndo::CollectionUndo(Collection& c)
    : c_(c),
      schema_(c.schema),
      option_(c.option),
      inverted_(c.inverted_indexes),
      fts_(c.fts_indexes),
      maintained_version_(c.maintained_version) {
  // Registers docs_ with the store; restore moves docs_ back only if it was filled.
  c_.docs.save_before_change(&docs_);
}

CollectionUndo::~CollectionUndo() {
  // Unregisters so the store keeps no pointer to this object's member once it is gone.
  c_.docs.save_before_change(nullptr);
}

void CollectionUndo::restore() {
  // Detaches first, so the store cannot write into docs_ while it is moved back.
  c_.docs.save_before_change(nullptr);
  if (docs_) c_.docs = std::move(*docs_);
  docs_.reset();
  c_.schema = std::move(schema_);
  c_.option = std::move(option_);
  c_.inverted_indexes = std::move(inverted_);
  c_.fts_indexes = std::move(fts_);
  c_.maintained_version = maintained_version_;
  // The derived caches may reflect the changed state, so they are cleared.
  c_.clear_derived();
}

void Collection::sync_inverted_slots() {
  for (auto& [name, idx] : inverted_indexes) idx.sync_slots(docs, name);
}

}  // namespace tesk::engine
