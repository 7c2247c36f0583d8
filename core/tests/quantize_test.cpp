#include "tesk/engine/index/quantize.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "tesk/engine/collection.h"

using namespace tesk;
using namespace tesk::engine;

namespace {
constexpr float kInf = std::numeric_limits<float>::infinity();
}

TEST(Fp16, Conversion) {
  struct Case {
    float in;
    uint16_t want;
  };
  const Case cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},                 // largest finite half
      {65519.0f, 0x7BFF},                 // below the rounding midpoint
      {65520.0f, 0x7C00},                 // carry out of the top binade
      {65536.0f, 0x7C00},
      {70000.0f, 0x7C00},
      {-70000.0f, 0xFC00},
      {kInf, 0x7C00},
      {-kInf, 0xFC00},
      {std::nanf(""), 0x7C00},            // NaN becomes infinity...
      {-std::nanf(""), 0xFC00},           // ...with its sign
      {1.99994f, 0x4000},                 // mantissa carry bumps the exponent
      {1.0f + 0x1p-11f, 0x3C01},          // exact half rounds up on the magnitude
      {-(1.0f + 0x1p-11f), 0xBC01},
      {1.0f + 0x1p-11f - 0x1p-23f, 0x3C00},
      {0x1p-14f, 0x0400},                 // smallest normal half
      {0x1p-15f, 0x0200},                 // subnormal
      {0x1p-24f, 0x0001},                 // smallest subnormal
      {0x1.fp-24f, 0x0001},               // subnormals truncate
      {0x1.ffcp-15f, 0x03FF},             // truncated, not rounded up to 0x0400
      {0x1p-25f, 0x0000},                 // exponent 102: shifts to zero
      {1e-8f, 0x0000},
      {-1e-8f, 0x8000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f32_to_fp16(c.in), c.want) << c.in;
  }
  // Every finite half decodes and re-encodes to itself.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    if ((h & 0x7C00) == 0x7C00) continue;
    float f = fp16_to_f32(static_cast<uint16_t>(h));
    ASSERT_EQ(f32_to_fp16(f), h) << h;
  }
  EXPECT_TRUE(std::isinf(fp16_to_f32(0x7C00)));
  EXPECT_TRUE(std::isnan(fp16_to_f32(0x7E00)));
  EXPECT_EQ(fp16_to_f32(0x0001), 0x1p-24f);
}

TEST(Int8, Quantization) {
  DenseInt8 q = quantize_i8(std::vector<float>{254.0f, -254.0f, 1.0f, -1.0f, 3.0f, 127.0f});
  EXPECT_EQ(q.scale, 2.0f);
  EXPECT_EQ(q.codes, (std::vector<int8_t>{127, -127, 1, -1, 2, 64}));  // halves away from zero

  DenseInt8 zero = quantize_i8(std::vector<float>{0.0f, -0.0f, 0.0f});
  EXPECT_EQ(zero.scale, 1.0f);
  EXPECT_EQ(zero.codes, (std::vector<int8_t>{0, 0, 0}));

  DenseInt8 empty = quantize_i8(std::vector<float>{});
  EXPECT_EQ(empty.scale, 1.0f);
  EXPECT_TRUE(empty.codes.empty());

  // NaN is ignored by the maximum and codes as 0; never -128.
  DenseInt8 nan = quantize_i8(std::vector<float>{std::nanf(""), -12.7f, 12.7f});
  EXPECT_FLOAT_EQ(nan.scale, 0.1f);
  EXPECT_EQ(nan.codes, (std::vector<int8_t>{0, -127, 127}));
}

TEST(Int4, PackAndUnpack) {
  auto [nibbles, scale] = quantize_i4(std::vector<float>{7.0f, -3.5f, 1.0f, -7.0f, 2.5f});
  EXPECT_EQ(scale, 1.0f);
  // codes 7, -4, 1, -7, 3 → bytes (lo | hi << 4)
  ASSERT_EQ(nibbles.size(), 3u);
  EXPECT_EQ(nibbles[0], 0x7 | (0xC << 4));
  EXPECT_EQ(nibbles[1], 0x1 | (0x9 << 4));
  EXPECT_EQ(nibbles[2], 0x3);  // last high nibble 0
  std::vector<float> back = dequantize_i4(nibbles, 5, scale);
  EXPECT_EQ(back, (std::vector<float>{7.0f, -4.0f, 1.0f, -7.0f, 3.0f}));

  // dim stops decoding; a dim past the bytes stops at the bytes.
  EXPECT_EQ(dequantize_i4(nibbles, 3, 0.5f), (std::vector<float>{3.5f, -2.0f, 0.5f}));
  EXPECT_EQ(dequantize_i4(nibbles, 99, 1.0f).size(), 6u);

  auto [zn, zs] = quantize_i4(std::vector<float>{0.0f, 0.0f});
  EXPECT_EQ(zs, 1.0f);
  EXPECT_EQ(zn, (std::vector<uint8_t>{0}));
  auto [en, es] = quantize_i4(std::vector<float>{});
  EXPECT_TRUE(en.empty());
  EXPECT_EQ(es, 1.0f);

  // Agrees with the stored-vector decoder.
  std::vector<float> v = {0.3f, -1.7f, 2.2f, 9.0f, -9.0f, 0.0f, 4.4f};
  auto [n2, s2] = quantize_i4(v);
  StoredVector sv = DenseInt4{n2, s2, v.size()};
  EXPECT_EQ(*decode_dense(sv), dequantize_i4(n2, v.size(), s2));
}

TEST(ColumnQuantizers, RewriteDenseVectorsOnly) {
  CollectionSchema schema;
  Collection c(schema);
  auto doc = [](const std::string& id) {
    Doc d;
    d.id = id;
    return d;
  };
  Doc a = doc("a");
  a.vectors["v"] = DenseVec{1.0f, -2.0f, 0.5f};
  a.vectors["s"] = SparseVec{{"k", 1.0}};
  Doc b = doc("b");  // no vector
  Doc c8 = doc("c");
  c8.vectors["v"] = DenseInt8{{1, 2}, 0.5f};
  Doc s = doc("s");
  s.vectors["v"] = SparseVec{{"x", 2.0}};
  c.insert({a, b, c8, s});

  quantize_field_fp16(c.docs, "v");
  EXPECT_EQ(std::get<DenseFp16>(c.docs.at(0).vectors.at("v")).data,
            (std::vector<uint16_t>{0x3C00, 0xC000, 0x3800}));
  EXPECT_TRUE(std::holds_alternative<SparseVec>(c.docs.at(0).vectors.at("s")));
  EXPECT_TRUE(c.docs.at(1).vectors.empty());
  EXPECT_TRUE(std::holds_alternative<DenseInt8>(c.docs.at(2).vectors.at("v")));
  EXPECT_TRUE(std::holds_alternative<SparseVec>(c.docs.at(3).vectors.at("v")));

  // A second pass, or another quantizer, leaves quantized vectors alone.
  auto before = c.docs.at(0).vectors;
  quantize_field_fp16(c.docs, "v");
  quantize_field_int8(c.docs, "v");
  EXPECT_EQ(c.docs.at(0).vectors, before);

  quantize_field_int8(c.docs, "s");  // sparse column untouched
  EXPECT_TRUE(std::holds_alternative<SparseVec>(c.docs.at(0).vectors.at("s")));

  Collection c2(schema);
  Doc x = doc("x");
  x.vectors["v"] = DenseVec{7.0f, 0.0f, -3.5f};
  Doc y = doc("y");
  y.vectors["v"] = DenseVec{254.0f};
  c2.insert({x, y});
  quantize_field_int4(c2.docs, "v");
  const auto& q4 = std::get<DenseInt4>(c2.docs.at(0).vectors.at("v"));
  EXPECT_EQ(q4.dim, 3u);
  EXPECT_EQ(q4.nibbles, (std::vector<uint8_t>{0x07, 0x0C}));
  quantize_field_int8(c2.docs, "v");  // already INT4: unchanged
  EXPECT_TRUE(std::holds_alternative<DenseInt4>(c2.docs.at(1).vectors.at("v")));
}
