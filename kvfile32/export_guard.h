// The error trap of the exported functions.
//
// Every export that can fail runs its body through `guardedCall`: a raise
// below it (a KvError) or exhausted memory ends up here; the release steps
// for the thread's current file are performed and the export returns its
// failure value. Exports nest: a failure returns through the innermost one.
#pragma once

#include <cstdint>
#include <new>
#include <utility>

#include "kvfile32/error.h"
#include "kvfile32/thread_state.h"

namespace kv {

// The release steps of a raise: for the thread's current file, give back the
// views lock, and unlock the header with force when the thread holds the
// operationLock on its behalf (which writes back what it must, releases the
// header lock and then the operationLock).
void releaseAfterRaise(ThreadState& ts);

template <typename Result, typename Body>
Result guardedCall(Result failValue, Body&& body) {
  ThreadState* ts = threadState();
  if (ts == nullptr) return failValue;
  struct Depth {
    ThreadState* ts;
    explicit Depth(ThreadState* t) : ts(t) { ++ts->trapDepth; }
    ~Depth() { --ts->trapDepth; }
  } depth(ts);
  try {
    return std::forward<Body>(body)();
  } catch (const KvError& e) {
    ts->errorNumber = e.number;
    releaseAfterRaise(*ts);
  } catch (const std::bad_alloc&) {
    ts->errorNumber = kErrNoMemory;
    releaseAfterRaise(*ts);
  }
  return failValue;
}

}  // namespace kv
