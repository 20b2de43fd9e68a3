#include <windows.h>

#include <atomic>

#include "platform/thread_slot.h"

namespace kvp {

namespace {

// Windows calls an FLS clean-up as a WINAPI function, which on 32-bit
// Windows takes its argument off the stack itself; an ordinary function
// does not, and the caller would go on with a stack pointer 4 bytes off.
// So each slot's clean-up is called through a WINAPI caller of its own.
constexpr int32_t kMaxCallers = 4;
std::atomic<ThreadSlotCleanup> g_cleanups[kMaxCallers];  // zero-initialised: no caller in use

template <int32_t N>
VOID WINAPI callCleanup(PVOID value) {
  if (ThreadSlotCleanup cleanup = g_cleanups[N].load()) cleanup(value);
}

const PFLS_CALLBACK_FUNCTION kCallers[kMaxCallers] = {callCleanup<0>, callCleanup<1>, callCleanup<2>,
                                                      callCleanup<3>};

}  // namespace

bool createThreadSlot(ThreadSlot& slot, ThreadSlotCleanup cleanup) {
  int32_t caller = -1;
  if (cleanup != nullptr) {
    for (int32_t n = 0; n < kMaxCallers && caller < 0; ++n) {
      ThreadSlotCleanup none = nullptr;
      if (g_cleanups[n].compare_exchange_strong(none, cleanup)) caller = n;
    }
    if (caller < 0) return false;
  }
  const DWORD index = FlsAlloc(caller >= 0 ? kCallers[caller] : nullptr);
  if (index == FLS_OUT_OF_INDEXES) {
    if (caller >= 0) g_cleanups[caller].store(nullptr);
    return false;
  }
  slot.key = index;
  slot.caller = caller;
  slot.valid = true;
  return true;
}

void* getThreadSlot(const ThreadSlot& slot) {
  if (!slot.valid) return nullptr;
  return FlsGetValue(static_cast<DWORD>(slot.key));
}

bool setThreadSlot(const ThreadSlot& slot, void* value) {
  if (!slot.valid) return false;
  return FlsSetValue(static_cast<DWORD>(slot.key), value) != 0;
}

void deleteThreadSlot(ThreadSlot& slot) {
  if (!slot.valid) return;
  // FlsFree runs the clean-up for the threads that still hold a value: the
  // caller is given back only after it.
  FlsFree(static_cast<DWORD>(slot.key));
  if (slot.caller >= 0) g_cleanups[slot.caller].store(nullptr);
  slot.caller = -1;
  slot.valid = false;
}

}  // namespace kvp
