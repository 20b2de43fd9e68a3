// Library load and unload.
//
// The library's per-thread states live in C++ thread-local storage, which
// needs no slot to be allocated and frees each thread's state when the
// thread ends (on Windows through the thread-detach notifications the
// runtime receives). Load makes the loading thread a known thread; unload
// deallocates every environment, tears down the DefaultEnvironment and frees
// what remains of the thread list.

#include "kvfile32/environment.h"
#include "kvfile32/thread_state.h"

namespace kv {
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
