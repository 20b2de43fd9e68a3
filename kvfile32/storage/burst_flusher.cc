// The burst flusher.
//
// In burst mode a transaction keeps the header locks of the files it only
// reads across operations (header_lock.cc). Other processes would wait for
// them for as long as the transaction lasts; the flusher gives them back
// when they sit idle. Every pass it marks the files that hold their header
// lock (flags 0x0020: the next unlock by their own thread releases it), and
// at the following pass it releases, itself, the lock of every marked file
// that is still idle.
//
// The flusher visits files under the listLock and therefore only ever tries
// the operationLock: a thread that holds the operationLock may be waiting
// for the listLock (a record lock looking for kept locks of the same file),
// and a file whose environment's operationLock is taken is not idle anyway.
// Taking the operationLock before a file's flags are read or marked also
// keeps the flusher from writing the flags while the operating thread
// changes them.
#include "kvfile32/storage/burst_flusher.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "kvfile32/env_lock.h"
#include "kvfile32/environment.h"
#include "kvfile32/export_guard.h"
#include "kvfile32/thread_state.h"
#include "kvfile32/storage/header_lock.h"

namespace kv {

namespace {

constexpr std::chrono::milliseconds kPause{100};
constexpr int32_t kPausesPerPass = 3;
constexpr std::chrono::milliseconds kStartPause{50};
constexpr int32_t kStartChecks = 20;

bool keepsRunning(const Environment& env) { return env.burstMode.load() == 1; }

bool isListed(const Environment& env, const OpenFile* file) {
  for (const OpenFile* f = env.openFiles; f != nullptr; f = f->nextInEnv) {
    if (f == file) return true;
  }
  return false;
}

bool hasOpenFiles(Environment& env) {
  ListLockGuard guard(env);
  return env.openFiles != nullptr;
}

// Releases the header lock of a marked, idle file. Called with the listLock
// and the operationLock for the file held; returns with the listLock held
// again and the operationLock given up.
void releaseMarkedFile(Environment& env, OpenFile& file, ThreadState& ts) {
  ts.currentFile = &file;
  leaveListLock(env);
  // A failure on this file is swallowed; the flusher goes on with the next.
  guardedCall<int32_t>(0, [&] {
    lockHeader(file);
    unlockHeader(file, true);
    return 0;
  });
  if (holdsOperationLock(file)) leaveOperationLock(file);
  ts.currentFile = nullptr;
  enterListLock(env);
}

void flushPass(Environment& env, ThreadState& ts) {
  ListLockGuard guard(env);
  env.envGeneration.fetch_add(1);
  OpenFile* f = env.openFiles;
  while (f != nullptr) {
    OpenFile* next = f->nextInEnv;
    if (f->view != 0 || !tryEnterOperationLock(*f)) {
      f = next;
      continue;
    }
    const int32_t flags = f->flags;
    if ((flags & kFileHeaderLocked) == 0 || (flags & kFileClosing) != 0) {
      leaveOperationLock(*f);
      f = next;
      continue;
    }
    if ((flags & kFileReleaseAsked) == 0) {
      f->flags |= kFileReleaseAsked;  // released at the next pass unless its own thread does it first
      leaveOperationLock(*f);
      f = next;
      continue;
    }
    releaseMarkedFile(env, *f, ts);
    // While the listLock was given up the file may have been closed; then
    // the scan starts again (released files are skipped at once).
    f = isListed(env, f) ? f->nextInEnv : env.openFiles;
  }
}

// Clears the flags; nothing of the environment may be touched afterwards.
void stopped(Environment& env) {
  env.flusherStarted.store(false);
  env.flusherRunning.store(false);
}

void flusherLoop(Environment* envp) {
  Environment& env = *envp;
  env.flusherStarted.store(true);
  env.flusherRunning.store(true);
  ThreadState* ts = threadState();
  if (ts == nullptr) {  // the library is being unloaded, or memory is exhausted
    stopped(env);
    return;
  }
  for (;;) {
    bool ending = false;
    {
      // Decided under the listLock, which the open holds while it checks
      // flusherRunning and inserts its file.
      ListLockGuard guard(env);
      if (!keepsRunning(env) || env.openFiles == nullptr) {
        env.flusherStarted.store(false);
        ending = true;
      }
    }
    if (ending) {
      // The last touch of the environment: once flusherRunning is clear,
      // teardown may free it, so not even the listLock may be released
      // after this store. (An open in the instant between the two sees the
      // flusher still running and starts none; the next open starts one.)
      env.flusherRunning.store(false);
      return;
    }
    for (int32_t i = 0; i < kPausesPerPass; ++i) {
      std::this_thread::sleep_for(kPause);
      if (!keepsRunning(env) || env.inTransaction.load() != 0 || !hasOpenFiles(env)) break;
    }
    if (!keepsRunning(env)) continue;  // the check above ends the thread
    flushPass(env, *ts);
  }
}

}  // namespace

void startBurstFlusher(Environment& env) {
  if (!keepsRunning(env) || env.flusherRunning.load()) return;
  env.flusherRunning.store(true);
  env.flusherStarted.store(false);
  try {
    std::thread([&env] {
      try {
        flusherLoop(&env);
      } catch (...) {
        // Nothing may leave the thread; the flusher simply ends.
        stopped(env);
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: burst mode still works, the header locks are then given
    // back only by the transaction's own operations.
    env.flusherRunning.store(false);
  }
}

void waitForFlusherStart(Environment& env) {
  for (int32_t i = 0; i < kStartChecks && !env.flusherStarted.load() && env.flusherRunning.load(); ++i) {
    std::this_thread::sleep_for(kStartPause);
  }
}

}  // namespace kv
