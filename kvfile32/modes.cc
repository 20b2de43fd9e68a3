// Modes and settings of an environment: the selector interface and its
// shorthands. None of these raise through the error trap; they report only
// through their result and the thread's error number.

#include <cstring>

#include "kvfile32/environment.h"
#include "kvfile32/error.h"
#include "kvfile32/modes.h"
#include "kvfile32/thread_state.h"
#include "kvfile32.h"

namespace kv {
namespace {

enum Selector : int32_t {
  kSelBurst = 1,
  kSelDirty = 2,
  kSelLockMode = 3,
  kSelReadOnlyFallback = 4,
  kSelMaxMegabytes = 5,
  kSelWorkDir = 6,
  kSelPrefix = 7,
  kSelRuntimeDir = 8,
};

int32_t fail(int32_t number) {
  if (ThreadState* ts = threadState()) ts->errorNumber = number;
  return -1;
}

// The environment a mode call names; nullptr when the handle names no live
// environment or the thread has no state.
Environment* modeEnvironment(int32_t handle) {
  if (threadState() == nullptr) return nullptr;
  try {
    return findEnvironment(handle);
  } catch (const KvError&) {
    return nullptr;
  }
}

std::atomic<int32_t>* numericField(Environment& env, int32_t selector) {
  switch (selector) {
    case kSelBurst: return &env.burstMode;
    case kSelDirty: return &env.dirtyRead;
    case kSelLockMode: return &env.lockMode;
    case kSelReadOnlyFallback: return &env.readOnlyFallback;
    case kSelMaxMegabytes: return &env.maxMegabytes;
    default: return nullptr;
  }
}

bool inRange(int32_t selector, intptr_t value) {
  switch (selector) {
    case kSelBurst:
    case kSelDirty:
    case kSelReadOnlyFallback: return value == 0 || value == 1;
    case kSelLockMode: return value >= 1 && value <= 12;
    case kSelMaxMegabytes: return value >= 0 && value <= kDefaultMaxMegabytes;
    default: return false;
  }
}

// Copies a text into a fixed field, cut to fit, always terminated. Readers
// on other threads see at worst a mixture of old and new text, never text
// without its terminator.
void copyText(char* field, size_t capacity, const char* text) {
  size_t n = 0;
  while (n + 1 < capacity && text[n] != '\0') ++n;
  std::memcpy(field, text, n);
  field[n] = '\0';
}

}  // namespace

int32_t setEnvMode(int32_t handle, int32_t selector, intptr_t value) {
  Environment* env = modeEnvironment(handle);
  if (env == nullptr) return fail(kErrNotKeyed);
  if (std::atomic<int32_t>* field = numericField(*env, selector)) {
    if (!inRange(selector, value)) return fail(kErrNotKeyed);
    return field->exchange(static_cast<int32_t>(value));
  }
  char* text;
  size_t capacity;
  switch (selector) {
    case kSelWorkDir: text = env->workDir; capacity = sizeof env->workDir; break;
    case kSelPrefix: text = env->prefix; capacity = sizeof env->prefix; break;
    case kSelRuntimeDir: text = env->runtimeDir; capacity = sizeof env->runtimeDir; break;
    default: return fail(kErrNotKeyed);
  }
  if (value == 0) return fail(kErrNotKeyed);
  copyText(text, capacity, reinterpret_cast<const char*>(value));
  return 0;
}

int32_t getEnvMode(int32_t handle, int32_t selector) {
  Environment* env = modeEnvironment(handle);
  if (env == nullptr) return fail(kErrNotKeyed);
  std::atomic<int32_t>* field = numericField(*env, selector);
  if (field == nullptr) return fail(kErrNotKeyed);
  return field->load();
}

}  // namespace kv

extern "C" int32_t KVSetEnvMode(int32_t environment, int32_t selector, intptr_t value) {
  return kv::setEnvMode(environment, selector, value);
}

extern "C" int32_t KVGetEnvMode(int32_t environment, int32_t selector) {
  return kv::getEnvMode(environment, selector);
}

extern "C" int32_t KVK_burst(int32_t value) { return kv::setEnvMode(0, kv::kSelBurst, value); }

extern "C" int32_t KVK_BurstMode(int32_t environment, int32_t value) {
  return kv::setEnvMode(environment, kv::kSelBurst, value);
}

extern "C" int32_t KVK_dirty(int32_t value) { return kv::setEnvMode(0, kv::kSelDirty, value); }

extern "C" int32_t KVK_CheckLock(int32_t value) { return kv::setEnvMode(0, kv::kSelLockMode, value); }

extern "C" int32_t KVK_LockMode(int32_t environment, int32_t value) {
  return kv::setEnvMode(environment, kv::kSelLockMode, value);
}

extern "C" int32_t KVK_set_max_mb(int32_t megabytes) {
  return kv::setEnvMode(0, kv::kSelMaxMegabytes, megabytes) == -1 ? -1 : 0;
}

extern "C" int32_t KVK_get_max_mb(void) { return kv::getEnvMode(0, kv::kSelMaxMegabytes); }

extern "C" void KVK_setWDir(const char* text) {
  if (text != nullptr) kv::setEnvMode(0, kv::kSelWorkDir, reinterpret_cast<intptr_t>(text));
}

extern "C" void KVK_setPrefix(const char* text) {
  if (text != nullptr) kv::setEnvMode(0, kv::kSelPrefix, reinterpret_cast<intptr_t>(text));
}
