// Global memory on a POSIX host: the C library's heap, and anonymous
// mappings below 4 GiB.
#include "platform/global_memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace kvp {

void* allocateGlobalText(size_t size) { return std::calloc(size == 0 ? 1 : size, 1); }

size_t globalTextSize(const void* address) {
  return address == nullptr ? 0 : malloc_usable_size(const_cast<void*>(address));
}

void freeGlobalText(void* address) { std::free(address); }

void* allocateLowMemory(size_t size) {
  if (size == 0) size = 1;
  if (sizeof(void*) == 4) return std::calloc(size, 1);
  const uint64_t limit = 0x100000000ull;
#ifdef MAP_32BIT
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p != MAP_FAILED) {
    if (reinterpret_cast<uintptr_t>(p) + size <= limit) return p;
    munmap(p, size);
  }
#endif
  // Hosts without MAP_32BIT: ask for a few places low in the address space.
  for (uint64_t hint = 0x10000000ull; hint + size <= limit; hint += 0x10000000ull) {
    void* q = mmap(reinterpret_cast<void*>(static_cast<uintptr_t>(hint)), size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (q == MAP_FAILED) continue;
    if (reinterpret_cast<uintptr_t>(q) + size <= limit) return q;
    munmap(q, size);
  }
  return nullptr;
}

}  // namespace kvp
