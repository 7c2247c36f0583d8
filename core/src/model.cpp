/*
 * Decodes stored vectors into 32-bit floats and provides document lookups, a schema name check and
 * a full-text query test. StoredVector's first four alternatives are float, int8, fp16 and packed
 * int4 dense forms. decode_dense_view turns any of them into a float span, using caller scratch
 * for the quantized ones, and decode_dense and Doc::decode_dense_f32 build owned copies on top of
 * it.
 */
#include "tesk/model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

namespace tesk {

// Rebuilds float bits from the half-precision fields by rebiasing the exponent from 15 to 127 and
// shifting the mantissa up 13 bits. For 0x3C00 the exponent field is 15, so the float exponent is
// 127 and the result is 1.0.
float fp16_to_f32(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1F;
  uint32_t mant = h & 0x3FF;
  uint32_t bits;
  if (exp == 0) {
    // Zero or subnormal: mant × 2^-24, exact in a float.
    float f = std::ldexp(static_cast<float>(mant), -24);
    return sign ? -f : f;
  } else if (exp == 0x1F) {
    // An all-ones exponent stays infinity or NaN, and the NaN payload is carried over.
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The low nibble comes first, and each nibble is 4-bit two's complement, so byte 0xF3 gives 3 then
// -1 before scaling. The output length is min(dim, 2 × bytes): a dim of 5 over 2 bytes yields 4
// values.
void decode_i4(std::span<const uint8_t> nibbles, uint64_t dim, float scale,
               std::vector<float>& out) {
  uint64_t n = std::min<uint64_t>(dim, nibbles.size() * 2);
  out.resize(n);
  for (uint64_t i = 0; i < n; ++i) {
    uint8_t byte = nibbles[i / 2];
    int nib = (i % 2 == 0) ? (byte & 0xF) : (byte >> 4);
    if (nib >= 8) nib -= 16;
    out[i] = static_cast<float>(nib) * scale;
  }
}

// The span points either into the stored DenseVec or into scratch, so it is valid only while both
// live and scratch is not reused. Alternatives past the fourth give nullopt.
std::optional<std::span<const float>> decode_dense_view(const StoredVector& v,
                                                        std::vector<float>& scratch) {
  switch (v.index()) {
    case 0: return std::span<const float>(std::get<DenseVec>(v));
    case 1: {
      const auto& q = std::get<DenseInt8>(v);
      scratch.resize(q.codes.size());
      for (size_t i = 0; i < q.codes.size(); ++i) {
        scratch[i] = static_cast<float>(q.codes[i]) * q.scale;
      }
      return std::span<const float>(scratch);
    }
    case 2: {
      const auto& q = std::get<DenseFp16>(v);
      scratch.resize(q.data.size());
      for (size_t i = 0; i < q.data.size(); ++i) scratch[i] = fp16_to_f32(q.data[i]);
      return std::span<const float>(scratch);
    }
    case 3: {
      const auto& q = std::get<DenseInt4>(v);
      decode_i4(q.nibbles, q.dim, q.scale, scratch);
      return std::span<const float>(scratch);
    }
    default: return std::nullopt;
  }
}

std::optional<std::vector<float>> decode_dense(const StoredVector& v) {
  // A float vector is copied as is; other forms are decoded into a new vector.
  if (const DenseVec* d = std::get_if<DenseVec>(&v)) return *d;
  std::vector<float> out;
  if (!decode_dense_view(v, out)) return std::nullopt;
  return out;
}

const Json* Doc::field(const std::string& name) const {
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : &it->second;
}

const StoredVector* Doc::vector(const std::string& name) const {
  auto it = vectors.find(name);
  return it == vectors.end() ? nullptr : &it->second;
}

// Returns null both when the name is absent and when the vector is stored in a quantized or sparse
// form.
const DenseVec* Doc::dense_vec(const std::string& name) const {
  const StoredVector* v = vector(name);
  return v ? std::get_if<DenseVec>(v) : nullptr;
}

std::optional<std::vector<float>> Doc::decode_dense_f32(const std::string& name) const {
  const StoredVector* v = vector(name);
  if (!v) return std::nullopt;
  return decode_dense(*v);
}

// Fields and vectors share one name space, so a vector named like a field fails too.
bool CollectionSchema::validate_unique_names() const {
  std::set<std::string_view> seen;
  for (const auto& f : fields) {
    if (!seen.insert(f.name).second) return false;
  }
  for (const auto& v : vectors) {
    if (!seen.insert(v.name).second) return false;
  }
  return true;
}

// A present fts block still counts only with a non-empty query_string or match_string.
bool Query::has_fts() const {
  if (!fts) return false;
  return (fts->query_string && !fts->query_string->empty()) ||
         (fts->match_string && !fts->match_string->empty());
}

}  // namespace tesk
