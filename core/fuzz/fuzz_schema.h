// The collection the record-level fuzz targets apply their input to: one
// field of each scalar kind with an inverted and a full-text index, and a
// 2-dimensional vector column with an HNSW graph over two documents.
#pragma once

#include "tesk/engine/collection.h"
#include "tesk/engine/schema/index_ops.h"

namespace fuzz {

inline tesk::engine::Collection indexed_collection() {
  using tesk::Json;
  tesk::CollectionSchema s;
  s.name = "fuzz";
  s.fields.push_back({"x", tesk::DataType::Int64, true, std::nullopt});
  s.fields.push_back({"t", tesk::DataType::String, true, std::nullopt});
  s.vectors.push_back({"v", tesk::DataType::VectorFp32, 2, std::nullopt});
  tesk::engine::Collection c(std::move(s));
  std::vector<tesk::Doc> docs;
  for (int i = 0; i < 3; ++i) {
    tesk::Doc d;
    d.id = "d" + std::to_string(i);
    d.fields["x"] = i;
    d.fields["t"] = i == 1 ? "alpha beta text" : "gamma delta";
    d.vectors["v"] = tesk::DenseVec(std::vector<float>{static_cast<float>(i), 0.5f});
    docs.push_back(std::move(d));
  }
  c.insert(std::move(docs));
  (void)tesk::engine::create_index(c, "x", Json::object({{"type", 10}}), 1);
  Json fts = Json::object({{"type", 11}, {"tokenizer_name", "whitespace"}});
  (void)tesk::engine::create_index(c, "t", fts, 1);
  (void)tesk::engine::create_index(c, "v", Json::object({{"type", "hnsw"}, {"m", 4}}), 1);
  return c;
}

}  // namespace fuzz
