// Linked only into the decoder harness's fuzzing build under AddressSanitizer.
//
// The decoder opens a fresh OpenH264 decoder after every unit it could not decode, and nearly every
// fuzz input has one. OpenH264 takes some megabytes of zeroed bitstream buffers (and buffers for the
// pictures of each size it meets) with every decoder. AddressSanitizer maps every block that large
// anew and unmaps it again when it is freed, so each open faulted in fresh pages, cleared them and
// poisoned and released their shadow: about 50 ms an open, against under a millisecond with the C
// library's allocator, which hands the same memory out again.
//
// So here the large blocks OpenH264 frees are kept, poisoned like freed memory, and handed to its
// next request of the same size, as the C library would. Everything else, and every block of our
// own code, goes to AddressSanitizer's allocator as before. OpenH264 itself is not instrumented
// either way: what its memory is checked for is our own reads of it (the planes of a picture), and
// those blocks still are AddressSanitizer's blocks with their bounds. A read through a pointer into
// a freed block is still reported until the block is reused, as quarantine would (which holds no
// block this large for long either).
#include <dlfcn.h>
#include <link.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

extern "C" {
void* __interceptor_malloc(size_t size);
void __interceptor_free(void* p);
size_t __interceptor_malloc_usable_size(void* p);
}

namespace {

// Blocks this large come from AddressSanitizer's own mappings; smaller ones it recycles itself.
constexpr size_t kLarge = size_t{128} << 10;
// What is kept at most; the least recently kept block goes back for real beyond it.
constexpr size_t kKeptMax = size_t{256} << 20;
constexpr int kSlots = 64;

struct Kept {
  void* p;
  size_t size;
};

// The address range of OpenH264's code, found once the libraries are loaded (empty before, and
// when AddressSanitizer's poisoning is not found: then nothing is kept).
uintptr_t lib_lo = 0, lib_hi = 0;

// AddressSanitizer's own poisoning. The fuzzer's runtime in the program has do-nothing stand-ins of
// the same names for builds without it, which a plain call would reach.
using PoisonFn = void (*)(const volatile void*, size_t);
PoisonFn poison_fn = nullptr, unpoison_fn = nullptr;
void poison(void* p, size_t size) {
  poison_fn(p, size);
}
void unpoison(void* p, size_t size) {
  unpoison_fn(p, size);
}

struct Pool {
  std::mutex mu;
  Kept slots[kSlots] = {};  // oldest first
  int used = 0;
  size_t bytes = 0;

  void* take(size_t size) {
    std::lock_guard lock(mu);
    for (int i = used - 1; i >= 0; --i) {
      if (slots[i].size != size) continue;
      void* p = slots[i].p;
      drop(i);
      unpoison(p, size);
      return p;
    }
    return nullptr;
  }

  // Keeps a block OpenH264 freed; gives a block back for real when over the limits.
  void keep(void* p, size_t size) {
    void* out[kSlots + 1];
    int n = 0;
    {
      std::lock_guard lock(mu);
      for (int i = 0; i < used; ++i) {
        if (slots[i].p != p) continue;
        // Freed twice: let AddressSanitizer say so.
        drop(i);
        unpoison(p, size);
        __interceptor_free(p);
        __interceptor_free(p);
        return;
      }
      poison(p, size);
      slots[used++] = {p, size};
      bytes += size;
      while (used == kSlots || bytes > kKeptMax) {
        out[n++] = slots[0].p;
        unpoison(slots[0].p, slots[0].size);
        drop(0);
      }
    }
    for (int i = 0; i < n; ++i) __interceptor_free(out[i]);
  }

  void drop(int i) {
    bytes -= slots[i].size;
    for (int j = i; j + 1 < used; ++j) slots[j] = slots[j + 1];
    --used;
  }
};

Pool& pool() {
  static Pool p;
  return p;
}

bool from_lib(void* caller) {
  const auto a = reinterpret_cast<uintptr_t>(caller);
  return a >= lib_lo && a < lib_hi;
}

__attribute__((constructor)) void find_lib() {
  poison_fn = reinterpret_cast<PoisonFn>(dlsym(RTLD_NEXT, "__asan_poison_memory_region"));
  unpoison_fn = reinterpret_cast<PoisonFn>(dlsym(RTLD_NEXT, "__asan_unpoison_memory_region"));
  if (!poison_fn || !unpoison_fn) return;
  Dl_info info{};
  void* sym = dlsym(RTLD_DEFAULT, "WelsCreateDecoder");
  if (!sym || !dladdr(sym, &info)) return;
  struct Range {
    uintptr_t base, lo = 0, hi = 0;
  } range{reinterpret_cast<uintptr_t>(info.dli_fbase)};
  dl_iterate_phdr(
      [](dl_phdr_info* lib, size_t, void* arg) {
        auto* r = static_cast<Range*>(arg);
        if (lib->dlpi_addr != r->base) return 0;
        for (int i = 0; i < lib->dlpi_phnum; ++i) {
          const auto& ph = lib->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
          r->lo = lib->dlpi_addr + ph.p_vaddr;
          r->hi = r->lo + ph.p_memsz;
        }
        return 1;
      },
      &range);
  pool();
  lib_lo = range.lo;
  lib_hi = range.hi;
}

}  // namespace

extern "C" void* malloc(size_t size) noexcept {
  if (size >= kLarge && from_lib(__builtin_return_address(0)))
    if (void* p = pool().take(size)) return p;
  return __interceptor_malloc(size);
}

extern "C" void free(void* p) noexcept {
  if (p && from_lib(__builtin_return_address(0))) {
    const size_t size = __interceptor_malloc_usable_size(p);
    if (size >= kLarge) return pool().keep(p, size);
  }
  __interceptor_free(p);
}
