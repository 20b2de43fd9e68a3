#include "kvfile32/thread_state.h"

#include <atomic>
#include <new>

#include "kvfile32/environment.h"
#include "kvfile32/error.h"
#include "platform/thread_slot.h"

namespace kv {

namespace {

// One entry of the process-wide thread list, guarded by the
// DefaultEnvironment's listLock.
struct ThreadListEntry {
  ThreadListEntry* next;
  std::thread::id id;
  ThreadState* state;
};

ThreadListEntry* g_threadList = nullptr;
std::atomic<bool> g_unloaded{false};

// Runs while the thread ends, with the thread's state. It must not reach
// the slot again (it reads null by now, and a new state would be made).
void unregister(void* value) {
  ThreadState* state = static_cast<ThreadState*>(value);
  if (state == nullptr || g_unloaded.load()) return;  // unload freed every entry already
  Environment& def = defaultEnvironment();
  enterListLockAs(def, *state);
  ThreadListEntry* found = nullptr;
  for (ThreadListEntry** link = &g_threadList; *link != nullptr; link = &(*link)->next) {
    if ((*link)->state == state) {
      found = *link;
      *link = found->next;
      break;
    }
  }
  leaveListLockAs(def, *state);
  if (found != nullptr) {
    delete found->state;
    delete found;
  }
}

// The thread-local slot, allocated when the library loads (on first use).
kvp::ThreadSlot& slot() {
  static kvp::ThreadSlot s = [] {
    kvp::ThreadSlot created;
    kvp::createThreadSlot(created, unregister);
    return created;
  }();
  return s;
}

}  // namespace

ThreadState* threadState() {
  // After unload every state is gone, also those other threads still point to.
  if (g_unloaded.load()) return nullptr;
  kvp::ThreadSlot& tls = slot();
  if (void* value = kvp::getThreadSlot(tls)) return static_cast<ThreadState*>(value);
  if (!tls.valid) return nullptr;
  ThreadState* state = new (std::nothrow) ThreadState();  // value-initialised: zero-filled
  ThreadListEntry* entry = new (std::nothrow) ThreadListEntry{nullptr, std::this_thread::get_id(), state};
  if (state == nullptr || entry == nullptr) {
    delete state;
    delete entry;
    return nullptr;
  }
  // Store first: taking the listLock needs the calling thread's state.
  if (!kvp::setThreadSlot(tls, state)) {
    delete state;
    delete entry;
    return nullptr;
  }
  {
    ListLockGuard guard(defaultEnvironment());
    entry->next = g_threadList;
    g_threadList = entry;
  }
  return state;
}

ThreadState& requireThreadState() {
  ThreadState* ts = threadState();
  if (ts == nullptr) throw KvError{kErrNoMemory};
  return *ts;
}

Environment& currentEnvironment() {
  ThreadState& ts = requireThreadState();
  Environment* env = ts.currentEnvironment;
  if (env == nullptr) {
    env = &defaultEnvironment();
    ts.currentEnvironment = env;
  }
  return *env;
}

int threadListSize() {
  ListLockGuard guard(defaultEnvironment());
  int n = 0;
  for (ThreadListEntry* e = g_threadList; e != nullptr; e = e->next) ++n;
  return n;
}

void forEachThreadState(void (*visit)(ThreadState&, void*), void* context) {
  ListLockGuard guard(defaultEnvironment());
  for (ThreadListEntry* e = g_threadList; e != nullptr; e = e->next) visit(*e->state, context);
}

void freeAllThreadStates() {
  ThreadListEntry* list;
  {
    ListLockGuard guard(defaultEnvironment());
    list = g_threadList;
    g_threadList = nullptr;
    g_unloaded.store(true);
  }
  kvp::setThreadSlot(slot(), nullptr);
  kvp::deleteThreadSlot(slot());
  while (list != nullptr) {
    ThreadListEntry* next = list->next;
    delete list->state;
    delete list;
    list = next;
  }
}

}  // namespace kv
