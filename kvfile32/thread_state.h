// Per-thread state of the library.
//
// Every operating-system thread that calls into the library has one
// ThreadState, created zero-filled on first use, kept in a thread-local slot
// (platform/thread_slot.h), entered in the process-wide thread list (under
// the DefaultEnvironment's listLock) and freed when the thread ends or the
// library is unloaded. Only its own thread reads or
// writes it, so it needs no lock.
#pragma once

#include <cstdint>
#include <thread>

#include "open_file.h"

namespace kv {

struct Environment;

enum { kMaxKeyLevels = 16 };

// Working state of the key search within one call; not kept between calls.
struct KeySearchArea {
  int32_t keyNumber;
  int32_t entrySize;
  int32_t keySize;
  int32_t maxEntries;
  int32_t rootField;  // header offset of the keyRoot entry of keyNumber
  int32_t depth;      // levels on the descent path, 0..16
  int32_t pathBlock[kMaxKeyLevels];
  int32_t pathIndex[kMaxKeyLevels];
  bool fixedKeys;
};

struct ThreadState {
  Environment* currentEnvironment;  // null until first use
  OpenFile* currentFile;            // the file of the operation in progress
  int32_t errorNumber;              // last failure; never cleared on success
  KeySearchArea keySearch;
  int32_t trapDepth;                // nesting of export boundaries on this thread
};

// The calling thread's state, created and registered on first use; nullptr
// only when it cannot be created (memory exhausted, or the library is being
// unloaded).
ThreadState* threadState();

// Like threadState(), but raises error 8 when the state cannot be created.
ThreadState& requireThreadState();

// The calling thread's key search work area (raises as requireThreadState).
inline KeySearchArea& keySearchArea() { return requireThreadState().keySearch; }

// The calling thread's current environment, first setting it to the
// DefaultEnvironment when it is null.
Environment& currentEnvironment();

// Number of entries in the process-wide thread list (for tests).
int threadListSize();

// Calls `visit` for every registered thread state, under the
// DefaultEnvironment's listLock.
void forEachThreadState(void (*visit)(ThreadState&, void*), void* context);

// Unlinks and frees every remaining thread-list entry and its state; used at
// library unload. Threads that call in afterwards get no state.
void freeAllThreadStates();

}  // namespace kv
