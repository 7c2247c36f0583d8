#include "tesk/engine/query/diskann_query.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "tesk/engine/query/collection_data.h"
#include "tesk/engine/index/families.h"
#include "tesk/engine/index/quantize.h"
#include "tesk/engine/query/query.h"
#include "tesk/engine/simd/simd.h"
#include "tesk/engine/storage/file_io.h"
#include "tesk/filter/filter.h"
#include "tesk/index_meta.h"

namespace tesk::engine {

namespace {

bool ip_like(uint32_t metric) { return metric == 2 || metric == 3; }

// Device, inode, size and modification time: a rebuilt file is renamed into
// place, so it differs in at least the inode from the file it replaces
// (whose inode stays in use while an opened index maps it).
std::optional<std::string> file_identity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

bool has_dense(const DocStore& docs, uint32_t slot, const std::string& column) {
  VectorView v = docs.vector_view(slot, column);
  return v && !v.is_sparse();
}

bool same_floats(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

bool is_diskann_type(const Json& meta) {
  const IndexTypeInfo* t = index_type_info(meta);
  return t && t->diskann_file;
}

// The index file named by `file`, which must stay inside the collection
// directory: a relative path without "." or ".." components.
std::optional<std::string> index_file_path(const std::string& dir, const std::string& file) {
  if (dir.empty() || file.empty() || file.front() == '/') return std::nullopt;
  if (file.find('\0') != std::string::npos) return std::nullopt;
  size_t start = 0;
  while (start <= file.size()) {
    size_t end = file.find('/', start);
    if (end == std::string::npos) end = file.size();
    std::string_view part(file.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    start = end + 1;
  }
  return join_path(dir, file);
}

// The list size: the metadata's "list_size" (300 when absent), overridden
// by the query parameter's "ef", else its "list_size".
uint64_t resolve_list_size(const Json& meta, const Query& q) {
  uint64_t l = index_meta::read_u64(meta, {"list_size"}, 300);
  if (q.param && q.param->is_object()) {
    if (auto v = index_meta::read_opt_u64(*q.param, {"ef", "list_size"})) l = *v;
  }
  return l;
}

// The query's expression: absent, blank or unparsable means no filter here.
filter::CompiledFilter expression_of(const Query& q) {
  if (!q.filter_expr) return {};
  const std::string& t = *q.filter_expr;
  if (std::all_of(t.begin(), t.end(), [](unsigned char ch) { return std::isspace(ch); })) return {};
  auto parsed = filter::parse_filter(t);
  if (!parsed.ok()) return {};
  return filter::CompiledFilter(std::move(*parsed));
}

}  // namespace

bool differs_from_file(const DocStore& docs, uint32_t slot, const std::string& column,
                       const DiskAnnIndex& index) {
  uint32_t node = index.node_of(docs.at(slot).id);
  if (node == UINT32_MAX) return true;
  VectorView v = docs.vector_view(slot, column);
  if (!v || v.is_sparse()) return true;
  std::vector<float> file;
  index.record_vector(node, file);
  if (v.kind == VectorView::Kind::Dense) return !same_floats(v.dense, file);
  const StoredVector& s = *v.stored;
  if (const auto* d = std::get_if<DenseVec>(&s)) return !same_floats(*d, file);
  if (const auto* h = std::get_if<DenseFp16>(&s)) return !(quantize_fp16(file) == *h);
  if (const auto* b = std::get_if<DenseInt8>(&s)) return !(quantize_i8(file) == *b);
  if (const auto* n = std::get_if<DenseInt4>(&s)) {
    auto [nibbles, scale] = quantize_i4(file);
    return !(n->nibbles == nibbles && n->scale == scale && n->dim == file.size());
  }
  return true;
}

Result<std::shared_ptr<const DiskAnnIndex>> DiskAnnCache::index(const std::string& column,
                                                                const std::string& path) const {
  std::optional<std::string> id = file_identity(path);
  std::lock_guard<std::mutex> lk(mu_);
  for (const Opened& o : opened_) {
    if (o.column == column && o.path == path && id && o.identity == *id) return o.index;
  }
  auto opened = DiskAnnIndex::open(path);
  if (!opened.ok()) return std::move(opened).error();
  std::erase_if(opened_, [&](const Opened& o) { return o.column == column; });
  deltas_.forget(column);
  opened_.push_back(Opened{column, path, id.value_or(""), *opened});
  return *opened;
}

std::shared_ptr<const std::vector<uint32_t>> DiskAnnCache::delta(
    const DocStore& docs, const std::string& column,
    const std::shared_ptr<const DiskAnnIndex>& index) const {
  return deltas_.get(column, index, docs.version(), [&] {
    auto slots = std::make_shared<std::vector<uint32_t>>();
    docs.for_each_slot([&](uint32_t slot, const Doc&) {
      if (has_dense(docs, slot, column) && differs_from_file(docs, slot, column, *index)) {
        slots->push_back(slot);
      }
    });
    return slots;
  });
}

void DiskAnnCache::on_insert(const DocStore& docs, uint32_t slot, uint64_t base_version) {
  deltas_.patch(base_version, docs.version(),
                [&](const std::string& column, const void* index, std::vector<uint32_t>& slots) {
                  const auto& file = *static_cast<const DiskAnnIndex*>(index);
                  if (has_dense(docs, slot, column) && differs_from_file(docs, slot, column, file)) {
                    auto it = std::lower_bound(slots.begin(), slots.end(), slot);
                    if (it == slots.end() || *it != slot) slots.insert(it, slot);
                  }
                });
}

void DiskAnnCache::on_remove(const DocStore& docs, uint32_t slot, uint64_t base_version) {
  deltas_.patch(base_version, docs.version(),
                [&](const std::string&, const void*, std::vector<uint32_t>& slots) {
                  auto it = std::lower_bound(slots.begin(), slots.end(), slot);
                  if (it != slots.end() && *it == slot) slots.erase(it);
                });
}

void DiskAnnCache::forget(const std::string& column) {
  std::lock_guard<std::mutex> lk(mu_);
  std::erase_if(opened_, [&](const Opened& o) { return o.column == column; });
  deltas_.forget(column);
}

void DiskAnnCache::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  opened_.clear();
  deltas_.clear();
}

std::optional<Result<std::vector<Doc>>> diskann_query(const CollectionData& c, const Query& q,
                                                      uint64_t topk,
                                                      const std::string& collection_dir) {
  const std::string& column = q.field_name;
  const VectorSchema* col = nullptr;
  for (const VectorSchema& v : c.schema.vectors) {
    if (v.name == column) col = &v;
  }
  if (!col || !col->index_param || !col->index_param->is_object() || !q.vector) {
    return std::nullopt;
  }
  const Json& meta = *col->index_param;
  const std::string* file = index_meta::as_string(index_meta::find(meta, "file"));
  if (!is_diskann_type(meta) || !file) return std::nullopt;
  std::optional<std::string> path = index_file_path(collection_dir, *file);
  if (!path) return std::nullopt;

  const uint64_t list_size = resolve_list_size(meta, q);
  std::vector<float> query(q.vector->begin(), q.vector->end());
  auto opened = c.diskann.index(column, *path);
  if (!opened.ok()) return Result<std::vector<Doc>>(std::move(opened).error());
  const std::shared_ptr<const DiskAnnIndex>& idx = *opened;

  const filter::CompiledFilter expr = expression_of(q);
  const bool filtered =
      (q.filter && !q.filter->empty()) || expr.state() != filter::CompiledFilter::State::None;
  const DocStore& docs = c.docs;
  auto matches = [&](uint32_t slot) {
    return !filtered || filter::matches_filter(docs.at(slot), q.filter, expr);
  };
  const bool ip = ip_like(idx->metric());
  std::vector<float> scratch;
  auto exact_score = [&](uint32_t slot, float& out) {
    auto v = docs.dense_f32(slot, column, scratch);
    if (!v) return false;
    const size_t n = std::min(query.size(), v->size());
    out = ip ? -dot(query.data(), v->data(), n) : l2sq(query.data(), v->data(), n);
    return true;
  };

  struct Cand {
    float score;  // lower is better
    uint32_t slot;
  };
  std::vector<Cand> cands;
  // Every matching document holding a dense vector, scored exactly: what a
  // filtered query falls back on when a walk would see too few matches.
  auto score_all_matching = [&] {
    cands.clear();
    docs.for_each_slot([&](uint32_t slot, const Doc&) {
      if (!has_dense(docs, slot, column) || !matches(slot)) return;
      float score;
      if (exact_score(slot, score)) cands.push_back({score, slot});
    });
    return static_cast<uint64_t>(cands.size());
  };

  uint64_t fetch = std::max(topk * 4, topk + 16);
  uint64_t width = list_size;
  bool exact = false;
  if (filtered) {
    // Selectivity from an evenly spread sample of the documents. Few
    // matches: score them all, no walk. Many: walk wide enough that the
    // hits hold about as many matches as an unfiltered query would hold
    // hits.
    constexpr uint64_t kSample = 256;
    const uint64_t slots = docs.slot_count(), n = docs.size();
    uint64_t taken = 0, hits = 0;
    for (uint64_t s = 0; s < slots; s += std::max<uint64_t>(1, slots / kSample)) {
      if (!docs.is_live(static_cast<uint32_t>(s))) continue;
      ++taken;
      hits += matches(static_cast<uint32_t>(s));
    }
    const double selectivity =
        taken == 0 ? 0.0
                   : (hits == 0 ? 0.5 : static_cast<double>(hits)) / static_cast<double>(taken);
    const double est = selectivity * static_cast<double>(n);
    if (est * est <= static_cast<double>(fetch) * static_cast<double>(n)) {
      exact = true;
    } else {
      const double wider = std::ceil(static_cast<double>(fetch) / selectivity);
      fetch = static_cast<uint64_t>(std::min(wider, static_cast<double>(idx->node_count())));
      fetch = std::max<uint64_t>(fetch, 1);
      width = std::max(width, fetch);
    }
  }

  const std::vector<uint32_t> seeds = [&] {
    std::vector<uint32_t> out;
    if (const Json* arr = index_meta::find(meta, "seed_nodes"); arr && arr->is_array()) {
      for (const Json& v : *arr) {
        if (auto s = index_meta::as_u64(&v); s && *s < UINT32_MAX) {
          out.push_back(static_cast<uint32_t>(*s));
        }
      }
    }
    return out;
  }();
  if (exact) {
    c.record_diskann_query(score_all_matching());
  } else {
    DiskAnnIndex::SearchResult found = idx->search_raw(query, fetch, width, 2, seeds);
    uint64_t visited = found.visited;
    auto changed = c.diskann.delta(docs, column, idx);
    cands.reserve(found.hits.size() + changed->size());
    // Hits come nearest first and their scores keep that order, so once
    // enough of them are taken every later one ranks after those (a tie
    // keeps the earlier): the rest are not resolved to their documents.
    // Enough is topk distinct documents (a node expanded twice is among the
    // hits twice) and one more per changed document, which may share an id
    // with a hit and take its place.
    const uint64_t hits_needed = topk + changed->size();
    uint64_t taken_hits = 0;
    std::vector<uint32_t> hit_slots;
    for (const DiskAnnIndex::Hit& h : found.hits) {
      if (taken_hits >= hits_needed) break;
      if (h.node >= idx->node_count()) continue;
      // The document a hit stands for is the last one with its id; one whose
      // vector is no longer the file's is scored below with its own vector.
      uint32_t slot = docs.last_slot(idx->id(h.node));
      if (slot == DocStore::kNone) continue;
      if (std::binary_search(changed->begin(), changed->end(), slot)) continue;
      if (!matches(slot)) continue;
      cands.push_back({ip ? h.distance : h.distance * h.distance, slot});
      if (std::find(hit_slots.begin(), hit_slots.end(), slot) == hit_slots.end()) {
        hit_slots.push_back(slot);
        ++taken_hits;
      }
    }
    for (uint32_t slot : *changed) {
      float score;
      if (matches(slot) && exact_score(slot, score)) cands.push_back({score, slot});
    }
    // A filtered walk that came back with fewer matching documents than
    // asked for, while the file holds more nodes than it returned, may have
    // missed some: the matching documents are scored exactly instead.
    if (filtered && cands.size() < topk && found.hits.size() < idx->node_count()) {
      visited += score_all_matching();
    }
    c.record_diskann_query(visited);
  }
  std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
    return a.score < b.score || (std::isnan(b.score) && !std::isnan(a.score));
  });

  std::vector<Doc> out;
  std::unordered_set<std::string_view> taken;
  for (const Cand& k : cands) {
    if (out.size() >= topk) break;
    const Doc& d = docs.at(k.slot);
    if (taken.count(d.id)) continue;
    taken.insert(d.id);
    Doc copy = docs.materialize(k.slot);
    copy.score = -static_cast<double>(k.score);
    out.push_back(std::move(copy));
  }
  return Result<std::vector<Doc>>(std::move(out));
}

}  // namespace tesk::engine
