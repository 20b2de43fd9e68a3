// Global memory: the blocks in which a runtime library hands text results
// to its caller, who frees them. On Windows these are movable global memory
// blocks (GlobalAlloc), passed by their locked address; elsewhere blocks of
// the C library's heap.
//
// Also memory whose address fits 32 bits, for records that carry addresses
// in 32-bit fields on a host whose pointers are wider.
#pragma once

#include <cstddef>

namespace kvp {

// A block of `size` bytes (at least 1) as a runtime library allocates a
// text result; its locked address, or nullptr.
void* allocateGlobalText(size_t size);

// The usable size of a block that allocateGlobalText (or the runtime's own
// allocation of the same kind) gave; 0 when it cannot be told.
size_t globalTextSize(const void* address);

// Frees such a block. nullptr is accepted.
void freeGlobalText(void* address);

// `size` bytes of zero-filled memory at an address below 4 GiB, never
// freed; nullptr when the host cannot give any.
void* allocateLowMemory(size_t size);

}  // namespace kvp
