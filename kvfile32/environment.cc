#include "kvfile32/environment.h"

#include <chrono>
#include <new>
#include <thread>
#include <unordered_map>

#include "kvfile32/error.h"
#include "kvfile32/thread_state.h"
#include "kvfile32.h"

namespace kv {

namespace {

int32_t g_lastHandle = 0;  // under the DefaultEnvironment's listLock

// The live environments by handle (under the DefaultEnvironment's
// listLock): allocation, validation and freeing cost the same however many
// environments live. Never freed: threads may still validate handles while
// the library unloads.
std::unordered_map<int32_t, Environment*>& liveEnvironments() {
  static auto* live = new std::unordered_map<int32_t, Environment*>();
  return *live;
}

bool handleInUse(int32_t handle) { return liveEnvironments().count(handle) != 0; }

// A fresh handle: never 0 or -1, unique among live environments.
int32_t nextHandle() {
  for (;;) {
    g_lastHandle = static_cast<int32_t>(static_cast<uint32_t>(g_lastHandle) + 1u);
    if (g_lastHandle == 0 || g_lastHandle == -1) continue;
    if (!handleInUse(g_lastHandle)) return g_lastHandle;
  }
}

// Takes `env` out of the environment list and the handle table (listLock
// of the DefaultEnvironment held).
void unlinkEnvironment(Environment& env) {
  Environment& def = defaultEnvironment();
  if (env.prev != nullptr) env.prev->next = env.next;
  if (env.next != nullptr) env.next->prev = env.prev;
  if (def.next == &env) def.next = env.next;
  env.next = nullptr;
  env.prev = nullptr;
  liveEnvironments().erase(env.handle);
}

void forgetEnvironment(ThreadState& ts, void* env) {
  if (ts.currentEnvironment == env) ts.currentEnvironment = nullptr;
}

void waitForFlusher(Environment& env) {
  for (int i = 0; i < 20 && env.flusherRunning.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

Environment& defaultEnvironment() {
  static Environment* env = [] {
    registerLibraryHooks();
    Environment* e = new Environment();
    e->locksReady = true;
    return e;
  }();
  return *env;
}

LibraryHooks& libraryHooks() {
  static LibraryHooks hooks;
  return hooks;
}

Environment* findEnvironment(int32_t handle) {
  if (handle == 0) return &currentEnvironment();
  ListLockGuard guard(defaultEnvironment());
  const auto found = liveEnvironments().find(handle);
  return found != liveEnvironments().end() ? found->second : nullptr;
}

// Runs a teardown step; a failure in it must not stop the rest of the
// teardown, and there is no caller to report it to.
template <typename Step>
void quietly(Step&& step) {
  try {
    step();
  } catch (const KvError&) {
  } catch (const std::bad_alloc&) {
  }
}

void tearDownEnvironment(Environment& env) {
  env.burstMode.store(0);
  waitForFlusher(env);
  {
    ListLockGuard guard(env);
    if (env.inTransaction.load() != 0) {
      if (auto rollback = libraryHooks().rollback.load()) quietly([&] { rollback(env); });
    }
  }
  auto closeFile = libraryHooks().closeFile.load();
  for (;;) {
    OpenFile* file;
    {
      ListLockGuard guard(env);
      file = env.openFiles;
    }
    if (file == nullptr || closeFile == nullptr) break;
    quietly([&] { closeFile(*file); });
    ListLockGuard guard(env);
    if (env.openFiles == file) break;  // the close could not unlink it; do not spin
  }
  waitForFlusher(env);
  env.locksReady = false;
}

void unloadLibraryState() {
  Environment& def = defaultEnvironment();
  for (;;) {
    Environment* env;
    {
      ListLockGuard guard(def);
      env = def.next;
      if (env == nullptr) break;
      unlinkEnvironment(*env);
      forEachThreadState(forgetEnvironment, env);
    }
    tearDownEnvironment(*env);
    delete env;
  }
  tearDownEnvironment(def);
  freeAllThreadStates();
}

}  // namespace kv

using kv::Environment;

extern "C" int32_t KVK_AllocEnv(void) {
  kv::ThreadState* ts = kv::threadState();
  if (ts == nullptr) return -1;
  Environment* env = new (std::nothrow) Environment();
  if (env == nullptr) {
    ts->errorNumber = kv::kErrNoMemory;
    return -1;
  }
  env->locksReady = true;
  {
    kv::ListLockGuard guard(kv::defaultEnvironment());
    env->handle = kv::nextHandle();
    try {
      kv::liveEnvironments().emplace(env->handle, env);
    } catch (const std::bad_alloc&) {
      delete env;
      ts->errorNumber = kv::kErrNoMemory;
      return -1;
    }
    Environment& def = kv::defaultEnvironment();
    env->next = def.next;
    env->prev = nullptr;
    if (def.next != nullptr) def.next->prev = env;
    def.next = env;
  }
  ts->currentEnvironment = env;
  return env->handle;
}

extern "C" void KVK_DeAllocEnv(int32_t handle) {
  if (handle == 0 || kv::threadState() == nullptr) return;
  Environment* found = nullptr;
  {
    kv::ListLockGuard guard(kv::defaultEnvironment());
    const auto live = kv::liveEnvironments().find(handle);
    if (live != kv::liveEnvironments().end()) {
      found = live->second;
      kv::unlinkEnvironment(*found);
    }
    // No thread may go on working in a freed environment: every thread that
    // had it as its current one falls back to the DefaultEnvironment.
    if (found != nullptr) kv::forEachThreadState(kv::forgetEnvironment, found);
  }
  if (found == nullptr) return;
  kv::tearDownEnvironment(*found);
  delete found;
}

extern "C" int32_t KVK_geterrno(void) {
  kv::ThreadState* ts = kv::threadState();
  return ts != nullptr ? ts->errorNumber : kv::kErrNoMemory;
}

extern "C" const char* KVK_strerr(void) {
  kv::ThreadState* ts = kv::threadState();
  return kv::errorText(ts != nullptr ? ts->errorNumber : kv::kErrNoMemory);
}
