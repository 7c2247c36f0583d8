// A name -> value map kept as one sorted array: the map type of a document's
// fields and vectors.
//
// A document holds a handful of named values, and a store holds millions of
// documents, so the per-entry and per-map overheads dominate. std::map costs
// a 32-byte node header plus an allocation per entry and 48 bytes per empty
// map; this map is a single pointer (null when empty) to one block holding
// the entry count and the entries sorted by name, byte-wise ascending, which
// is the order std::map<std::string, V> iterates in.
//
// The block's capacity is a function of the size alone: exactly the size up
// to kExactUpTo entries, the next power of two above that. A small map so
// never carries slack, wherever it was built or edited, and a large one
// still grows in amortised constant time. The price is a reallocation on
// every insertion or erasure that changes a small map's size.
//
// It offers the part of std::map's interface the engine uses. Unlike
// std::map, an insertion or erasure invalidates every iterator, pointer and
// reference into the map (erase returns a valid iterator to the next entry).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "tesk/compact_string.h"

namespace tesk {

template <typename V>
class FlatMap {
 public:
  struct Entry {
    CompactString first;
    V second;
  };
  using key_type = CompactString;
  using mapped_type = V;
  using value_type = Entry;
  using size_type = size_t;
  using iterator = Entry*;
  using const_iterator = const Entry*;

  static constexpr size_t kExactUpTo = 8;

  FlatMap() noexcept = default;
  // Like std::map, the first of repeated names wins.
  FlatMap(std::initializer_list<std::pair<std::string, V>> init) {
    for (const auto& [k, v] : init) try_emplace(k, v);
  }
  // From a std::map with the same order (byte-wise ascending names).
  template <typename K, typename A>
  FlatMap(const std::map<K, V, std::less<K>, A>& m) {
    if (m.empty()) return;
    block_ = allocate(m.size());
    try {
      for (const auto& [k, v] : m) {
        new (data() + count()) Entry{CompactString(std::string_view(k)), v};
        ++header()->size;
      }
    } catch (...) {
      clear();
      throw;
    }
  }
  FlatMap(const FlatMap& o) {
    if (o.empty()) return;
    block_ = allocate(o.size());
    try {
      for (const Entry& e : o) {
        new (data() + count()) Entry(e);
        ++header()->size;
      }
    } catch (...) {
      clear();
      throw;
    }
  }
  FlatMap(FlatMap&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  FlatMap& operator=(const FlatMap& o) {
    if (this != &o) {
      FlatMap copy(o);
      swap(copy);
    }
    return *this;
  }
  FlatMap& operator=(FlatMap&& o) noexcept {
    if (this != &o) {
      clear();
      block_ = std::exchange(o.block_, nullptr);
    }
    return *this;
  }
  ~FlatMap() { clear(); }

  void swap(FlatMap& o) noexcept { std::swap(block_, o.block_); }

  size_t size() const noexcept { return block_ ? header()->size : 0; }
  bool empty() const noexcept { return block_ == nullptr; }

  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size(); }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size(); }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }

  void clear() noexcept {
    if (!block_) return;
    destroy_block(block_, header()->size);
    block_ = nullptr;
  }

  iterator find(std::string_view k) noexcept {
    iterator it = lower_bound(k);
    return it != end() && it->first == k ? it : end();
  }
  const_iterator find(std::string_view k) const noexcept {
    const_iterator it = lower_bound(k);
    return it != end() && it->first == k ? it : end();
  }
  size_t count(std::string_view k) const noexcept { return find(k) != end() ? 1 : 0; }
  bool contains(std::string_view k) const noexcept { return find(k) != end(); }

  V& at(std::string_view k) {
    iterator it = find(k);
    if (it == end()) throw std::out_of_range("FlatMap::at");
    return it->second;
  }
  const V& at(std::string_view k) const {
    const_iterator it = find(k);
    if (it == end()) throw std::out_of_range("FlatMap::at");
    return it->second;
  }
  V& operator[](std::string_view k) { return try_emplace(k).first->second; }

  // Inserts (k, V(args...)) when k is absent; the value is not constructed
  // when k is present.
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(std::string_view k, Args&&... args) {
    iterator it = lower_bound(k);
    if (it != end() && it->first == k) return {it, false};
    return {insert_at(static_cast<size_t>(it - begin()), k, std::forward<Args>(args)...), true};
  }
  template <typename K, typename... Args>
  std::pair<iterator, bool> emplace(K&& k, Args&&... args) {
    return try_emplace(std::string_view(k), std::forward<Args>(args)...);
  }
  template <typename M>
  std::pair<iterator, bool> insert_or_assign(std::string_view k, M&& v) {
    iterator it = lower_bound(k);
    if (it != end() && it->first == k) {
      it->second = std::forward<M>(v);
      return {it, false};
    }
    return {insert_at(static_cast<size_t>(it - begin()), k, std::forward<M>(v)), true};
  }

  // Removes the entry; returns an iterator to the entry that followed it.
  iterator erase(const_iterator pos) {
    size_t i = static_cast<size_t>(pos - begin());
    erase_range(i, i + 1);
    return begin() + i;
  }
  size_t erase(std::string_view k) {
    const_iterator it = find(k);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }

  template <typename Pred>
  friend size_t erase_if(FlatMap& m, Pred pred) {
    size_t n = m.size();
    iterator keep = std::remove_if(m.begin(), m.end(), [&](Entry& e) { return pred(e); });
    size_t kept = static_cast<size_t>(keep - m.begin());
    if (kept != n) m.erase_range(kept, n);
    return n - kept;
  }

  friend bool operator==(const FlatMap& a, const FlatMap& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), entry_equal);
  }
  template <typename K, typename A>
  friend bool operator==(const FlatMap& a, const std::map<K, V, std::less<K>, A>& b) {
    if (a.size() != b.size()) return false;
    auto it = b.begin();
    for (const Entry& e : a) {
      if (!(e.first == std::string_view(it->first)) || !(e.second == it->second)) return false;
      ++it;
    }
    return true;
  }

 private:
  struct Header {
    size_t size;
  };
  static constexpr size_t kDataOffset = alignof(Entry) > sizeof(Header) ? alignof(Entry)
                                                                        : sizeof(Header);
  static_assert(alignof(Entry) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  static bool entry_equal(const Entry& a, const Entry& b) {
    return a.first == b.first && a.second == b.second;
  }
  static size_t capacity_for(size_t n) noexcept { return n <= kExactUpTo ? n : std::bit_ceil(n); }

  Header* header() const noexcept { return static_cast<Header*>(block_); }
  size_t count() const noexcept { return header()->size; }
  Entry* data() const noexcept {
    return block_ ? reinterpret_cast<Entry*>(static_cast<char*>(block_) + kDataOffset) : nullptr;
  }
  static Entry* data_of(void* block) noexcept {
    return reinterpret_cast<Entry*>(static_cast<char*>(block) + kDataOffset);
  }

  // A block for `n` entries (capacity_for(n)) holding none yet.
  static void* allocate(size_t n) {
    void* b = ::operator new(kDataOffset + capacity_for(n) * sizeof(Entry));
    static_cast<Header*>(b)->size = 0;
    return b;
  }
  static void destroy_block(void* b, size_t n) noexcept {
    Entry* d = data_of(b);
    for (size_t i = 0; i < n; ++i) d[i].~Entry();
    ::operator delete(b);
  }

  iterator lower_bound(std::string_view k) noexcept {
    return std::lower_bound(begin(), end(), k,
                            [](const Entry& e, std::string_view key) { return e.first < key; });
  }
  const_iterator lower_bound(std::string_view k) const noexcept {
    return std::lower_bound(begin(), end(), k,
                            [](const Entry& e, std::string_view key) { return e.first < key; });
  }

  // Constructs (k, V(args...)) at index i (0 <= i <= size) and returns it.
  template <typename... Args>
  iterator insert_at(size_t i, std::string_view k, Args&&... args) {
    const size_t n = size();
    if (block_ && capacity_for(n + 1) == capacity_for(n)) {
      Entry* d = data();
      new (d + n) Entry{CompactString(k), V(std::forward<Args>(args)...)};
      ++header()->size;
      std::rotate(d + i, d + n, d + n + 1);
      return d + i;
    }
    void* nb = allocate(n + 1);
    Entry* nd = data_of(nb);
    try {
      new (nd + i) Entry{CompactString(k), V(std::forward<Args>(args)...)};
    } catch (...) {
      ::operator delete(nb);
      throw;
    }
    Entry* d = data();
    for (size_t j = 0; j < i; ++j) new (nd + j) Entry(std::move(d[j]));
    for (size_t j = i; j < n; ++j) new (nd + j + 1) Entry(std::move(d[j]));
    static_cast<Header*>(nb)->size = n + 1;
    if (block_) destroy_block(block_, n);
    block_ = nb;
    return nd + i;
  }

  // Removes entries [from, to).
  void erase_range(size_t from, size_t to) {
    const size_t n = size();
    const size_t m = n - (to - from);
    if (m == 0) {
      clear();
      return;
    }
    Entry* d = data();
    if (capacity_for(m) == capacity_for(n)) {
      std::move(d + to, d + n, d + from);
      for (size_t j = m; j < n; ++j) d[j].~Entry();
      header()->size = m;
      return;
    }
    void* nb = allocate(m);
    Entry* nd = data_of(nb);
    for (size_t j = 0; j < from; ++j) new (nd + j) Entry(std::move(d[j]));
    for (size_t j = to; j < n; ++j) new (nd + j - (to - from)) Entry(std::move(d[j]));
    static_cast<Header*>(nb)->size = m;
    destroy_block(block_, n);
    block_ = nb;
  }

  void* block_ = nullptr;
};

}  // namespace tesk
