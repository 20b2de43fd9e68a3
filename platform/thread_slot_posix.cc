/*
 * Keeps each thread's value under a pthread key held in the slot as an integer, with `valid`
 * rather than the key marking a live slot, since 0 can be a real key; after deletion reads give
 * null and stores fail.
 */
#include <pthread.h>

#include "platform/thread_slot.h"

namespace kvp {

bool createThreadSlot(ThreadSlot& slot, ThreadSlotCleanup cleanup) {
  pthread_key_t key;
  if (pthread_key_create(&key, cleanup) != 0) return false;
  slot.key = static_cast<uintptr_t>(key);
  slot.valid = true;
  return true;
}

void* getThreadSlot(const ThreadSlot& slot) {
  if (!slot.valid) return nullptr;
  return pthread_getspecific(static_cast<pthread_key_t>(slot.key));
}

bool setThreadSlot(const ThreadSlot& slot, void* value) {
  if (!slot.valid) return false;
  return pthread_setspecific(static_cast<pthread_key_t>(slot.key), value) == 0;
}

void deleteThreadSlot(ThreadSlot& slot) {
  if (!slot.valid) return;
  pthread_key_delete(static_cast<pthread_key_t>(slot.key));
  slot.valid = false;
}

}  // namespace kvp
