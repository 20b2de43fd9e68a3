// Fault injection for the file layer: makes the Nth read, write or lock
// call fail as a full disk, an I/O error or a refused lock would.
//
// Tests arm a fault through armFileFault; a program under test may instead
// be given the environment variables
//   KVFILE32_FAIL_WRITE=N   KVFILE32_FAIL_READ=N   KVFILE32_FAIL_LOCK=N
// (N counted from the first call of that kind in the process; a "+" after N,
// as in "40+", makes every later call of that kind fail too, the way a full
// disk keeps refusing). They are read once, at the first file call.
//
// A failing write puts the first half of its bytes (rounded down) and then
// reports an error, as a device that fills up in the middle of a write does;
// a failing read transfers nothing and reports an error; a failing lock
// reports Error. Counting is process-wide and safe from any thread.
#pragma once

#include <cstdint>

namespace kvp {

enum class FaultKind { Read, Write, Lock };

// Makes the `nth` call of `kind` from now on fail (1 = the next one), and
// every one after it too when `sticky`. 0 disarms the kind.
void armFileFault(FaultKind kind, uint64_t nth, bool sticky);

// Calls of `kind` counted since it was last armed (or since the process
// started, when it never was).
uint64_t fileCallCount(FaultKind kind);

// Counts one call of `kind`; true when it must fail. Used by file_*.cc.
bool fileFaultHits(FaultKind kind);

}  // namespace kvp
