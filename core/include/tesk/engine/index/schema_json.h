// The schema file's form of a collection schema: the model's JSON forms with
// each vector column's built graph streamed in and out of its index metadata,
// and its IVF lists attached in their typed form on read.
#pragma once

#include <string>
#include <string_view>

#include "tesk/error.h"
#include "tesk/json.h"
#include "tesk/model.h"

namespace tesk {

void write_vector_schema(JsonWriter& w, const VectorSchema& v);
void write_collection_schema(JsonWriter& w, const CollectionSchema& s);
std::string collection_schema_to_json(const CollectionSchema& s, bool pretty = false);

// Pull readers; they throw JsonError.
VectorSchema read_vector_schema(JsonReader& r);
CollectionSchema read_collection_schema(JsonReader& r);
// The whole-text reader; the error is InvalidArgument with the reader's text.
Result<CollectionSchema> collection_schema_from_json(std::string_view text);

}  // namespace tesk
