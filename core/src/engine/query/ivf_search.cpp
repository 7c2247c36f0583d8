// IVF candidate search: the fast path over stored lists, the slow path that
// clusters at query time, and the caches that keep both cheap.
#include "tesk/engine/query/ivf_search.h"

#include "tesk/engine/index/families.h"

#include <algorithm>
#include <cmath>
#include <list>
#include <memory>
#include <mutex>

#include "tesk/engine/query/collection_data.h"
#include "tesk/engine/index/ivf_structure.h"
#include "tesk/engine/query/query.h"
#include "tesk/engine/simd/simd.h"
#include "tesk/index_meta.h"

namespace tesk::engine {

// ---- the adapter over the document store ----

CollectionIvfSource::CollectionIvfSource(const CollectionData& c, std::string column)
    : c_(c), column_(std::move(column)) {}

uint32_t CollectionIvfSource::slot_count() const {
  return c_.docs.slot_count();
}

bool CollectionIvfSource::is_live(uint32_t slot) const {
  return c_.docs.is_live(slot);
}

const float* CollectionIvfSource::dense_row(uint32_t slot) const {
  return c_.docs.rows(column_).row(slot);
}

uint32_t CollectionIvfSource::row_dim() const {
  return c_.docs.rows(column_).dim();
}

uint32_t CollectionIvfSource::last_slot(std::string_view id) const {
  uint32_t s = c_.docs.last_slot(id);
  return s == DocStore::kNone ? kNoSlot : s;
}

std::optional<std::span<const float>> CollectionIvfSource::mapped_vector(
    uint32_t slot, std::vector<float>& scratch) const {
  // Later documents win: the last document of the id chain whose vector
  // decodes.
  uint32_t found = DocStore::kNone;
  for (uint32_t s = c_.docs.first_slot(c_.docs.at(slot).id); s != DocStore::kNone;
       s = c_.docs.next_slot_same_id(s)) {
    VectorView v = c_.docs.vector_view(s, column_);
    if (v && !v.is_sparse()) found = s;
  }
  if (found == DocStore::kNone) return std::nullopt;
  return c_.docs.dense_f32(found, column_, scratch);
}

// ---- shared pieces ----

uint64_t ceil_sqrt_u64(uint64_t n) {
  auto r = static_cast<uint64_t>(std::sqrt(static_cast<double>(n)));
  // The double estimate can be off by one either way near large squares.
  while (r > 0 && static_cast<unsigned __int128>(r) * r > n) --r;
  while (static_cast<unsigned __int128>(r + 1) * (r + 1) <= n) ++r;
  return static_cast<unsigned __int128>(r) * r == n ? r : r + 1;
}

namespace {

// Probe order: distance ascending, a NaN distance after every number, then
// the earlier position.
bool probe_before(const IvfProbe& a, const IvfProbe& b) {
  bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
  if (an != bn) return bn;
  if (!an && a.distance != b.distance) return a.distance < b.distance;
  return a.position < b.position;
}

std::vector<IvfProbe> rank_probes(std::vector<IvfProbe> probes, size_t count) {
  count = std::min(count, probes.size());
  std::partial_sort(probes.begin(), probes.begin() + static_cast<ptrdiff_t>(count), probes.end(),
                    probe_before);
  probes.resize(count);
  return probes;
}

bool admitted(const std::vector<uint32_t>* allowed, uint32_t slot) {
  return !allowed || std::binary_search(allowed->begin(), allowed->end(), slot);
}

// ---- fast path: posting id numbers to slots ----

// Resolving a posting id is a hash lookup in the document store. A query
// probes a few lists, so a first query after a write resolves just those
// ids; a second query on the same documents builds a table of every id
// (one pass over the structure) that later queries read without hashing.
//
// Scoring the candidates reads their rows, which lie scattered over the
// column: each costs a trip to memory. Once several queries have run on the
// same documents, the rows are also copied in posting order, so that a
// probed list is read in sequence. The copy holds exactly the floats of the
// rows at this write generation, and is dropped with it.
struct ListRows {
  uint32_t dim = 0;
  std::vector<float> data;      // entry e at data[e * dim]
  std::vector<uint8_t> present;  // whether entry e's document has a row

  const float* row(size_t entry) const {
    return present[entry] ? data.data() + entry * dim : nullptr;
  }
};

struct SlotTableEntry {
  std::shared_ptr<const IvfStructure> structure;  // held: its address stays unique
  uint64_t generation;
  std::shared_ptr<const std::vector<uint32_t>> table;  // null until asked twice
  uint32_t uses = 0;
  std::shared_ptr<const ListRows> rows;  // null until kRowsAfter queries
};

struct SlotLookup {
  std::shared_ptr<const std::vector<uint32_t>> table;
  std::shared_ptr<const ListRows> rows;
};

// One k-means round over the admitted documents: what a query needs of it
// is the updated centroids and the members of each cluster.
struct SlowClustering {
  FloatRows centroids;
  std::vector<std::vector<uint32_t>> member_slots;
};

struct SlowKey {
  std::string column;
  uint64_t offset;
  uint64_t n_list;
  uint64_t allowed_hash;  // 0 without a pre-filter
  bool has_allowed;
  uint64_t generation;
  uint32_t slot_count;
  bool operator==(const SlowKey&) const = default;
};

}  // namespace

struct IvfSearchCache::State {
  std::mutex slot_mu;
  std::list<SlotTableEntry> slot_tables;  // most recently used first
  std::mutex slow_mu;
  std::list<std::pair<SlowKey, std::shared_ptr<const SlowClustering>>> slow;
};

IvfSearchCache::IvfSearchCache() : state(std::make_unique<State>()) {}
IvfSearchCache::~IvfSearchCache() = default;
IvfSearchCache::IvfSearchCache(const IvfSearchCache&) : IvfSearchCache() {}
IvfSearchCache& IvfSearchCache::operator=(const IvfSearchCache&) {
  clear();
  return *this;
}

void IvfSearchCache::clear() {
  {
    std::lock_guard<std::mutex> lk(state->slot_mu);
    state->slot_tables.clear();
  }
  std::lock_guard<std::mutex> lk(state->slow_mu);
  state->slow.clear();
}

namespace {

constexpr size_t kSlotTableCapacity = 16;
// Queries on one generation before its rows are copied: the copy costs
// about as much as a few queries read, so a write every query or two never
// pays for it.
constexpr uint32_t kRowsAfter = 4;
// Copies kept at once (each is as large as its column's vectors).
constexpr size_t kRowCopies = 2;

std::shared_ptr<const ListRows> copy_list_rows(const IvfStructure& s,
                                               const std::vector<uint32_t>& table,
                                               const IvfDocSource& docs) {
  auto out = std::make_shared<ListRows>();
  out->dim = docs.row_dim();
  out->data.resize(s.entry_count() * size_t(out->dim));
  out->present.assign(s.entry_count(), 0);
  for (size_t l = 0; l < s.list_count(); ++l) {
    size_t e = s.list_start(l);
    for (uint32_t n : s.list(l)) {
      uint32_t slot = table[n];
      if (slot != IvfDocSource::kNoSlot) {
        if (const float* row = docs.dense_row(slot)) {
          std::copy(row, row + out->dim, out->data.begin() + e * out->dim);
          out->present[e] = 1;
        }
      }
      ++e;
    }
  }
  return out;
}

SlotLookup slot_table_for(const std::shared_ptr<const IvfStructure>& s, const IvfSearchRequest& r,
                          const IvfDocSource& docs) {
  if (!r.cache) return {};
  IvfSearchCache::State& st = *r.cache->state;
  auto same = [&](const SlotTableEntry& e) {
    return e.structure == s && e.generation == r.write_generation;
  };
  std::shared_ptr<const std::vector<uint32_t>> table;
  {
    std::lock_guard<std::mutex> lk(st.slot_mu);
    auto it = std::find_if(st.slot_tables.begin(), st.slot_tables.end(), same);
    if (it == st.slot_tables.end()) {
      // First sight of these documents: remember them, resolve directly.
      // Entries of older generations of the same index are dead now.
      std::erase_if(st.slot_tables, [&](const SlotTableEntry& e) { return e.structure == s; });
      st.slot_tables.push_front({s, r.write_generation, nullptr, 0, nullptr});
      if (st.slot_tables.size() > kSlotTableCapacity) st.slot_tables.pop_back();
      return {};
    }
    st.slot_tables.splice(st.slot_tables.begin(), st.slot_tables, it);
    ++it->uses;
    if (it->rows || (it->table && (it->uses < kRowsAfter || docs.row_dim() == 0))) {
      return {it->table, it->rows};
    }
    table = it->table;
  }
  // Built outside the lock; a racing query may build the same things.
  SlotLookup built;
  if (!table) {
    auto fresh = std::make_shared<std::vector<uint32_t>>(s->id_count());
    for (uint32_t n = 0; n < s->id_count(); ++n) (*fresh)[n] = docs.last_slot(s->id_text(n));
    built.table = fresh;
  } else {
    built.table = table;
    built.rows = copy_list_rows(*s, *table, docs);
  }
  std::lock_guard<std::mutex> lk(st.slot_mu);
  auto it = std::find_if(st.slot_tables.begin(), st.slot_tables.end(), same);
  if (it != st.slot_tables.end()) {
    if (!it->table) it->table = built.table;
    if (built.rows && !it->rows) {
      it->rows = built.rows;
      size_t kept = 0;
      for (SlotTableEntry& e : st.slot_tables) {
        if (e.rows && ++kept > kRowCopies) e.rows.reset();
      }
    }
  }
  return built;
}

// The distance of the query to each probe's centroid, four centroids at a
// time (each the same float as ivf_distance gives it). Every centroid has
// the query's length.
void score_probes(const FloatRows& centroids, std::span<const float> query,
                  std::vector<IvfProbe>& probes) {
  size_t i = 0;
  for (; i + 4 <= probes.size(); i += 4) {
    const float* rows[4];
    for (size_t k = 0; k < 4; ++k) rows[k] = centroids.row(probes[i + k].position).data();
    float d[4];
    l2sq4(query.data(), rows, query.size(), d);
    for (size_t k = 0; k < 4; ++k) probes[i + k].distance = d[k];
  }
  for (; i < probes.size(); ++i) {
    probes[i].distance = ivf_distance(query, centroids.row(probes[i].position));
  }
}

std::optional<IvfCandidates> fast_path(const std::shared_ptr<const IvfStructure>& s,
                                       const IvfSearchRequest& r, const IvfDocSource& docs,
                                       uint64_t n_list, uint64_t nprobe) {
  // Centroids of the query's length, at most n_list of them, in stored
  // order. Each keeps its stored position: list i belongs to centroid i even
  // when centroids of other lengths were passed over.
  std::vector<IvfProbe> probes;
  for (size_t i = 0; i < s->centroids.size() && probes.size() < n_list; ++i) {
    if (s->centroids.row(i).size() != r.query.size()) continue;
    probes.push_back({0.0f, static_cast<uint32_t>(i)});
  }
  if (probes.empty()) return std::nullopt;
  score_probes(s->centroids, r.query, probes);
  size_t count = static_cast<size_t>(std::min<uint64_t>(nprobe, SIZE_MAX));
  const bool filtered = static_cast<bool>(r.matches);
  // A filtered search may go on past the nprobe nearest lists.
  const size_t ranked = filtered ? probes.size() : count;
  probes = rank_probes(std::move(probes), ranked);
  count = std::min(count, probes.size());

  IvfCandidates out;
  out.path = IvfPath::Fast;
  uint64_t target = r.limit;
  if (filtered) {
    // What the unfiltered search would propose: the nprobe nearest lists,
    // cut to the limit.
    uint64_t held = 0;
    for (size_t i = 0; i < count; ++i) {
      if (probes[i].position < s->list_count()) held += s->list(probes[i].position).size();
    }
    target = std::min<uint64_t>(r.limit, std::max<uint64_t>(held, 1));
    if (r.exact_when_few) {
      if (auto few = r.exact_when_few(target)) {
        out.slots = std::move(*few);
        out.exact = true;
        return out;
      }
    }
  }
  SlotLookup lookup = slot_table_for(s, r, docs);
  const std::vector<uint32_t>* table = lookup.table.get();
  const ListRows* rows = lookup.rows.get();
  out.hold = lookup.rows;
  for (size_t pi = 0; pi < probes.size(); ++pi) {
    const IvfProbe& p = probes[pi];
    if (pi >= count && out.slots.size() >= target) break;
    if (p.position >= s->list_count()) continue;
    size_t entry = s->list_start(p.position);
    for (uint32_t n : s->list(p.position)) {
      const size_t e = entry++;
      uint32_t slot = table ? (*table)[n] : docs.last_slot(s->id_text(n));
      if (slot == IvfDocSource::kNoSlot || !admitted(r.allowed_slots, slot)) continue;
      if (filtered && !r.matches(slot)) continue;
      out.slots.push_back(slot);
      if (rows) out.rows.push_back(rows->row(e));
      if (out.slots.size() >= r.limit) return out;
    }
  }
  return out;
}

// ---- slow path: clustering at query time ----

uint64_t hash_slots(const std::vector<uint32_t>& slots) {
  uint64_t h = 1469598103934665603ull ^ slots.size();
  for (uint32_t s : slots) {
    h ^= s;
    h *= 1099511628211ull;
  }
  return h;
}

constexpr size_t kSlowCacheCapacity = 8;

std::shared_ptr<const SlowClustering> cluster_documents(const IvfSearchRequest& r,
                                                        const IvfDocSource& docs,
                                                        uint64_t n_list) {
  // Pairs: admitted documents from the offset on that have an entry in the
  // dense vector map, with that entry's vector (copied: the clustering
  // reads every vector many times).
  std::vector<uint32_t> pair_slots;
  FloatRows pair_vectors;
  std::vector<float> scratch;
  uint64_t rank = 0;
  for (uint32_t s = 0; s < docs.slot_count(); ++s) {
    if (!docs.is_live(s)) continue;
    if (rank++ < r.offset) continue;
    if (!admitted(r.allowed_slots, s)) continue;
    std::optional<std::span<const float>> v = docs.mapped_vector(s, scratch);
    if (!v) continue;
    pair_slots.push_back(s);
    pair_vectors.push_back(*v);
  }
  auto out = std::make_shared<SlowClustering>();
  if (pair_slots.empty()) return out;
  std::vector<std::span<const float>> vectors;
  vectors.reserve(pair_vectors.size());
  for (size_t i = 0; i < pair_vectors.size(); ++i) vectors.push_back(pair_vectors.row(i));
  size_t k = static_cast<size_t>(std::min<uint64_t>(vectors.size(), n_list));
  FloatRows seeds = choose_diverse_dense_seeds(vectors, k);
  std::vector<std::vector<uint32_t>> clusters =
      clusters_of(assign_to_centroids(vectors, seeds), seeds.size());
  out->centroids = recompute_centroids(clusters, vectors, seeds);
  out->member_slots.resize(clusters.size());
  for (size_t c = 0; c < clusters.size(); ++c) {
    out->member_slots[c].reserve(clusters[c].size());
    for (uint32_t m : clusters[c]) out->member_slots[c].push_back(pair_slots[m]);
  }
  return out;
}

std::shared_ptr<const SlowClustering> slow_clustering_for(const IvfSearchRequest& r,
                                                          const IvfDocSource& docs,
                                                          uint64_t n_list) {
  if (!r.cache) return cluster_documents(r, docs, n_list);
  IvfSearchCache::State& st = *r.cache->state;
  SlowKey key{std::string(r.column),
              r.offset,
              n_list,
              r.allowed_slots ? hash_slots(*r.allowed_slots) : 0,
              r.allowed_slots != nullptr,
              r.write_generation,
              docs.slot_count()};
  {
    std::lock_guard<std::mutex> lk(st.slow_mu);
    for (auto it = st.slow.begin(); it != st.slow.end(); ++it) {
      if (it->first == key) {
        st.slow.splice(st.slow.begin(), st.slow, it);
        return st.slow.front().second;
      }
    }
  }
  std::shared_ptr<const SlowClustering> c = cluster_documents(r, docs, n_list);
  std::lock_guard<std::mutex> lk(st.slow_mu);
  // An older generation of the same column is dead weight now.
  std::erase_if(st.slow, [&](const auto& e) {
    return e.first == key ||
           (e.first.column == key.column && e.first.generation != key.generation);
  });
  st.slow.emplace_front(std::move(key), c);
  if (st.slow.size() > kSlowCacheCapacity) st.slow.pop_back();
  return c;
}

IvfCandidates slow_path(const IvfSearchRequest& r, const IvfDocSource& docs, uint64_t n_list,
                        uint64_t nprobe) {
  IvfCandidates out;
  out.path = IvfPath::Slow;
  std::shared_ptr<const SlowClustering> c = slow_clustering_for(r, docs, n_list);
  if (c->centroids.empty()) return out;
  size_t count = static_cast<size_t>(std::min<uint64_t>(c->centroids.size(), nprobe));
  for (const IvfProbe& p : sorted_centroid_probes(c->centroids, r.query, count)) {
    for (uint32_t slot : c->member_slots[p.position]) {
      out.slots.push_back(slot);
      if (out.slots.size() >= r.limit) return out;
    }
  }
  return out;
}

}  // namespace

std::vector<IvfProbe> sorted_centroid_probes(const FloatRows& centroids,
                                             std::span<const float> query, size_t count) {
  std::vector<IvfProbe> probes;
  probes.reserve(centroids.size());
  for (size_t i = 0; i < centroids.size(); ++i) {
    probes.push_back({ivf_distance(query, centroids.row(i)), static_cast<uint32_t>(i)});
  }
  return rank_probes(std::move(probes), count);
}

std::optional<IvfCandidates> ivf_candidate_docs(const IvfSearchRequest& r,
                                                const IvfDocSource& docs) {
  const MergedParam& merged = *r.merged;
  if (!merged.is_object()) return std::nullopt;
  const IndexTypeInfo* type = index_type_info_of(merged.find("type"));
  if (!type || !type->ivf_search) return std::nullopt;
  uint64_t n_list = index_meta::as_u64(merged.find("n_list")).value_or(0);
  std::optional<uint64_t> given = index_meta::as_u64(merged.find("nprobe"));
  uint64_t nprobe = given && *given != 0 ? *given : ceil_sqrt_u64(n_list);
  if (n_list <= 1 || nprobe == 0 || r.sparse_query) return std::nullopt;

  // The column's own lists, unless the query's parameter carries arrays
  // of its own (or the metadata holds arrays that do not parse): those are
  // read for this query only, a member they lack taken from the column.
  const Json* centroids = merged.find("coarse_centroids");
  const Json* postings = merged.find("postings");
  std::shared_ptr<const IvfStructure> s = r.column_structure;
  if (centroids || postings) {
    Json filled;
    if (r.column_structure && !centroids) {
      filled = ivf_centroids_json(*r.column_structure);
      centroids = &filled;
    } else if (r.column_structure && !postings) {
      filled = ivf_postings_json(*r.column_structure);
      postings = &filled;
    }
    s = parse_ivf_structure(centroids, postings);
  }
  if (s) return fast_path(s, r, docs, n_list, nprobe);
  return slow_path(r, docs, n_list, nprobe);
}

}  // namespace tesk::engine
