// The IVF builder plug-in.
#include "tesk/engine/index/ivf_builder.h"

#include "tesk/engine/index/ivf_structure.h"
#include "tesk/progress.h"
#include "tesk/index_meta.h"

namespace tesk::engine {

IvfColumnVectors collect_ivf_vectors(const DocStore& docs, const std::string& column) {
  IvfColumnVectors out;
  // Decoded buffers are owned by inner vectors whose storage never moves, so
  // the spans taken below stay valid while `decoded` grows.
  docs.for_each_slot([&](uint32_t slot, const Doc& d) {
    VectorView v = docs.vector_view(slot, column);
    if (!v || v.is_sparse()) return;
    if (v.kind == VectorView::Kind::Dense) {
      IvfVectorRef ref{d.id, v.dense};
      out.training.push_back(ref);
      out.plain.push_back(ref);
      return;
    }
    std::vector<float> scratch;
    std::optional<std::span<const float>> decoded = docs.dense_f32(slot, column, scratch);
    if (!decoded) return;
    out.decoded.emplace_back(decoded->begin(), decoded->end());
    out.training.push_back({d.id, std::span<const float>(out.decoded.back())});
  });
  return out;
}

Result<BuiltIndex> build_ivf_index(const IndexBuildContext& ctx, Json& meta) {
  uint64_t n_list = index_meta::read_u64(meta, {"n_list"}, 16);
  uint64_t n_iters = index_meta::read_u64(meta, {"n_iters"}, 0);
  IvfColumnVectors vectors = collect_ivf_vectors(ctx.docs, ctx.column);
  // Progress: the final assignment costs about one k-means round.
  uint64_t steps = (n_iters != 0 ? n_iters : 3) + 2;
  Result<FloatRows> centroids = [&] {
    ProgressStep training(0, steps - 1, steps);
    return build_ivf_coarse_centroids(vectors.training, ctx.column, n_list, n_iters);
  }();
  if (!centroids.ok()) return std::move(centroids).error();
  auto postings = build_ivf_postings(vectors.plain, *centroids);
  if (!postings.ok()) return std::move(postings).error();
  // The lists are held beside the metadata; any given in it are replaced.
  meta.erase("coarse_centroids");
  meta.erase("postings");
  BuiltIndex built;
  built.ivf = make_ivf_structure(std::move(*centroids), *postings);
  return built;
}

}  // namespace tesk::engine
