// Thread-local slots with a clean-up that runs when a thread ends.
//
// The library keeps one pointer per thread in a slot. When a thread that
// stored a non-null value ends, the slot's clean-up is called on that thread
// with the value (the slot reads null from then on). POSIX uses pthread
// keys; Windows uses fiber-local storage, whose clean-up runs for every
// thread of the process, whether the library is a DLL or linked into a
// program. (C++ thread_local objects with destructors are not used: with the
// MinGW runtime their destructors corrupt the heap when threads end while
// others run.)
#pragma once

#include <cstdint>

namespace kvp {

using ThreadSlotCleanup = void (*)(void* value);

struct ThreadSlot {
  uintptr_t key = 0;
  int32_t caller = -1;  // Windows: which of the WINAPI callers runs the clean-up
  bool valid = false;
};

// Allocates a slot. False when the system has none left (on Windows also
// when four slots with a clean-up exist already).
bool createThreadSlot(ThreadSlot& slot, ThreadSlotCleanup cleanup);

// The calling thread's value; nullptr when none was stored.
void* getThreadSlot(const ThreadSlot& slot);

// Stores the calling thread's value. False on failure.
bool setThreadSlot(const ThreadSlot& slot, void* value);

// Releases the slot. On Windows the clean-up is then called for every
// thread that still has a value; on POSIX it is not.
void deleteThreadSlot(ThreadSlot& slot);

}  // namespace kvp
