// Environments: the client contexts of the library.
//
// The library owns every Environment. Callers know one only by its handle, an
// opaque 32-bit number (never 0, never -1, never a pointer) that is looked up
// in the live environment list; any value may be passed.
//
// The DefaultEnvironment exists from library load to unload. Its `next` is
// the head of the process-wide environment list, and its listLock also
// guards that list, the table of live handles and the thread list.
// Allocating, looking up and freeing an environment take constant time.
#pragma once

#include <atomic>
#include <cstdint>

#include "kvfile32/env_lock.h"
#include "open_file.h"

namespace kv {

struct ThreadState;

enum : int32_t {
  kDefaultLockMode = 1,
  kDefaultMaxMegabytes = 2000,
  kWorkDirCapacity = 256,   // up to 255 characters
  kPrefixCapacity = 1024,   // up to 1023 characters
  kRuntimeDirCapacity = 256,
};

struct Environment {
  Environment* next = nullptr;  // the environment list, newest first
  Environment* prev = nullptr;  // (null for the first), so that one leaves it at once
  int32_t handle = 0;  // 0 for the DefaultEnvironment
  // Modes: read without a lock by the environment's threads and its burst
  // flusher; each change is one store.
  std::atomic<int32_t> burstMode{0};
  std::atomic<int32_t> dirtyRead{0};
  std::atomic<int32_t> lockMode{kDefaultLockMode};
  std::atomic<int32_t> readOnlyFallback{0};
  std::atomic<int32_t> maxMegabytes{kDefaultMaxMegabytes};
  OpenFile* openFiles = nullptr;  // newest first, through nextInEnv
  std::atomic<int32_t> inTransaction{0};
  std::atomic<uint32_t> envGeneration{0};
  // Bytes the block caches of its files hold (storage/cache_budget.h).
  std::atomic<int64_t> cacheBytes{0};
  EnvLock listLock;
  EnvLock operationLock;
  bool locksReady = false;
  std::atomic<bool> flusherRunning{false};
  std::atomic<bool> flusherStarted{false};
  char prefix[kPrefixCapacity] = {};
  char workDir[kWorkDirCapacity] = {};
  char runtimeDir[kRuntimeDirCapacity] = {};
};

// The statically allocated environment of threads that never allocated one.
Environment& defaultEnvironment();

// Looks a handle up in the live environment list (under the
// DefaultEnvironment's listLock). Handle 0 gives the calling thread's current
// environment; a handle that names no live environment gives nullptr.
Environment* findEnvironment(int32_t handle);

// Steps that later parts of the library add to an environment's teardown and
// to the failure path of an export. Each is set by the part that makes it
// necessary, through the register function named with it below, which the
// library's start-up calls (registerLibraryHooks) before any state a hook
// handles can exist; a null hook has nothing to do.
struct LibraryHooks {
  // Rolls back the environment's open transaction (listLock held).
  std::atomic<void (*)(Environment&)> rollback{nullptr};
  // Closes a file as KVK_close does, for teardown (listLock not held).
  std::atomic<void (*)(OpenFile&)> closeFile{nullptr};
  // Unlocks a file's header with force after a raise; the calling thread
  // holds the operationLock on behalf of the file.
  std::atomic<void (*)(OpenFile&)> unlockHeaderForce{nullptr};
  // Releases the process-wide views lock if the calling thread holds it.
  std::atomic<void (*)()> releaseViewsLock{nullptr};
  // Frees a file's restriction slots and their value buffers when the file
  // is freed (at close, or after an open that failed); must accept a file
  // that has none.
  std::atomic<void (*)(OpenFile&)> freeRestrictions{nullptr};
};
LibraryHooks& libraryHooks();

// The register functions of the parts (each stores its hooks, and may be
// called again):
void registerTransactionHooks();  // rollback (write/transaction.cc)
void registerCloseHooks();        // closeFile (storage/file_close.cc)
void registerHeaderLockHooks();   // unlockHeaderForce (storage/header_lock.cc)
void registerRestrictionHooks();  // freeRestrictions (keys/restrict.cc)

// Calls every register function above, by name. Run by the creation of the
// DefaultEnvironment, which comes before any environment, file or
// transaction exists, at library load or at the first call into the library
// (library_lifecycle.cc).
void registerLibraryHooks();

// Tears an environment down: stops its burst flusher, rolls back its open
// transaction, closes its files and destroys its locks. The environment must
// already be unlinked from the list (or be the DefaultEnvironment).
void tearDownEnvironment(Environment& env);

// Library unload: deallocates every environment on the list, tears down the
// DefaultEnvironment and frees the remaining thread states.
void unloadLibraryState();

}  // namespace kv
