// Library load and unload.
//
// The library's per-thread states live in a thread-local slot of the
// platform layer (platform/thread_slot.h), allocated on first use; a state
// is freed by the slot's clean-up when its thread ends, and those still
// held at unload are freed then. Load creates the DefaultEnvironment (which
// registers the hooks of every part, below) and makes the loading thread a
// known thread; unload deallocates every environment, tears down the
// DefaultEnvironment and frees what remains of the thread list.

#include "kvfile32/environment.h"
#include "kvfile32/thread_state.h"

namespace kv {

void registerLibraryHooks() {
  registerTransactionHooks();
  registerCloseHooks();
  registerHeaderLockHooks();
  registerRestrictionHooks();
}

namespace {

struct LibraryLifetime {
  LibraryLifetime() {
    defaultEnvironment();
    threadState();
  }
  ~LibraryLifetime() { unloadLibraryState(); }
};

LibraryLifetime g_lifetime;

}  // namespace
}  // namespace kv
