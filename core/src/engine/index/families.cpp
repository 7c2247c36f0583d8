/*
 * Maps an index's "type" metadata, given as a name or a numeric code, to its family, capability
 * flags and builder. kTypes describes every known type; index_type_info_of looks values up there,
 * and index_family_from_meta turns a name-typed entry into None when its row forbids building by
 * name. kFamilies ties each family to its display name and builder, and a family with no row falls
 * back to the None row. check_index_buildable fails only for a family other than None that has no
 * builder.
 */
#include "tesk/engine/index/families.h"

#include "tesk/engine/index/diskann_build.h"
#include "tesk/engine/index/hnsw_builder.h"
#include "tesk/engine/index/ivf_builder.h"
#include "tesk/engine/index/vamana_builder.h"
#include "tesk/index_meta.h"
#include "tesk/progress.h"

namespace tesk::engine {

namespace {

// The inverted index reads the documents only and cannot fail. Installing it
// replaces any earlier index of the column (an older range setting).
Result<BuiltIndex> build_inverted(const IndexBuildContext& ctx, Json& meta) {
  // The range setting defaults to false when the key is absent.
  bool range = index_meta::read_bool(meta, {"enable_range_optimization"}, false);
  BuiltIndex built;
  built.inverted = InvertedIndex::build(ctx.docs, ctx.column, range);
  return built;
}

// Installing the full-text index replaces any earlier index of the column
// (one built with another tokenizer). "tokenizer" is already in the metadata.
Result<BuiltIndex> build_fts(const IndexBuildContext& ctx, Json& meta) {
  // A tokenizer that is missing or not a string falls back to "standard".
  const std::string* name = index_meta::as_string(index_meta::find(meta, "tokenizer"));
  BuiltIndex built;
  built.fts = std::make_shared<FtsIndex>(
      FtsIndex::build(ctx.docs.live_docs(), ctx.column, name ? *name : std::string("standard")));
  // A cancelled build returns the cancel error rather than the partial index the early-stopped
  // build produced.
  if (cancel_requested()) return cancelled_error();
  return built;
}

struct FamilyEntry {
  IndexFamily family;
  const char* name;
  IndexBuilder builder;
};

// One line per family.
constexpr FamilyEntry kFamilies[] = {
    {IndexFamily::None, "none", nullptr},                     // "flat", 3, anything else: nothing
    {IndexFamily::Hnsw, "hnsw", &build_hnsw_index},           // 1, 4, "hnsw", "hnsw_rabitq"
    {IndexFamily::Ivf, "ivf", &build_ivf_index},              // 2, "ivf"
    {IndexFamily::Vamana, "vamana", &build_vamana_index},     // 6, "vamana"
    {IndexFamily::DiskAnn, "diskann", &build_diskann_index},  // 5, "diskann"
    {IndexFamily::Inverted, "invert", &build_inverted},       // 10
    {IndexFamily::FullText, "fts", &build_fts},               // 11
};

// Linear search; a family with no row gets the None row, with the name "none" and no builder.
const FamilyEntry& entry_of(IndexFamily family) {
  for (const FamilyEntry& e : kFamilies) {
    if (e.family == family) return e;
  }
  return kFamilies[0];
}

using F = IndexFamily;

// Every "type" value the engine knows. Columns: name, code, family built,
// built by name, graph search, graph budget, IVF search, DiskANN file,
// statistics kind.
constexpr IndexTypeInfo kTypes[] = {
    {"hnsw", 1, F::Hnsw, true, true, true, false, false, "hnsw"},
    {"ivf", 2, F::Ivf, true, false, false, true, false, "ivf"},
    {"flat", 3, F::None, true, false, false, false, false, nullptr},
    {"hnsw_rabitq", 4, F::Hnsw, true, true, false, false, false, nullptr},
    {"diskann", 5, F::DiskAnn, true, true, false, false, true, "diskann"},
    {"vamana", 6, F::Vamana, true, true, false, false, false, "diskann"},
    {"invert", 10, F::Inverted, false, false, false, false, false, nullptr},
    {"fts", 11, F::FullText, false, false, false, false, false, nullptr},
    {nullptr, 12, F::None, false, true, false, false, true, "diskann"},
    {nullptr, 13, F::None, false, true, false, false, false, "diskann"},
    {nullptr, 14, F::None, false, true, false, false, false, nullptr},
};

}  // namespace

const IndexTypeInfo* index_type_info(const Json& meta) {
  return index_type_info_of(index_meta::find(meta, "type"));
}

// A string is matched by name only, and an unknown name returns null without trying codes. Rows
// with no name (codes 12 to 14) are reachable only by number.
const IndexTypeInfo* index_type_info_of(const Json* t) {
  if (const std::string* s = index_meta::as_string(t)) {
    for (const IndexTypeInfo& e : kTypes) {
      if (e.name && *s == e.name) return &e;
    }
    return nullptr;
  }
  if (auto code = index_meta::as_u64(t)) {
    for (const IndexTypeInfo& e : kTypes) {
      if (e.code == *code) return &e;
    }
  }
  return nullptr;
}

bool declares_family(const Json& meta, IndexFamily family) {
  const IndexTypeInfo* t = index_type_info(meta);
  return t && t->family == family;
}

// Only the HNSW, IVF, Vamana and DiskAnn families count as ANN; any other family gives None.
IndexFamily ann_kind_from_meta(const Json& meta) {
  IndexFamily f = index_family_from_meta(meta);
  return is_ann_family(f) ? f : IndexFamily::None;
}

IndexFamily index_family_from_meta(const Json& meta) {
  const IndexTypeInfo* t = index_type_info(meta);
  if (!t) return IndexFamily::None;
  const bool by_name = index_meta::as_string(index_meta::find(meta, "type")) != nullptr;
  // e.g. "invert" by name gives None while code 10 gives Inverted; "flat" gives None either way.
  return by_name && !t->build_by_name ? IndexFamily::None : t->family;
}

bool is_diskann_index(const Json& meta) {
  return index_family_from_meta(meta) == IndexFamily::DiskAnn;
}

std::optional<std::string_view> index_kind_from_meta(const Json& meta) {
  const IndexTypeInfo* t = index_type_info(meta);
  if (!t || !t->stats_kind) return std::nullopt;
  return t->stats_kind;
}

bool is_ann_family(IndexFamily f) {
  return f == IndexFamily::Hnsw || f == IndexFamily::Ivf || f == IndexFamily::Vamana ||
         f == IndexFamily::DiskAnn;
}

const char* index_family_name(IndexFamily family) {
  return entry_of(family).name;
}

IndexBuilder index_builder_for(IndexFamily family) {
  return entry_of(family).builder;
}

// None needs no builder, so it always passes.
Status check_index_buildable(IndexFamily family) {
  if (family != IndexFamily::None && !index_builder_for(family)) {
    return Error::not_supported(std::string("index type not supported yet: ") +
                                index_family_name(family));
  }
  return Status::OK();
}

}  // namespace tesk::engine
