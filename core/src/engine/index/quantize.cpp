#include "tesk/engine/index/quantize.h"

#include <cmath>
#include <cstring>

#include "tesk/engine/storage/doc_store.h"

namespace tesk::engine {

uint16_t f32_to_fp16(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  uint32_t s = (bits >> 16) & 0x8000u;
  uint32_t e = (bits >> 23) & 0xFFu;
  uint32_t f = bits & 0x7FFFFFu;
  if (e >= 143) return static_cast<uint16_t>(s | 0x7C00u);  // ≥ 65536, inf, NaN
  if (e >= 113) {
    // Half a unit of the 10-bit mantissa, then truncate: round half up on the
    // magnitude. The addition lets a mantissa carry bump the exponent (and
    // 65520 and up in the top binade become infinity).
    uint32_t m = (f + 0x1000u) >> 13;
    return static_cast<uint16_t>(s + ((e - 112) << 10) + m);
  }
  if (e >= 102) return static_cast<uint16_t>(s | (((f | 0x800000u) >> (113 - e)) >> 13));
  return static_cast<uint16_t>(s);
}

DenseFp16 quantize_fp16(std::span<const float> values) {
  DenseFp16 out;
  out.data.reserve(values.size());
  for (float x : values) out.data.push_back(f32_to_fp16(x));
  return out;
}

namespace {

// Largest magnitude, NaN ignored.
float max_abs(std::span<const float> values) {
  float m = 0.0f;
  for (float x : values) {
    float a = std::fabs(x);
    if (a > m) m = a;
  }
  return m;
}

// round(x) half away from zero, clamped to [-limit, limit]; NaN gives 0.
int quantize_code(float x, float inv, int limit) {
  float r = std::round(x * inv);
  if (!(r == r)) return 0;
  if (r > static_cast<float>(limit)) return limit;
  if (r < static_cast<float>(-limit)) return -limit;
  return static_cast<int>(r);
}

}  // namespace

DenseInt8 quantize_i8(std::span<const float> values) {
  float m = max_abs(values);
  DenseInt8 out;
  out.scale = m != 0.0f ? m / 127.0f : 1.0f;
  float inv = 1.0f / out.scale;
  out.codes.reserve(values.size());
  for (float x : values) out.codes.push_back(static_cast<int8_t>(quantize_code(x, inv, 127)));
  return out;
}

std::pair<std::vector<uint8_t>, float> quantize_i4(std::span<const float> values) {
  float m = max_abs(values);
  float scale = m != 0.0f ? m / 7.0f : 1.0f;
  float inv = 1.0f / scale;
  std::vector<uint8_t> nibbles((values.size() + 1) / 2, 0);
  for (size_t i = 0; i < values.size(); ++i) {
    auto q = static_cast<uint8_t>(quantize_code(values[i], inv, 7) & 0xF);
    nibbles[i / 2] |= (i % 2 == 0) ? q : static_cast<uint8_t>(q << 4);
  }
  return {std::move(nibbles), scale};
}

std::vector<float> dequantize_i4(const std::vector<uint8_t>& nibbles, uint64_t dim, float scale) {
  std::vector<float> out;
  decode_i4(nibbles, dim, scale, out);
  return out;
}

namespace {

// Every live document's Dense vector for the column — a row of the column
// store, or one the document holds itself — is replaced by its encoding,
// which the document then holds. The emptied rows are released at the end.
template <typename Encode>
void quantize_column(DocStore& docs, const std::string& column, Encode encode) {
  for (uint32_t slot = 0; slot < docs.slot_count(); ++slot) {
    if (!docs.is_live(slot)) continue;
    VectorView v = docs.vector_view(slot, column);
    if (v.kind != VectorView::Kind::Dense) continue;
    StoredVector q = encode(v.dense);
    docs.set_vector(slot, column, std::move(q));
  }
  docs.release_empty_rows();
}

}  // namespace

void quantize_field_fp16(DocStore& docs, const std::string& column) {
  quantize_column(docs, column,
                  [](std::span<const float> v) { return StoredVector(quantize_fp16(v)); });
}

void quantize_field_int8(DocStore& docs, const std::string& column) {
  quantize_column(docs, column,
                  [](std::span<const float> v) { return StoredVector(quantize_i8(v)); });
}

void quantize_field_int4(DocStore& docs, const std::string& column) {
  quantize_column(docs, column, [](std::span<const float> v) {
    auto [nibbles, scale] = quantize_i4(v);
    return StoredVector(DenseInt4{std::move(nibbles), scale, v.size()});
  });
}

}  // namespace tesk::engine
