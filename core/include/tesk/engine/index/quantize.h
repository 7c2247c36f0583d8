// Quantized encodings of dense vectors (FP16, INT8, INT4) and the column
// quantizers that rewrite a collection's stored vectors in place.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tesk/model.h"

namespace tesk::engine {

class DocStore;

// Half precision with round-half-up on the magnitude in the normal range,
// truncation in the subnormal range, signed zero below it, and signed
// infinity from 65536 up (NaN included).
uint16_t f32_to_fp16(float x);
DenseFp16 quantize_fp16(std::span<const float> values);

// scale = max|x| / 127 (1.0 for an all-zero or empty vector, NaN ignored);
// codes rounded half away from zero and clamped to [-127, 127].
DenseInt8 quantize_i8(std::span<const float> values);

// scale = max|x| / 7 (same rules); codes in [-7, 7], two per byte, element 2j
// in the low nibble; an odd count leaves the last high nibble 0.
std::pair<std::vector<uint8_t>, float> quantize_i4(std::span<const float> values);
std::vector<float> dequantize_i4(const std::vector<uint8_t>& nibbles, uint64_t dim, float scale);

// Rewrite, in storage order, every document's dense 32-bit vector for the
// column; absent, sparse and already quantized vectors are left alone. The
// caller holds the writer lock and persists the change.
void quantize_field_fp16(DocStore& docs, const std::string& column);
void quantize_field_int8(DocStore& docs, const std::string& column);
void quantize_field_int4(DocStore& docs, const std::string& column);

}  // namespace tesk::engine
