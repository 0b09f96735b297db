#pragma once
// The few large blocks of the server's tables (a million IDs). One filled at a start, of 2 MiB or
// more, is mapped on its own and asks for huge pages, so that filling it faults once per 2 MiB
// rather than once per 4 KiB page, which at start-up cost more than reading the file itself.
// Smaller blocks come from the heap. Where the system gives no huge pages the block works the same.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace tav_signal {

namespace big_memory {

constexpr size_t kHuge = size_t(2) << 20;
constexpr size_t kPage = 4096;

inline size_t rounded(size_t bytes, size_t to) {
  return (bytes + to - 1) / to * to;
}

// Blocks of 64 KiB and more mapped on their own in small pages: the heap may be in huge pages
// (`huge_heap.h`), and a fault on one of those may stop the process while the kernel makes a free
// 2 MiB page by moving others (hundreds of milliseconds seen on a busy machine).
constexpr size_t kSmallMapped = size_t(64) << 10;

inline bool mapped(size_t bytes, bool huge) {
  return bytes >= (huge ? kHuge : kSmallMapped);
}

// `huge` false: a block filled while the server runs, whose pages are better taken 4 KiB at a time
// (a fault on a huge page clears 2 MiB at once, milliseconds on a busy machine, and may first have
// to make one free). `give` is told the same.
inline void* take(size_t bytes, bool huge = true) {
  if (!mapped(bytes, huge)) return ::operator new(bytes);
  const size_t len = rounded(bytes, kPage);
  // Mapped with room to start at a multiple of 2 MiB, the room around it given back.
  const size_t room = len + kHuge;
  void* raw = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto at = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = rounded(at, kHuge);
  if (aligned > at) ::munmap(raw, aligned - at);
  if (const size_t tail = at + room - (aligned + len); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + len), tail);
  ::madvise(reinterpret_cast<void*>(aligned), len, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

inline void give(void* p, size_t bytes, bool huge = true) {
  if (!mapped(bytes, huge)) return ::operator delete(p);
  ::munmap(p, rounded(bytes, kPage));
}

}  // namespace big_memory

}  // namespace tav_signal
