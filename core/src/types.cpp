/*
 * Converts data types to and from their numeric codes and display names through one fixed table,
 * and builds a quoted list of every name for messages. Each lookup is a linear scan of that table.
 * Metric types are converted by a range check alone, without a table.
 */
#include "tesk/types.h"

#include <array>
#include <string>
#include <utility>

namespace tesk {

namespace {

// This table is the only source for the code, name and list functions: an enum value left out of
// it is rejected by data_type_from_code, printed as "Undefined" by data_type_name and absent from
// the expected list.
constexpr std::array<std::pair<DataType, std::string_view>, 29> kDataTypes = {{
    {DataType::Undefined, "Undefined"},
    {DataType::Binary, "Binary"},
    {DataType::String, "String"},
    {DataType::Bool, "Bool"},
    {DataType::Int32, "Int32"},
    {DataType::Int64, "Int64"},
    {DataType::Uint32, "Uint32"},
    {DataType::Uint64, "Uint64"},
    {DataType::Float, "Float"},
    {DataType::Double, "Double"},
    {DataType::VectorBinary32, "VectorBinary32"},
    {DataType::VectorBinary64, "VectorBinary64"},
    {DataType::VectorFp16, "VectorFp16"},
    {DataType::VectorFp32, "VectorFp32"},
    {DataType::VectorFp64, "VectorFp64"},
    {DataType::VectorInt4, "VectorInt4"},
    {DataType::VectorInt8, "VectorInt8"},
    {DataType::VectorInt16, "VectorInt16"},
    {DataType::SparseVectorFp16, "SparseVectorFp16"},
    {DataType::SparseVectorFp32, "SparseVectorFp32"},
    {DataType::ArrayBinary, "ArrayBinary"},
    {DataType::ArrayString, "ArrayString"},
    {DataType::ArrayBool, "ArrayBool"},
    {DataType::ArrayInt32, "ArrayInt32"},
    {DataType::ArrayInt64, "ArrayInt64"},
    {DataType::ArrayUint32, "ArrayUint32"},
    {DataType::ArrayUint64, "ArrayUint64"},
    {DataType::ArrayFloat, "ArrayFloat"},
    {DataType::ArrayDouble, "ArrayDouble"},
}};

}  // namespace

// A code that matches no entry gives nullopt, so an unknown code is never cast into the enum.
std::optional<DataType> data_type_from_code(uint32_t code) {
  for (const auto& [t, name] : kDataTypes) {
    if (static_cast<uint32_t>(t) == code) return t;
  }
  return std::nullopt;
}

std::string_view data_type_name(DataType t) {
  for (const auto& [dt, name] : kDataTypes) {
    if (dt == t) return name;
  }
  return "Undefined";
}

std::optional<DataType> data_type_from_name(std::string_view name) {
  for (const auto& [t, n] : kDataTypes) {
    // Matching is exact and case-sensitive: "int64" gives nullopt while "Int64" gives
    // DataType::Int64.
    if (n == name) return t;
  }
  return std::nullopt;
}

std::string_view data_type_expected_list() {
  // Built once on the first call by a static initializer, so the returned view stays valid for the
  // rest of the program; the first two entries give "`Undefined`, `Binary`, ...".
  static const std::string list = [] {
    std::string s;
    for (const auto& [t, name] : kDataTypes) {
      if (!s.empty()) s += ", ";
      s += '`';
      s += name;
      s += '`';
    }
    return s;
  }();
  return list;
}

std::optional<MetricType> metric_type_from_code(uint32_t code) {
  // Every code from 0 through 4 is accepted by a plain cast; 5 and above give nullopt.
  if (code <= 4) return static_cast<MetricType>(code);
  return std::nullopt;
}

}  // namespace tesk
