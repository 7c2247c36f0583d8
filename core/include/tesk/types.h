// Column data types and metrics with their integer codes and JSON spellings.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tesk {

enum class DataType : uint32_t {
  Undefined = 0,
  Binary = 1,
  String = 2,
  Bool = 3,
  Int32 = 4,
  Int64 = 5,
  Uint32 = 6,
  Uint64 = 7,
  Float = 8,
  Double = 9,
  VectorBinary32 = 20,
  VectorBinary64 = 21,
  VectorFp16 = 22,
  VectorFp32 = 23,
  VectorFp64 = 24,
  VectorInt4 = 25,
  VectorInt8 = 26,
  VectorInt16 = 27,
  SparseVectorFp16 = 30,
  SparseVectorFp32 = 31,
  ArrayBinary = 40,
  ArrayString = 41,
  ArrayBool = 42,
  ArrayInt32 = 43,
  ArrayInt64 = 44,
  ArrayUint32 = 45,
  ArrayUint64 = 46,
  ArrayFloat = 47,
  ArrayDouble = 48,
};

// The DataType of a code, if the code is one of the valid ones.
std::optional<DataType> data_type_from_code(uint32_t code);
// JSON spelling: the variant name ("VectorFp32").
std::string_view data_type_name(DataType t);
std::optional<DataType> data_type_from_name(std::string_view name);
// Comma-separated list of every spelling in backticks, for reader errors.
std::string_view data_type_expected_list();

inline bool is_dense_vector_type(DataType t) {
  auto c = static_cast<uint32_t>(t);
  return c >= 20 && c <= 27;
}
inline bool is_sparse_vector_type(DataType t) {
  auto c = static_cast<uint32_t>(t);
  return c == 30 || c == 31;
}
inline bool is_vector_type(DataType t) { return is_dense_vector_type(t) || is_sparse_vector_type(t); }

enum class MetricType : uint32_t {
  Undefined = 0,
  L2 = 1,
  IP = 2,
  Cosine = 3,
  MipsL2 = 4,
};

std::optional<MetricType> metric_type_from_code(uint32_t code);

}  // namespace tesk
