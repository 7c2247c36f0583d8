// Typed reading of index metadata objects (a column's index_param, and query
// parameter objects laid over it).
//
// Rules shared by every reader: keys are looked up by exact name; a key that
// holds the wrong JSON type counts as absent and its default applies. Where a
// setting has alternative keys ("m", then "max_degree"), the first key that
// is present decides — if it has the wrong type the default applies and the
// later keys are not consulted. An unsigned integer means a JSON number that
// is a non-negative integer; negative or fractional numbers do not count.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "tesk/error.h"
#include "tesk/json.h"
#include "tesk/types.h"

namespace tesk::index_meta {

enum class IndexType : uint32_t {
  Undefined = 0,
  Hnsw = 1,
  Ivf = 2,
  Flat = 3,
  HnswRabitq = 4,
  DiskAnn = 5,
  Vamana = 6,
  Invert = 10,
  Fts = 11,
};

enum class QuantizeType : uint32_t {
  Undefined = 0,
  Fp16 = 1,
  Int8 = 2,
  Int4 = 3,
  Rabitq = 4,
};

// The member `key` of an object, or nullptr (also when `obj` is not an object).
const Json* find(const Json& obj, std::string_view key);
// The first of `keys` that is present, or nullptr.
const Json* find_first(const Json& obj, std::initializer_list<std::string_view> keys);

// Typed views of one value; nullopt when the type does not fit.
std::optional<uint64_t> as_u64(const Json* v);
std::optional<double> as_f64(const Json* v);  // any JSON number
std::optional<bool> as_bool(const Json* v);
const std::string* as_string(const Json* v);

// Readers with defaults, following the alternative-key rule.
uint64_t read_u64(const Json& obj, std::initializer_list<std::string_view> keys, uint64_t def);
double read_f64(const Json& obj, std::initializer_list<std::string_view> keys, double def);
bool read_bool(const Json& obj, std::initializer_list<std::string_view> keys, bool def);
std::optional<uint64_t> read_opt_u64(const Json& obj, std::initializer_list<std::string_view> keys);

// Whether "type" is the string `name` or the unsigned integer `code`.
bool type_is(const Json& obj, std::string_view name, uint64_t code);
// Whether "built" is true.
bool is_built(const Json& obj);

// "metric_type": default IP; codes above 4 fail with
// InvalidArgument "unsupported MetricType value: {}".
Result<MetricType> read_metric_type(const Json& obj);

}  // namespace tesk::index_meta
