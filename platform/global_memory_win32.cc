// Global memory on Windows: movable GlobalAlloc blocks, passed locked.
#include "platform/global_memory.h"

#include <windows.h>

#include <cstdint>

namespace kvp {

void* allocateGlobalText(size_t size) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  void* address = GlobalLock(block);
  if (address == nullptr) GlobalFree(block);
  return address;
}

size_t globalTextSize(const void* address) {
  if (address == nullptr) return 0;
  HGLOBAL block = GlobalHandle(address);
  return block == nullptr ? 0 : static_cast<size_t>(GlobalSize(block));
}

void freeGlobalText(void* address) {
  if (address == nullptr) return;
  HGLOBAL block = GlobalHandle(address);
  if (block == nullptr) return;
  // A movable block is freed unlocked; a fixed one has no lock count.
  if ((GlobalFlags(block) & GMEM_LOCKCOUNT) != 0) GlobalUnlock(block);
  GlobalFree(block);
}

void* allocateLowMemory(size_t size) {
  void* p = VirtualAlloc(nullptr, size == 0 ? 1 : size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (p != nullptr && static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) + size > 0x100000000ull) return nullptr;
  return p;
}

}  // namespace kvp
