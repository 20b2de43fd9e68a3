// The exports for transactions and kept record locks.
//
// The transaction exports name an environment (0: the thread's current one)
// or, in their _fh forms, a file whose environment they act on. They work on
// no file of their own, so they start by forgetting the thread's current
// file: a failure must not lead the error trap to a file of an earlier call,
// which another thread may have closed since.
#include <cstdint>

#include "kvfile32.h"
#include "kvfile32/env_lock.h"
#include "kvfile32/environment.h"
#include "kvfile32/error.h"
#include "kvfile32/export_guard.h"
#include "kvfile32/thread_state.h"
#include "kvfile32/storage/file_handles.h"
#include "kvfile32/storage/header_lock.h"
#include "kvfile32/storage/record_lock.h"
#include "kvfile32/write/transaction.h"

namespace {

// Indexed files have their first record at offset 512.
constexpr uint32_t kIndexedFirstRecord = 512;

kv::Environment& namedEnvironment(int32_t handle) {
  kv::ThreadState& ts = kv::requireThreadState();
  ts.currentFile = nullptr;
  kv::Environment* env = kv::findEnvironment(handle);
  if (env == nullptr) kv::raise(kv::kErrBadHandle);
  return *env;
}

// The environment of the file `handle` names; raises 2.
kv::Environment& environmentOfFile(int32_t handle) {
  kv::selectFile(handle);
  kv::ThreadState& ts = kv::requireThreadState();
  ts.currentFile = nullptr;
  return *ts.currentEnvironment;
}

int32_t begin(kv::Environment& env) {
  const int32_t result = kv::beginTransaction(env);
  if (result != kv::kOkay) kv::raise(result);
  return 0;
}

}  // namespace

extern "C" int32_t KVK_BeginTX(int32_t environment) {
  return kv::guardedCall<int32_t>(-1, [&] { return begin(namedEnvironment(environment)); });
}

extern "C" int32_t KVK_CommitTX(int32_t environment) {
  return kv::guardedCall<int32_t>(-1, [&] {
    kv::commitTransaction(namedEnvironment(environment));
    return 0;
  });
}

extern "C" int32_t KVK_RollbackTX(int32_t environment) {
  return kv::guardedCall<int32_t>(-1, [&] {
    kv::rollbackTransaction(namedEnvironment(environment));
    return 0;
  });
}

extern "C" int32_t KVK_BeginTX_fh(int32_t handle) {
  return kv::guardedCall<int32_t>(-1, [&] { return begin(environmentOfFile(handle)); });
}

extern "C" int32_t KVK_CommitTX_fh(int32_t handle) {
  return kv::guardedCall<int32_t>(-1, [&] {
    kv::commitTransaction(environmentOfFile(handle));
    return 0;
  });
}

extern "C" int32_t KVK_RollbackTX_fh(int32_t handle) {
  return kv::guardedCall<int32_t>(-1, [&] {
    kv::rollbackTransaction(environmentOfFile(handle));
    return 0;
  });
}

extern "C" int32_t KVK_UnlockRecord(int32_t handle, int32_t address) {
  return kv::guardedCall<int32_t>(-1, [&] {
    OpenFile& file = kv::selectFile(handle);
    kv::OperationScope operation(file, handle);
    if (file.blockSize == 0 && file.view == 0 && address == 0) {
      // The current record of an indexed file, by its file offset. Wraps
      // like the 32-bit addresses it is compared with; no memory is reached
      // through it.
      address = static_cast<int32_t>(kIndexedFirstRecord + static_cast<uint32_t>(file.positionAddress) *
                                                               static_cast<uint32_t>(file.maxRecordLength));
    }
    kv::HeaderLockScope header(file);
    kv::releaseHeldLocks(file, address);
    header.unlock(true);
    return 0;
  });
}

extern "C" int32_t KVK_ExtUnlock(int32_t handle, int32_t force) {
  return kv::guardedCall<int32_t>(-1, [&] {
    OpenFile& file = kv::selectFile(handle);
    kv::OperationScope operation(file, handle);
    kv::unlockHeader(file, force != 0);
    return 0;
  });
}
