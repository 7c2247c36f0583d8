// The IVF index builder of create_index and of the ANN metadata rebuild:
// trains the coarse centroids on the column's vectors, assigns the documents
// to posting lists, and stores both in the column's index metadata.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tesk/engine/index/ivf.h"
#include "tesk/engine/index/families.h"
#include "tesk/json.h"

namespace tesk::engine {

// A column's vectors in storage order, as the IVF build reads them: every
// dense vector in any encoding, decoded, trains the centroids; only those
// stored as plain 32-bit floats go into posting lists (a quantized document
// is scored from its decoded values, but its codes are not what the lists
// were assigned from).
struct IvfColumnVectors {
  std::vector<IvfVectorRef> training;
  std::vector<IvfVectorRef> plain;
  // Decoded copies of the quantized vectors; plain ones are borrowed from
  // the documents.
  std::vector<std::vector<float>> decoded;
};

// The one place that reads documents for the build.
IvfColumnVectors collect_ivf_vectors(const DocStore& docs, const std::string& column);

// Reads n_list ("n_list", default 16) and n_iters ("n_iters", default 0),
// builds, and returns the centroids and posting lists as the column's IVF
// structure (BuiltIndex::ivf); any "coarse_centroids" and "postings" the
// metadata held are removed from it. Nothing is changed on error.
Result<BuiltIndex> build_ivf_index(const IndexBuildContext& ctx, Json& meta);

}  // namespace tesk::engine
