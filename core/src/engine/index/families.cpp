#include "tesk/engine/index/families.h"

#include "tesk/engine/index/diskann_build.h"
#include "tesk/engine/index/hnsw_builder.h"
#include "tesk/engine/index/ivf_builder.h"
#include "tesk/engine/index/vamana_builder.h"
#include "tesk/index_meta.h"

namespace tesk::engine {

namespace {

using index_meta::type_is;

// The inverted index reads the documents only and cannot fail. Installing it
// replaces any earlier index of the column (an older range setting).
Result<BuiltIndex> build_inverted(const IndexBuildContext& ctx, Json& meta) {
  bool range = index_meta::read_bool(meta, {"enable_range_optimization"}, false);
  BuiltIndex built;
  built.inverted = InvertedIndex::build(ctx.docs, ctx.column, range);
  return built;
}

// Installing the full-text index replaces any earlier index of the column
// (one built with another tokenizer). "tokenizer" is already in the metadata.
Result<BuiltIndex> build_fts(const IndexBuildContext& ctx, Json& meta) {
  const std::string* name = index_meta::as_string(index_meta::find(meta, "tokenizer"));
  BuiltIndex built;
  built.fts = std::make_shared<FtsIndex>(
      FtsIndex::build(ctx.docs.live_docs(), ctx.column, name ? *name : std::string("standard")));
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

const FamilyEntry& entry_of(IndexFamily family) {
  for (const FamilyEntry& e : kFamilies) {
    if (e.family == family) return e;
  }
  return kFamilies[0];
}

}  // namespace

IndexFamily ann_kind_from_meta(const Json& meta) {
  if (type_is(meta, "ivf", 2)) return IndexFamily::Ivf;
  if (type_is(meta, "hnsw", 1) || type_is(meta, "hnsw_rabitq", 4)) return IndexFamily::Hnsw;
  if (type_is(meta, "vamana", 6)) return IndexFamily::Vamana;
  if (type_is(meta, "diskann", 5)) return IndexFamily::DiskAnn;
  return IndexFamily::None;
}

IndexFamily index_family_from_meta(const Json& meta) {
  auto code = index_meta::as_u64(index_meta::find(meta, "type"));
  if (code == 11u) return IndexFamily::FullText;
  if (code == 10u) return IndexFamily::Inverted;
  return ann_kind_from_meta(meta);
}

bool is_diskann_index(const Json& meta) {
  return type_is(meta, "diskann", 5);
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

Status check_index_buildable(IndexFamily family) {
  if (family != IndexFamily::None && !index_builder_for(family)) {
    return Error::not_supported(std::string("index type not supported yet: ") +
                                index_family_name(family));
  }
  return Status::OK();
}

}  // namespace tesk::engine
