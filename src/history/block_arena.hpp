#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace history {

// Memory handed out in rising order and given back all at once, for a
// container that only grows while it is built (the index of a large
// transcript, the records one reading thread holds). The first blocks are
// small and from the heap, so that a short transcript costs what it did; past
// them each block is 2 MiB, aligned, and asks for a transparent huge page: on
// a VM every first touch of a fresh 4 KiB page is a fault that costs far more
// than filling it, and a huge page is one fault for 512 of them.
class BlockArena {
 public:
  BlockArena() = default;
  BlockArena(const BlockArena&) = delete;
  BlockArena& operator=(const BlockArena&) = delete;
  ~BlockArena() {
    for (const auto& b : blocks_) {
      if (b.mapped) ::munmap(b.base, b.size);
      else ::operator delete(b.base);
    }
  }

  // Everything handed out is given up and the blocks are handed out again
  // from the first, already faulted in: for a read that follows another.
  void rewind() {
    next_ = 0;
    at_ = end_ = nullptr;
  }
  // For an arena kept rewound between reads: the pages of its blocks go back
  // to the system and the blocks stay, so the next read takes the mapped ones
  // again as fresh huge pages, one fault each. Of a heap block only the whole
  // pages inside it go; nothing it holds is read again before it is written.
  void release_pages() {
    for (const auto& b : blocks_) {
      if (b.mapped) {
        ::madvise(b.start, b.usable, MADV_DONTNEED);
        continue;
      }
      const auto begin = (reinterpret_cast<std::uintptr_t>(b.start) + page - 1) & ~(page - 1);
      const auto end = (reinterpret_cast<std::uintptr_t>(b.start) + b.usable) & ~(page - 1);
      if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    }
  }
  // The bytes of the blocks held.
  std::size_t held_bytes() const {
    std::size_t n = 0;
    for (const auto& b : blocks_) n += b.usable;
    return n;
  }

  void* allocate(std::size_t n, std::size_t align) {
    auto at = (reinterpret_cast<std::uintptr_t>(at_) + align - 1) & ~(std::uintptr_t(align) - 1);
    if (at_ == nullptr || at + n > reinterpret_cast<std::uintptr_t>(end_)) {
      grow(n + align);
      at = (reinterpret_cast<std::uintptr_t>(at_) + align - 1) & ~(std::uintptr_t(align) - 1);
    }
    at_ = reinterpret_cast<char*>(at + n);
    return reinterpret_cast<void*>(at);
  }

 private:
  static constexpr std::size_t huge = std::size_t(2) << 20;
  static constexpr std::uintptr_t page = 4096;
  static constexpr std::size_t first_heap_block = 64 * 1024;
  static constexpr std::size_t heap_until = 1 << 20;  // heap blocks in all, before huge ones

  struct Block {
    void* base;
    std::size_t size;
    bool mapped;
    char* start;  // where its pieces begin (aligned to a huge page when mapped)
    std::size_t usable;
  };

  void grow(std::size_t least) {
    // After a rewind the blocks held are taken again in order; one too small
    // for the piece is passed over.
    while (next_ < blocks_.size()) {
      const Block& b = blocks_[next_++];
      if (b.usable < least) continue;
      at_ = b.start;
      end_ = b.start + b.usable;
      return;
    }
    blocks_.reserve(blocks_.size() + 1);  // so that recording a block cannot throw and leak it
    if (heap_bytes_ < heap_until) {
      std::size_t size = heap_bytes_ == 0 ? first_heap_block : heap_bytes_;  // doubling
      if (size < least) size = least;
      void* p = ::operator new(size);
      blocks_.push_back({p, size, false, static_cast<char*>(p), size});
      next_ = blocks_.size();
      heap_bytes_ += size;
      at_ = static_cast<char*>(p);
      end_ = at_ + size;
      return;
    }
    std::size_t size = (least + huge - 1) / huge * huge;
    // Mapped one huge page over so that an aligned start lies inside.
    std::size_t mapped = size + huge;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    auto aligned = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(std::uintptr_t(huge) - 1);
    blocks_.push_back({p, mapped, true, reinterpret_cast<char*>(aligned), size});
    next_ = blocks_.size();
#ifdef MADV_HUGEPAGE
    ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
#endif
    at_ = reinterpret_cast<char*>(aligned);
    end_ = at_ + size;
  }

  std::vector<Block> blocks_;
  std::size_t next_ = 0;  // the block to take after the current one
  std::size_t heap_bytes_ = 0;
  char* at_ = nullptr;
  char* end_ = nullptr;
};

// A standard allocator over a shared BlockArena: a container made with it
// frees nothing until the container and every copy of it are gone.
template <class T>
struct ArenaAllocator {
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  ArenaAllocator() : arena(std::make_shared<BlockArena>()) {}
  // Declared so that a move copies: a moved-from allocator must still equal
  // what it was, since its container may allocate and free again after.
  ArenaAllocator(const ArenaAllocator&) noexcept = default;
  ArenaAllocator& operator=(const ArenaAllocator&) noexcept = default;
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena(other.arena) {}

  T* allocate(std::size_t n) { return static_cast<T*>(arena->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T*, std::size_t) noexcept {}

  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return arena == other.arena;
  }

  std::shared_ptr<BlockArena> arena;
};

}  // namespace history
