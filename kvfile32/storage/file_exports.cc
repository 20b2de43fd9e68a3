// The exports for files: open, close, selection, dictionary and the
// physical-order switch.
//
// Each export runs its body under the error trap (guardedCall); each one
// that takes a handle starts with the selection step, which refuses any
// value that names no open file.
#include <cstdint>

#include "kvfile32.h"
#include "kvfile32/environment.h"
#include "kvfile32/error.h"
#include "kvfile32/export_guard.h"
#include "kvfile32/storage/dictionary.h"
#include "kvfile32/storage/file_handles.h"
#include "kvfile32/storage/file_open.h"
#include "kvfile32/storage/header_lock.h"
#include "kvfile32/storage/raw_read.h"
#include "kvfile32/thread_state.h"
#include "kvfile32/views/view_read.h"
#include "platform/debug_output.h"

namespace {

OpenFile* const kNoFile = reinterpret_cast<OpenFile*>(static_cast<intptr_t>(-1));

}  // namespace

extern "C" int32_t KVK_OpenExt(int32_t environment, const char* name, const char* password,
                               int32_t passwordLength, int32_t flags) {
  kv::ThreadState* ts = kv::threadState();
  if (ts == nullptr) {
    kvp::debugOutput("TLS has returned a NULL pointer. BREAK!!!");
    return 0;
  }
  return kv::guardedCall<int32_t>(-1, [&]() -> int32_t {
    ts->currentFile = nullptr;
    ts->keySearch.depth = 0;
    kv::Environment* env = kv::findEnvironment(environment);
    // An environment that no longer exists must not be used; the open
    // fails as for a file that cannot be opened.
    if (env == nullptr) kv::raise(kv::kErrCantOpen);
    ts->currentEnvironment = env;
    return kv::openFile(*env, name, reinterpret_cast<const uint8_t*>(password), passwordLength, flags);
  });
}

extern "C" int32_t KVK_openEx(const char* name, const char* password, int32_t passwordLength, int32_t flags) {
  return KVK_OpenExt(0, name, password, passwordLength, flags);
}

extern "C" int32_t KVK_open(const char* name) { return KVK_OpenExt(0, name, nullptr, 0, 0); }

extern "C" int32_t KVK_close(int32_t handle) {
  return kv::guardedCall<int32_t>(-1, [&]() -> int32_t {
    OpenFile& file = kv::selectFile(handle);
    kv::ThreadState& ts = kv::requireThreadState();
    // Two closes of one handle may race: only the one that still finds the
    // file registered once it holds the listLock may go on. The environment
    // comes from the selection, not from the file, which the other close
    // may already have freed.
    kv::Environment& env = *ts.currentEnvironment;
    kv::ListLockGuard list(env);
    if (!kv::handleNamesFile(handle, &file) || (file.flags & kFileClosedInTx) != 0) {
      ts.currentFile = nullptr;
      kv::raise(kv::kErrBadHandle);
    }
    kv::closeFile(file);
    return 0;
  });
}

extern "C" OpenFile* KVK_deffh(int32_t handle) {
  return kv::guardedCall<OpenFile*>(kNoFile, [&]() -> OpenFile* { return &kv::selectFile(handle); });
}

extern "C" int32_t KVK_dict(int32_t handle, int32_t index, void* buffer, int32_t capacity) {
  return kv::guardedCall<int32_t>(-1, [&]() -> int32_t {
    OpenFile& file = kv::selectFile(handle);
    if (file.view != 0) return kv::viewDictionary(file, index, static_cast<uint8_t*>(buffer), capacity);
    kv::HeaderLockScope header(file);
    return kv::readDictionaryEntry(file, index, static_cast<uint8_t*>(buffer), capacity, true);
  });
}

extern "C" int32_t KVK_RawReadMode(int32_t environment, int32_t handle, int32_t mode) {
  (void)environment;  // the file's own environment applies
  return kv::guardedCall<int32_t>(-1, [&]() -> int32_t {
    return kv::switchRawRead(kv::selectFile(handle), mode);
  });
}

extern "C" int32_t KVK_RawRead(int32_t handle, int32_t mode) { return KVK_RawReadMode(0, handle, mode); }
