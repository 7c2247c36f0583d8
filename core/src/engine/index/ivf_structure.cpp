// The in-memory IVF structure, its parsing from index metadata, and the
// process-wide cache that keeps it between queries.
#include "tesk/engine/index/ivf_structure.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <mutex>

#include "tesk/index_meta.h"

namespace tesk::engine {

std::optional<uint32_t> IvfStructure::id_number(std::string_view id) const {
  auto it = numbers_.find(id);
  if (it == numbers_.end()) return std::nullopt;
  return it->second;
}

void IvfStructure::add_list(const std::vector<std::string_view>& ids) {
  for (std::string_view id : ids) {
    auto [it, inserted] = numbers_.try_emplace(std::string(id), 0u);
    if (inserted) {
      it->second = static_cast<uint32_t>(id_text_.size());
      id_text_.push_back(&it->first);
    }
    entries_.push_back(it->second);
  }
  list_offsets_.push_back(static_cast<uint32_t>(entries_.size()));
}

namespace {

// A JSON number as a 32-bit float, converted straight from its own kind so
// that a large integer rounds once.
float number_to_f32(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_unsigned: return static_cast<float>(v.get<uint64_t>());
    case Json::value_t::number_integer: return static_cast<float>(v.get<int64_t>());
    default: return static_cast<float>(v.get<double>());
  }
}

}  // namespace

std::optional<FloatRows> parse_centroids(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  size_t floats = 0;
  for (const Json& c : value) {
    if (!c.is_array()) return std::nullopt;
    for (const Json& x : c) {
      // A number beyond the 32-bit range is refused like a non-number: as
      // infinity it would be written back as null.
      if (!x.is_number() || std::isinf(number_to_f32(x))) return std::nullopt;
    }
    floats += c.size();
  }
  FloatRows rows;
  rows.reserve(value.size(), floats);
  std::vector<float> row;
  for (const Json& c : value) {
    row.clear();
    for (const Json& x : c) row.push_back(number_to_f32(x));
    rows.push_back(row);
  }
  return rows;
}

std::optional<std::vector<std::vector<std::string_view>>> parse_postings(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::vector<std::string_view>> out;
  out.reserve(value.size());
  for (const Json& list : value) {
    if (!list.is_array()) return std::nullopt;
    std::vector<std::string_view>& ids = out.emplace_back();
    ids.reserve(list.size());
    for (const Json& id : list) {
      if (!id.is_string()) return std::nullopt;
      ids.push_back(id.get_ref<const std::string&>());
    }
  }
  return out;
}

std::shared_ptr<const IvfStructure> parse_ivf_structure(const Json* centroids,
                                                        const Json* postings) {
  if (!centroids || !postings) return nullptr;
  std::optional<FloatRows> rows = parse_centroids(*centroids);
  if (!rows) return nullptr;
  auto lists = parse_postings(*postings);
  if (!lists) return nullptr;
  auto s = std::make_shared<IvfStructure>();
  s->centroids = std::move(*rows);
  for (const auto& ids : *lists) s->add_list(ids);
  return s;
}

namespace {

// FNV-1a over raw bytes; enough to tell two clusterings apart.
struct Fingerprint {
  uint64_t h = 1469598103934665603ull;
  void bytes(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
      h ^= b[i];
      h *= 1099511628211ull;
    }
  }
  void u64(uint64_t v) { bytes(&v, sizeof v); }
  void value(const Json& v) {
    u64(static_cast<uint64_t>(v.type()));
    switch (v.type()) {
      case Json::value_t::string: {
        const std::string& s = v.get_ref<const std::string&>();
        u64(s.size());
        bytes(s.data(), s.size());
        break;
      }
      case Json::value_t::number_float: {
        double d = v.get<double>();
        bytes(&d, sizeof d);
        break;
      }
      case Json::value_t::number_unsigned: u64(v.get<uint64_t>()); break;
      case Json::value_t::number_integer: u64(static_cast<uint64_t>(v.get<int64_t>())); break;
      default: break;
    }
  }
  // Shape of an array of arrays: its length and, per inner array, the
  // length and the first and last element.
  void nested(const Json* v) {
    if (!v) {
      u64(~0ull);
      return;
    }
    u64(static_cast<uint64_t>(v->type()));
    if (!v->is_array()) return;
    u64(v->size());
    for (const Json& inner : *v) {
      u64(static_cast<uint64_t>(inner.type()));
      if (!inner.is_array()) continue;
      u64(inner.size());
      if (!inner.empty()) {
        value(inner.front());
        value(inner.back());
      }
    }
  }
};

struct CacheKey {
  const Json* centroids;
  const Json* postings;
  uint64_t fingerprint;
  bool operator==(const CacheKey&) const = default;
};

CacheKey key_of(const Json& meta) {
  CacheKey k{index_meta::find(meta, "coarse_centroids"), index_meta::find(meta, "postings"), 0};
  Fingerprint f;
  f.nested(k.centroids);
  f.nested(k.postings);
  k.fingerprint = f.h;
  return k;
}

// A few columns are queried at a time; each entry can hold a whole index,
// so the cache stays small and drops the least recently used entry.
constexpr size_t kCacheCapacity = 16;

struct CacheEntry {
  CacheKey key;
  std::shared_ptr<const IvfStructure> structure;  // null: the arrays do not parse
};

std::mutex g_cache_mu;
std::list<CacheEntry> g_cache;  // most recently used first

}  // namespace

std::shared_ptr<const IvfStructure> ivf_structure_for(const Json& meta) {
  CacheKey key = key_of(meta);
  if (!key.centroids || !key.postings) return nullptr;
  {
    std::lock_guard<std::mutex> lk(g_cache_mu);
    for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
      if (it->key == key) {
        g_cache.splice(g_cache.begin(), g_cache, it);
        return g_cache.front().structure;
      }
    }
  }
  // Parsed outside the lock: other columns' queries need not wait. Two
  // queries racing on a new object both parse it; the results are equal.
  std::shared_ptr<const IvfStructure> s = parse_ivf_structure(key.centroids, key.postings);
  std::lock_guard<std::mutex> lk(g_cache_mu);
  std::erase_if(g_cache, [&](const CacheEntry& e) { return e.key == key; });
  g_cache.push_front({key, s});
  if (g_cache.size() > kCacheCapacity) g_cache.pop_back();
  return s;
}

void attach_ivf_structure(VectorSchema& v) {
  v.ivf.reset();
  v.ivf_centroids_source = v.ivf_postings_source = nullptr;
  if (!v.index_param || !v.index_param->is_object()) return;
  const Json* centroids = index_meta::find(*v.index_param, "coarse_centroids");
  const Json* postings = index_meta::find(*v.index_param, "postings");
  if (!centroids || !postings) return;
  v.ivf = parse_ivf_structure(centroids, postings);
  if (!v.ivf) return;
  v.ivf_centroids_source = centroids;
  v.ivf_postings_source = postings;
}

std::shared_ptr<const IvfStructure> column_ivf_structure(const VectorSchema& v) {
  if (!v.index_param || !v.index_param->is_object()) return nullptr;
  const Json* centroids = index_meta::find(*v.index_param, "coarse_centroids");
  const Json* postings = index_meta::find(*v.index_param, "postings");
  if (!centroids || !postings) return nullptr;
  if (v.ivf && centroids == v.ivf_centroids_source && postings == v.ivf_postings_source) {
    return v.ivf;
  }
  return ivf_structure_for(*v.index_param);
}

IvfCounts ivf_counts_of(const Json& meta) {
  IvfCounts counts;
  if (std::shared_ptr<const IvfStructure> s = ivf_structure_for(meta)) {
    counts.centroids = s->centroid_count();
    counts.posting_entries = s->posting_entry_count();
    return counts;
  }
  const Json* centroids = index_meta::find(meta, "coarse_centroids");
  if (centroids && centroids->is_array()) counts.centroids = centroids->size();
  const Json* postings = index_meta::find(meta, "postings");
  if (postings && postings->is_array()) {
    for (const Json& list : *postings) {
      if (list.is_array()) counts.posting_entries += list.size();
    }
  }
  return counts;
}

void clear_ivf_structure_cache() {
  std::lock_guard<std::mutex> lk(g_cache_mu);
  g_cache.clear();
}

}  // namespace tesk::engine
