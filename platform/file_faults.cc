// Fault injection for the file layer.
#include "platform/file_faults.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

namespace kvp {

namespace {

// Each kind of call has a counter and an armed call number, both atomic, so counting takes no
// lock. fileFaultHits counts a call and compares its number with the armed one. The environment is
// read once, before the first count or the first arming by a test, whichever comes first.
struct FaultSlot {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> nth{0};  // 0 = not armed
  std::atomic<bool> sticky{false};
};

// Indexed by the value of FaultKind, so the length must match that enum.
FaultSlot g_slots[3];
std::once_flag g_fromEnvironment;

FaultSlot& slot(FaultKind kind) { return g_slots[static_cast<int>(kind)]; }

void armFromVariable(FaultKind kind, const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return;
  uint64_t n = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Leaves room for one more digit, so a number too large for 64 bits is ignored rather than
    // wrapped.
    if (n > (UINT64_MAX - 9) / 10) return;
    n = n * 10 + static_cast<uint64_t>(*p - '0');
  }
  const bool sticky = *p == '+';
  if (sticky) ++p;
  if (*p != '\0' || p == text) return;  // malformed: no fault
  FaultSlot& s = slot(kind);
  s.sticky.store(sticky);
  s.nth.store(n);
}

void readEnvironment() {
  std::call_once(g_fromEnvironment, [] {
    armFromVariable(FaultKind::Read, "KVFILE32_FAIL_READ");
    armFromVariable(FaultKind::Write, "KVFILE32_FAIL_WRITE");
    armFromVariable(FaultKind::Lock, "KVFILE32_FAIL_LOCK");
  });
}

}  // namespace

void armFileFault(FaultKind kind, uint64_t nth, bool sticky) {
  readEnvironment();  // a later first call must not re-arm over the test's choice
  FaultSlot& s = slot(kind);
  // Disarmed first, so that a call running meanwhile cannot match the old number against the
  // restarted count.
  s.nth.store(0);
  s.calls.store(0);
  s.sticky.store(sticky);
  s.nth.store(nth);
}

uint64_t fileCallCount(FaultKind kind) { return slot(kind).calls.load(); }

bool fileFaultHits(FaultKind kind) {
  readEnvironment();
  FaultSlot& s = slot(kind);
  const uint64_t call = s.calls.fetch_add(1) + 1;
  const uint64_t nth = s.nth.load();
  if (nth == 0) return false;
  // With nth 3, call 3 fails; calls 4, 5 and so on fail only when sticky.
  return call == nth || (call > nth && s.sticky.load());
}

}  // namespace kvp
