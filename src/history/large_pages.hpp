#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace history {

// An allocator for the buffers a search makes afresh and drops at its end,
// tens of megabytes for a common word: past 2 MiB each is mapped on its own
// and asks for transparent huge pages. The process maps allocations that large
// straight from the system, so every search would fault in every 4 KiB page of
// them again; with huge pages it is one fault per 2 MiB, and freeing still gives
// the memory back at once.
template <class T>
struct LargePages {
  using value_type = T;
  LargePages() = default;
  template <class U>
  LargePages(const LargePages<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < huge) return static_cast<T*>(::operator new(bytes));
    const std::size_t size = rounded(bytes);
    void* raw = ::mmap(nullptr, size + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    // Over-mapped by one huge page, then trimmed to an aligned run of `size`.
    const auto base = reinterpret_cast<std::uintptr_t>(raw);
    const auto aligned = (base + huge - 1) & ~(std::uintptr_t(huge) - 1);
    if (aligned > base) ::munmap(raw, aligned - base);
    if (const auto tail = base + size + huge - (aligned + size); tail > 0)
      ::munmap(reinterpret_cast<void*>(aligned + size), tail);
    ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<T*>(aligned);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < huge) ::operator delete(p);
    else ::munmap(p, rounded(bytes));
  }
  template <class U>
  bool operator==(const LargePages<U>&) const noexcept {
    return true;
  }

 private:
  static constexpr std::size_t huge = std::size_t(2) << 20;
  static std::size_t rounded(std::size_t bytes) { return (bytes + huge - 1) & ~(huge - 1); }
};

template <class T>
using LargeVector = std::vector<T, LargePages<T>>;

}  // namespace history
