/*
 * Covers the JSON forms of stored vectors, documents and collection schemas: which variant a
 * vector text becomes, fp16 decoding, the fixed key order and error messages of the document and
 * schema readers and writers, name uniqueness in a schema, a document's dense accessors and the
 * kind prefixes of error display.
 */
#include <gtest/gtest.h>

#include "tesk/engine/index/schema_json.h"
#include "tesk/model_json.h"

using namespace tesk;

namespace {

// Parses a stored vector and decodes it to plain floats; a parse failure is reported together with
// the input text.
std::vector<float> decoded(const char* text) {
  auto v = stored_vector_from_json(text);
  EXPECT_TRUE(v.ok()) << text;
  return *decode_dense(*v);
}

}  // namespace

TEST(StoredVectorJson, VariantsReadInOrder) {
  EXPECT_EQ(decoded("[1, 2.5, -3]"), (std::vector<float>{1.0f, 2.5f, -3.0f}));
  // Each element of codes is multiplied by scale: 1 and -2 at 0.5 give 0.5 and -1.
  EXPECT_EQ(decoded("{\"codes\": [1, -2], \"scale\": 0.5}"), (std::vector<float>{0.5f, -1.0f}));
  EXPECT_EQ(decoded("{\"data\": [15360]}"), (std::vector<float>{1.0f}));
  // One packed byte yields two values when dim is 2 and only the first of them when dim is 1, so
  // dim cuts the unpacked output.
  EXPECT_EQ(decoded("{\"nibbles\": [47], \"scale\": 1.0, \"dim\": 2}"),
            (std::vector<float>{-1.0f, 2.0f}));
  EXPECT_EQ(decoded("{\"nibbles\": [47], \"scale\": 1.0, \"dim\": 1}"), (std::vector<float>{-1.0f}));
  EXPECT_TRUE(decoded("[]").empty());

  auto sparse = stored_vector_from_json("{\"a\": 0.5, \"b\": 2}");
  ASSERT_TRUE(sparse.ok());
  // Variant index 4 is SparseVec, the last form tried; an object of numeric values that matches no
  // dense form lands there.
  ASSERT_EQ(sparse->index(), 4u);
  EXPECT_EQ(std::get<SparseVec>(*sparse), (SparseVec{{"a", 0.5}, {"b", 2.0}}));
  // "codes" without a scale cannot be DenseInt8, so it is a sparse entry.
  auto codes_only = stored_vector_from_json("{\"codes\": 1.0}");
  ASSERT_TRUE(codes_only.ok());
  EXPECT_EQ(codes_only->index(), 4u);
  // Codes out of the signed byte range fall through to the later variants.
  EXPECT_FALSE(stored_vector_from_json("{\"codes\": [200], \"scale\": 1}").ok());
}

TEST(StoredVectorJson, NonVectorsFailWithUntaggedError) {
  // Numbers beyond the 32-bit float range count as non-vectors too: read as
  // infinities they would be written back as null, and a file that loads
  // would no longer load after the next checkpoint.
  for (const char* t : {"\"abc\"", "[1, \"x\"]", "5", "null", "{\"a\": \"x\"}", "[[1]]",
                        "[1e39, 0]", "[0, -3.5e38]", "{\"codes\": [1], \"scale\": 1e39}",
                        "{\"nibbles\": [1], \"scale\": -1e40, \"dim\": 2}"}) {
    // Every failure carries the same message, whichever form came closest to matching.
    auto v = stored_vector_from_json(t);
    ASSERT_FALSE(v.ok()) << t;
    EXPECT_EQ(v.error().message, kUntaggedStoredVectorError) << t;
  }
}

TEST(StoredVectorJson, Fp16SubnormalsAndSpecials) {
  // Each value is compared exactly: the smallest subnormal, a negative value at the bottom of the
  // normal range, infinity, a NaN and an ordinary fraction that shows rounding.
  EXPECT_EQ(fp16_to_f32(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(fp16_to_f32(0x8400), -std::ldexp(1.0f, -14));
  EXPECT_EQ(fp16_to_f32(0x7C00), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(fp16_to_f32(0x7E00)));
  EXPECT_EQ(fp16_to_f32(0x3555), 0.333251953125f);
}

TEST(DocJson, WritesFixedKeyOrderAndRoundTrips) {
  Doc d;
  d.id = "d1";
  d.vectors["v"] = DenseVec{1.0f, 0.5f};
  d.vectors["q"] = DenseInt8{{1, -2}, 0.5f};
  d.vectors["s"] = SparseVec{{"t", 0.25}};
  d.fields["n"] = 3;
  d.fields["o"] = Json::object({{"z", 1}, {"a", Json::array({true, nullptr})}});
  // Top-level keys keep a fixed order, with score written as null when absent, while map keys are
  // sorted: q, s, v among the vectors and a before z in the nested object, though z was inserted
  // first.
  std::string text = doc_to_json(d);
  EXPECT_EQ(text,
            "{\"id\":\"d1\",\"score\":null,\"vectors\":{\"q\":{\"codes\":[1,-2],\"scale\":0.5},"
            "\"s\":{\"t\":0.25},\"v\":[1.0,0.5]},\"fields\":{\"n\":3,\"o\":{\"a\":[true,null],"
            "\"z\":1}}}");
  auto back = doc_from_json(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->id, "d1");
  EXPECT_FALSE(back->score.has_value());
  EXPECT_EQ(back->vectors, d.vectors);
  EXPECT_EQ(back->fields, d.fields);
  // Writing the parsed document again must reproduce the text byte for byte.
  EXPECT_EQ(doc_to_json(*back), text);

  d.score = std::nan("");
  EXPECT_NE(doc_to_json(d).find("\"score\":null"), std::string::npos);
  d.score = 1.5;
  EXPECT_EQ(doc_from_json(doc_to_json(d))->score, 1.5);
}

TEST(DocJson, ReaderErrors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"id":"a","fields":{}})", "missing field `vectors`"},
      {R"({"vectors":{},"fields":{}})", "missing field `id`"},
      {R"({"id":"a","id":"b","vectors":{},"fields":{}})", "duplicate field `id`"},
      {R"({"id":"a","vectors":{"v":"x"},"fields":{}})", kUntaggedStoredVectorError},
      {R"({"id":"a","vectors":{"v":[1.0,1e39]},"fields":{}})", kUntaggedStoredVectorError},
  };
  for (const auto& c : cases) {
    auto r = doc_from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // A duplicate key is rejected rather than one of its values winning, and every reader error
    // has the InvalidArgument kind.
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidArgument);
  }
  // Unknown keys are ignored; score may be missing.
  EXPECT_TRUE(doc_from_json(R"({"x":1,"id":"a","vectors":{},"fields":{}})").ok());
  EXPECT_FALSE(doc_from_json(R"({"id":5,"vectors":{},"fields":{}})").ok());
}

TEST(SchemaJson, PrettyBytesAndErrors) {
  CollectionSchema s;
  s.name = "c";
  s.fields.push_back({"title", DataType::String, true, std::nullopt});
  s.vectors.push_back({"v", DataType::VectorFp32, 4, Json::object({{"type", 1}, {"m", 16}})});
  // Schema structs keep their declared key order, but keys inside index_param are sorted, m before
  // type; an absent index_param is written as null.
  std::string text = collection_schema_to_json(s, true);
  EXPECT_EQ(text, R"({
  "name": "c",
  "fields": [
    {
      "name": "title",
      "data_type": "String",
      "nullable": true,
      "index_param": null
    }
  ],
  "vectors": [
    {
      "name": "v",
      "data_type": "VectorFp32",
      "dimension": 4,
      "index_param": {
        "m": 16,
        "type": 1
      }
    }
  ]
})");
  auto back = collection_schema_from_json(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);

  auto bad = collection_schema_from_json(
      R"({"name":"c","fields":[{"name":"x","data_type":"Strin","nullable":false}],"vectors":[]})");
  ASSERT_FALSE(bad.ok());
  // Comparing rfind at position 0 with 0 only tests that the message starts with this text, so the
  // rest of the list of expected variants is left free.
  EXPECT_EQ(bad.error().message.rfind("unknown variant `Strin`, expected one of `Undefined`", 0), 0u)
      << bad.error().message;
  auto missing = collection_schema_from_json(R"({"name":"c","fields":[]})");
  EXPECT_EQ(missing.error().message, "missing field `vectors`");
  auto no_param = collection_schema_from_json(
      R"({"name":"c","fields":[],"vectors":[{"name":"v","data_type":"VectorFp32","dimension":2}]})");
  ASSERT_TRUE(no_param.ok());
  // A missing index_param reads back as no value rather than as an error.
  EXPECT_FALSE(no_param->vectors[0].index_param.has_value());
}

TEST(Schema, UniqueNames) {
  CollectionSchema s;
  EXPECT_TRUE(s.validate_unique_names());
  s.fields.push_back({"x", DataType::Int64, false, std::nullopt});
  s.vectors.push_back({"x", DataType::VectorFp32, 2, std::nullopt});
  // Names must be unique across fields and vectors taken together; an empty schema passes.
  EXPECT_FALSE(s.validate_unique_names());
}

TEST(Doc, DenseAccessors) {
  Doc d;
  d.vectors["q"] = DenseInt8{{1, -2}, 0.5f};
  d.vectors["v"] = DenseVec{1.0f};
  // dense_vec returns only the plain float variant, while decode_dense_f32 also decodes quantized
  // ones and gives no value for an unknown name.
  EXPECT_EQ(d.dense_vec("q"), nullptr);
  EXPECT_EQ(*d.decode_dense_f32("q"), (std::vector<float>{0.5f, -1.0f}));
  EXPECT_NE(d.dense_vec("v"), nullptr);
  EXPECT_FALSE(d.decode_dense_f32("missing").has_value());
}

TEST(ErrorDisplay, KindPrefixes) {
  EXPECT_EQ(Error::invalid_argument("x").display(), "invalid argument: x");
  EXPECT_EQ(Error::internal("x").display(), "internal error: x");
  EXPECT_EQ(Error::not_found("x").display(), "not found: x");
}
