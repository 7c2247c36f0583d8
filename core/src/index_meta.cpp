/*
 * Reads typed fields out of a JSON metadata object without throwing. find and find_first locate a
 * member, and the first listed key present wins. The as_* helpers convert a member only when its
 * JSON type fits, and the read_* wrappers fall back to a caller default. Missing members,
 * non-object inputs and mismatched types all come out as absent. read_metric_type is the only
 * function here that returns an error.
 */
#include "tesk/index_meta.h"

#include <string>

namespace tesk::index_meta {

// Returns null for a non-object instead of letting the library throw, so lookups can be chained on
// any value.
const Json* find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& map = obj.get_ref<const Json::object_t&>();
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

const Json* find_first(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (const Json* v = find(obj, k)) return v;
  }
  return nullptr;
}

// Negative integers give nullopt rather than wrapping, so -1 reads as absent, not as 2^64-1;
// floating-point values are never accepted.
std::optional<uint64_t> as_u64(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    return static_cast<uint64_t>(v->get<int64_t>());
  }
  return std::nullopt;
}

std::optional<double> as_f64(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<double>(v->get<uint64_t>());
  if (v->is_number_integer()) return static_cast<double>(v->get<int64_t>());
  if (v->is_number_float()) return v->get<double>();
  return std::nullopt;
}

std::optional<bool> as_bool(const Json* v) {
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

const std::string* as_string(const Json* v) {
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

uint64_t read_u64(const Json& obj, std::initializer_list<std::string_view> keys, uint64_t def) {
  return as_u64(find_first(obj, keys)).value_or(def);
}

double read_f64(const Json& obj, std::initializer_list<std::string_view> keys, double def) {
  return as_f64(find_first(obj, keys)).value_or(def);
}

bool read_bool(const Json& obj, std::initializer_list<std::string_view> keys, bool def) {
  return as_bool(find_first(obj, keys)).value_or(def);
}

std::optional<uint64_t> read_opt_u64(const Json& obj, std::initializer_list<std::string_view> keys) {
  return as_u64(find_first(obj, keys));
}

// The "type" member may hold either the string name or the numeric code; a missing member or any
// other JSON type gives false.
bool type_is(const Json& obj, std::string_view name, uint64_t code) {
  const Json* t = find(obj, "type");
  if (const std::string* s = as_string(t)) return *s == name;
  auto c = as_u64(t);
  return c && *c == code;
}

bool is_built(const Json& obj) { return as_bool(find(obj, "built")).value_or(false); }

// A missing metric_type means IP; codes 0 through 4 are cast straight to the enum, and any larger
// code is an invalid_argument error.
Result<MetricType> read_metric_type(const Json& obj) {
  auto code = as_u64(find(obj, "metric_type"));
  if (!code) return MetricType::IP;
  if (*code > 4) {
    return Error::invalid_argument("unsupported MetricType value: " + std::to_string(*code));
  }
  return static_cast<MetricType>(*code);
}

}  // namespace tesk::index_meta
