#include <windows.h>

#include "platform/thread_slot.h"

namespace kvp {

bool createThreadSlot(ThreadSlot& slot, ThreadSlotCleanup cleanup) {
  const DWORD index = FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(cleanup));
  if (index == FLS_OUT_OF_INDEXES) return false;
  slot.key = index;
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
  FlsFree(static_cast<DWORD>(slot.key));
  slot.valid = false;
}

}  // namespace kvp
