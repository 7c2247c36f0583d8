// Memory for large arrays that are read at random: blocks of at least one
// huge page are mapped on a huge-page boundary and the kernel is asked to
// back them with huge pages, so reading rows scattered over them costs far
// fewer address-translation misses. Smaller blocks come from the usual heap.
#pragma once

#include <cstddef>
#include <new>

namespace tesk::engine {

inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// Throws std::bad_alloc when the memory cannot be had.
void* allocate_huge_aware(size_t bytes);
// `bytes` must be the size given to allocate_huge_aware.
void free_huge_aware(void* p, size_t bytes) noexcept;

template <typename T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocate_huge_aware(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { free_huge_aware(p, n * sizeof(T)); }

  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

}  // namespace tesk::engine
