// A byte string in 16 bytes: up to 15 bytes inline, longer ones on the heap.
//
// Field and vector names are short, and a document carries one per value, so
// the name is the larger half of each entry of a document's maps. A
// std::string spends 32 bytes on the same inline capacity; this type spends
// 16, and needs no allocation for a name of up to 15 bytes.
//
// Layout: byte 15 tells the form. Inline, it is the length (0..15) and bytes
// 0..14 hold the characters. On the heap, it is kHeapTag, bytes 0..7 hold the
// pointer and bytes 8..11 the length. Order and equality are byte-wise, as
// for std::string.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tesk {

class CompactString {
 public:
  static constexpr size_t kInline = 15;

  CompactString() noexcept { set_inline_empty(); }
  explicit CompactString(std::string_view s) { assign_from(s); }
  CompactString(const CompactString& o) { assign_from(o.view()); }
  CompactString(CompactString&& o) noexcept {
    std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    o.set_inline_empty();
  }
  CompactString& operator=(const CompactString& o) {
    if (this != &o) {
      CompactString copy(o);
      swap(copy);
    }
    return *this;
  }
  CompactString& operator=(CompactString&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(bytes_, o.bytes_, sizeof bytes_);
      o.set_inline_empty();
    }
    return *this;
  }
  ~CompactString() { release(); }

  void swap(CompactString& o) noexcept {
    alignas(8) unsigned char tmp[16];
    std::memcpy(tmp, bytes_, 16);
    std::memcpy(bytes_, o.bytes_, 16);
    std::memcpy(o.bytes_, tmp, 16);
  }

  bool on_heap() const noexcept { return bytes_[15] == kHeapTag; }
  size_t size() const noexcept {
    if (!on_heap()) return bytes_[15];
    uint32_t n;
    std::memcpy(&n, bytes_ + 8, sizeof n);
    return n;
  }
  bool empty() const noexcept { return size() == 0; }
  const char* data() const noexcept {
    if (!on_heap()) return reinterpret_cast<const char*>(bytes_);
    const char* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  std::string_view view() const noexcept { return {data(), size()}; }
  std::string str() const { return std::string(view()); }

  operator std::string_view() const noexcept { return view(); }
  operator std::string() const { return str(); }

  friend bool operator==(const CompactString& a, const CompactString& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const CompactString& a, std::string_view b) noexcept {
    return a.view() == b;
  }
  friend std::strong_ordering operator<=>(const CompactString& a, const CompactString& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const CompactString& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  friend std::ostream& operator<<(std::ostream& os, const CompactString& s) {
    return os << s.view();
  }

 private:
  static constexpr unsigned char kHeapTag = 0xFF;

  void set_inline_empty() noexcept { std::memset(bytes_, 0, sizeof bytes_); }
  void release() noexcept {
    if (on_heap()) delete[] const_cast<char*>(data());
  }
  // Only called on a fresh (constructed, not yet holding) object.
  void assign_from(std::string_view s) {
    std::memset(bytes_, 0, sizeof bytes_);
    if (s.size() <= kInline) {
      if (!s.empty()) std::memcpy(bytes_, s.data(), s.size());
      bytes_[15] = static_cast<unsigned char>(s.size());
      return;
    }
    if (s.size() > UINT32_MAX) throw std::length_error("CompactString: name too long");
    char* p = new char[s.size()];
    std::memcpy(p, s.data(), s.size());
    auto n = static_cast<uint32_t>(s.size());
    std::memcpy(bytes_, &p, sizeof p);
    std::memcpy(bytes_ + 8, &n, sizeof n);
    bytes_[15] = kHeapTag;
  }

  alignas(8) unsigned char bytes_[16];
};

static_assert(sizeof(CompactString) == 16);

}  // namespace tesk
