/*
 * Converts stored vectors, documents and field schemas to and from JSON. Writers stream through a
 * JsonWriter. Readers pull from a JsonReader, use FieldTracker for required and repeated keys, and
 * throw JsonError on bad input. Stored vectors carry no tag, so a bare array is read as dense
 * floats; an object is tried as int8, fp16 and int4 in turn, and otherwise as a sparse map of
 * numbers.
 */
#include "tesk/model_json.h"

#include <charconv>
#include <cmath>
#include <limits>


namespace tesk {

// ---------------------------------------------------------------- writers

void write_stored_vector(JsonWriter& w, const StoredVector& v) {
  // Each form is written in the shape stored_vector_from_value looks for. fp16 values are written
  // as their raw 16-bit patterns, and int4 bytes as unsigned integers with dim kept, since
  // decoding trims to min(dim, 2 × bytes).
  switch (v.index()) {
    case 0: w.f32_array(std::get<DenseVec>(v)); break;
    case 1: {
      const auto& q = std::get<DenseInt8>(v);
      w.begin_object();
      w.key("codes");
      w.begin_array();
      for (int8_t c : q.codes) w.i64(c);
      w.end_array();
      w.key("scale");
      w.f32(q.scale);
      w.end_object();
      break;
    }
    case 2: {
      const auto& q = std::get<DenseFp16>(v);
      w.begin_object();
      w.key("data");
      w.begin_array();
      for (uint16_t c : q.data) w.u64(c);
      w.end_array();
      w.end_object();
      break;
    }
    case 3: {
      const auto& q = std::get<DenseInt4>(v);
      w.begin_object();
      w.key("nibbles");
      w.begin_array();
      for (uint8_t c : q.nibbles) w.u64(c);
      w.end_array();
      w.key("scale");
      w.f32(q.scale);
      w.key("dim");
      w.u64(q.dim);
      w.end_object();
      break;
    }
    // The remaining alternative is taken as SparseVec and written as an object of key to number.
    default: {
      w.begin_object();
      for (const auto& [k, x] : std::get<SparseVec>(v)) {
        w.key(k);
        w.f64(x);
      }
      w.end_object();
    }
  }
}

// Leaves both the document object and its vectors object open. The caller writes the vector
// entries and must then call write_doc_tail, which closes them in order.
void write_doc_head(JsonWriter& w, const Doc& d) {
  w.begin_object();
  w.key("id");
  w.string(d.id);
  w.key("score");
  w.f64_or_null(d.score);
  w.key("vectors");
  w.begin_object();
}

void write_doc_tail(JsonWriter& w, const Doc& d) {
  w.end_object();
  w.key("fields");
  w.begin_object();
  for (const auto& [name, v] : d.fields) {
    w.key(name);
    w.value(v);
  }
  w.end_object();
  w.end_object();
}

void write_doc(JsonWriter& w, const Doc& d) {
  write_doc_head(w, d);
  for (const auto& [name, v] : d.vectors) {
    w.key(name);
    write_stored_vector(w, v);
  }
  write_doc_tail(w, d);
}

// An absent parameter is written as an explicit null, which read_record_optional_value reads back
// as nullopt.
void write_index_param(JsonWriter& w, const std::optional<Json>& p) {
  w.key("index_param");
  if (p) {
    w.value(*p);
  } else {
    w.null();
  }
}

void write_field_schema(JsonWriter& w, const FieldSchema& f) {
  w.begin_object();
  w.key("name");
  w.string(f.name);
  w.key("data_type");
  w.string(data_type_name(f.data_type));
  w.key("nullable");
  w.boolean(f.nullable);
  write_index_param(w, f.index_param);
  w.end_object();
}

std::string stored_vector_to_json(const StoredVector& v, bool pretty) {
  std::string out;
  JsonWriter w(out, pretty);
  write_stored_vector(w, v);
  return out;
}

std::string doc_to_json(const Doc& d, bool pretty) {
  std::string out;
  JsonWriter w(out, pretty);
  write_doc(w, d);
  return out;
}

// Searches the known names one by one. Bit i, set by 1ull << i, marks name i as seen, so a
// repeated key throws. An unknown key returns -1 for the caller to skip.
int FieldTracker::see(const std::string& key) {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (key == names_[i]) {
      if (seen(static_cast<int>(i))) throw JsonError{"duplicate field `" + key + "`"};
      mask_ |= 1ull << i;
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Checks the indices in list order and throws on the first one not yet seen.
void FieldTracker::require(std::initializer_list<int> required) const {
  for (int i : required) {
    if (!seen(i)) throw JsonError{std::string("missing field `") + names_[static_cast<size_t>(i)] + "`"};
  }
}

namespace {

bool is_number(const Json& v) { return v.is_number(); }

// A number read as a 32-bit float the way the record readers do: integers
// convert directly, decimals are read as doubles and narrowed.
float to_f32(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_unsigned: return static_cast<float>(v.get<uint64_t>());
    case Json::value_t::number_integer: return static_cast<float>(v.get<int64_t>());
    default: return static_cast<float>(v.get<double>());
  }
}

// A number beyond the 32-bit range narrows to an infinite element, which
// would be written back as null and leave the file unreadable after the next
// checkpoint: such a vector matches no variant, like a null element.
bool narrows_to_inf(float f) { return std::isinf(f); }

double to_f64(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_unsigned: return static_cast<double>(v.get<uint64_t>());
    case Json::value_t::number_integer: return static_cast<double>(v.get<int64_t>());
    default: return v.get<double>();
  }
}

// An integer within [lo, hi]; floats do not count.
bool int_in_range(const Json& v, int64_t lo, uint64_t hi, int64_t& out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > hi) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    // The i >= 0 test keeps a negative value from being compared as a huge unsigned one.
    if (i < lo || (i >= 0 && static_cast<uint64_t>(i) > hi)) return false;
    out = i;
    return true;
  }
  return false;
}

template <typename T>
bool int_array(const Json* arr, int64_t lo, uint64_t hi, std::vector<T>& out) {
  // out is cleared first and may be left partly filled when an element fails.
  if (!arr || !arr->is_array()) return false;
  out.clear();
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    int64_t x;
    if (!int_in_range(e, lo, hi, x)) return false;
    out.push_back(static_cast<T>(x));
  }
  return true;
}

const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

// An object with integer codes and a numeric scale is int8 even if it also has data or nibbles,
// and fp16 is tried before int4. An int4 dim must be a non-negative integer; otherwise the object
// falls through to the sparse reading, where a non-number value such as the nibbles array gives
// nullopt. An empty array is an empty dense vector and an empty object an empty sparse one.
std::optional<StoredVector> stored_vector_from_value(const Json& v) {
  if (v.is_array()) {
    DenseVec out;
    out.reserve(v.size());
    for (const auto& e : v) {
      if (!is_number(e)) return std::nullopt;
      out.push_back(to_f32(e));
      if (narrows_to_inf(out.back())) return std::nullopt;
    }
    return StoredVector(std::move(out));
  }
  if (!v.is_object()) return std::nullopt;
  {
    DenseInt8 q;
    const Json* scale = member(v, "scale");
    if (int_array(member(v, "codes"), -128, 127, q.codes) && scale && is_number(*scale)) {
      q.scale = to_f32(*scale);
      // An infinite scale rejects the value outright instead of trying the later forms.
      if (narrows_to_inf(q.scale)) return std::nullopt;
      return StoredVector(std::move(q));
    }
  }
  {
    DenseFp16 q;
    if (int_array(member(v, "data"), 0, 65535, q.data)) return StoredVector(std::move(q));
  }
  {
    DenseInt4 q;
    const Json* scale = member(v, "scale");
    const Json* dim = member(v, "dim");
    int64_t d;
    if (int_array(member(v, "nibbles"), 0, 255, q.nibbles) && scale && is_number(*scale) && dim &&
        dim->is_number_unsigned()) {
      (void)d;
      q.scale = to_f32(*scale);
      if (narrows_to_inf(q.scale)) return std::nullopt;
      q.dim = dim->get<uint64_t>();
      return StoredVector(std::move(q));
    }
  }
  SparseVec sp;
  for (const auto& [k, x] : v.items()) {
    if (!is_number(x)) return std::nullopt;
    sp[k] = to_f64(x);
  }
  return StoredVector(std::move(sp));
}

StoredVector read_stored_vector(JsonReader& r) {
  // Elements that do not start like a number are skipped, not parsed, and the whole array is read
  // before the error is thrown.
  if (r.peek() == '[') {
    // Fast path for the common dense form: numbers straight into floats.
    size_t start = r.pos();
    r.begin_array();
    DenseVec out;
    bool all_numbers = true;
    while (r.next_element()) {
      char c = r.peek();
      if (c == '-' || (c >= '0' && c <= '9')) {
        out.push_back(to_f32(r.parse_number_value()));
        all_numbers = all_numbers && !narrows_to_inf(out.back());
      } else {
        all_numbers = false;
        r.skip_value();
      }
    }
    (void)start;
    if (!all_numbers) throw JsonError{kUntaggedStoredVectorError};
    return StoredVector(std::move(out));
  }
  // Any other value is parsed whole and classified by shape.
  Json v = r.parse_value();
  auto sv = stored_vector_from_value(v);
  if (!sv) throw JsonError{kUntaggedStoredVectorError};
  return std::move(*sv);
}

// Marked noreturn so readers can end on it without returning a value.
[[noreturn]] void record_invalid_type(const Json& v, const char* expected) {
  throw JsonError{"invalid type: " + JsonReader::describe(v) + ", expected " + expected};
}

namespace {

std::string read_string(JsonReader& r) { return r.parse_string(); }

bool read_bool(JsonReader& r) {
  Json v = r.parse_value();
  if (!v.is_boolean()) record_invalid_type(v, "a boolean");
  return v.get<bool>();
}

}  // namespace

// Integers outside [0, 4294967295], such as -1 or 4294967296, report an invalid value. Floats,
// strings and other types report an invalid type.
uint32_t read_record_u32(JsonReader& r) {
  Json v = r.parse_value();
  int64_t x;
  if (int_in_range(v, 0, std::numeric_limits<uint32_t>::max(), x)) return static_cast<uint32_t>(x);
  if (v.is_number_integer() || v.is_number_unsigned()) {
    throw JsonError{"invalid value: " + JsonReader::describe(v) + ", expected u32"};
  }
  record_invalid_type(v, "u32");
}

std::optional<Json> read_record_optional_value(JsonReader& r) {
  Json v = r.parse_value();
  if (v.is_null()) return std::nullopt;
  return v;
}

// Keys may come in any order, and unknown keys are skipped. id, vectors and fields are required;
// score may be missing or null, and both leave it empty. A repeated key throws through the
// tracker.
Doc read_doc(JsonReader& r) {
  if (r.peek() != '{') record_invalid_type(r.parse_value(), "struct Doc");
  Doc d;
  FieldTracker t({"id", "score", "vectors", "fields"});
  r.begin_object();
  std::string key;
  std::string name;
  while (r.next_key(key)) {
    switch (t.see(key)) {
      case 0: d.id = read_string(r); break;
      case 1: {
        Json v = r.parse_value();
        if (v.is_null()) {
          d.score.reset();
        } else if (v.is_number()) {
          d.score = to_f64(v);
        } else {
          record_invalid_type(v, "f64");
        }
        break;
      }
      case 2: {
        if (r.peek() != '{') record_invalid_type(r.parse_value(), "a map");
        r.begin_object();
        while (r.next_key(name)) d.vectors.insert_or_assign(name, read_stored_vector(r));
        break;
      }
      case 3: {
        if (r.peek() != '{') record_invalid_type(r.parse_value(), "a map");
        r.begin_object();
        while (r.next_key(name)) d.fields.insert_or_assign(name, r.parse_value());
        break;
      }
      default: r.skip_value();
    }
  }
  t.require({0, 2, 3});
  return d;
}

// Only names known to data_type_from_name are accepted; any other string throws with the list of
// expected names.
DataType read_data_type(JsonReader& r) {
  Json v = r.parse_value();
  if (!v.is_string()) record_invalid_type(v, "value of enum DataType");
  const auto& s = v.get_ref<const std::string&>();
  auto t = data_type_from_name(s);
  if (!t) {
    throw JsonError{"unknown variant `" + s + "`, expected one of " +
                    std::string(data_type_expected_list())};
  }
  return *t;
}

// index_param may be missing or null, while name, data_type and nullable are required.
FieldSchema read_field_schema(JsonReader& r) {
  if (r.peek() != '{') record_invalid_type(r.parse_value(), "struct FieldSchema");
  FieldSchema f;
  FieldTracker t({"name", "data_type", "nullable", "index_param"});
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    switch (t.see(key)) {
      case 0: f.name = read_string(r); break;
      case 1: f.data_type = read_data_type(r); break;
      case 2: f.nullable = read_bool(r); break;
      case 3: f.index_param = read_record_optional_value(r); break;
      default: r.skip_value();
    }
  }
  t.require({0, 1, 2});
  return f;
}

Result<StoredVector> stored_vector_from_json(std::string_view text) {
  // Wraps read_stored_vector with read_whole to produce a Result for the whole text.
  return read_whole<StoredVector>(text, [](JsonReader& r) { return read_stored_vector(r); });
}

Result<Doc> doc_from_json(std::string_view text) {
  return read_whole<Doc>(text, [](JsonReader& r) { return read_doc(r); });
}

}  // namespace tesk
