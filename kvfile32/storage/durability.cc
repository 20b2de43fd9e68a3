// The durability setting.
#include "kvfile32/storage/durability.h"

#include <atomic>
#include <mutex>
#include <string>

#include "kvfile32/storage/setting_text.h"

namespace kv {

namespace {

// Lies outside the enum's values 0 to 2, so an override to None, which is 0, still counts as one.
constexpr int kNoOverride = -1;

std::atomic<int> g_override{kNoOverride};
std::once_flag g_loadOnce;
Durability g_loaded = Durability::Journal;

// Runs through call_once, which makes the write to g_loaded visible to the threads that read it
// afterwards. With no setting present, g_loaded keeps Journal.
void load() {
  std::string text;
  if (!readSettingText("KVFILE32_DURABILITY", "Durability", text)) return;
  if (!parseDurability(text.c_str(), g_loaded)) {
    g_loaded = Durability::Journal;
    reportMalformedSetting("Durability", text, "the journal stays in force");
  }
}

}  // namespace

bool parseDurability(const char* text, Durability& out) {
  if (text == nullptr) return false;
  const std::string t = trimmedSetting(text);
  if (settingIsOneOf(t, {"none"})) {
    out = Durability::None;
  } else if (settingIsOneOf(t, {"journal"})) {
    out = Durability::Journal;
  } else if (settingIsOneOf(t, {"fsync"})) {
    out = Durability::Fsync;
  } else {
    return false;
  }
  return true;
}

Durability durability() {
  const int forced = g_override.load(std::memory_order_acquire);
  if (forced != kNoOverride) return static_cast<Durability>(forced);
  std::call_once(g_loadOnce, load);
  return g_loaded;
}

// Keeps the override it replaces, so nested objects restore correctly when they are destroyed in
// reverse order of creation.
DurabilityOverride::DurabilityOverride(Durability level) : previous_(g_override.load()) {
  g_override.store(static_cast<int>(level));
}

DurabilityOverride::~DurabilityOverride() { g_override.store(previous_); }

}  // namespace kv
