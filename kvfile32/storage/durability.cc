// The durability setting.
#include "kvfile32/storage/durability.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/debug_output.h"
#include "platform/settings.h"

namespace kv {

namespace {

constexpr int kNoOverride = -1;

std::atomic<int> g_override{kNoOverride};
std::once_flag g_loadOnce;
Durability g_loaded = Durability::Journal;

bool equalsIgnoringCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return i == a.size() && b[i] == '\0';
}

void load() {
  std::string text;
  const char* variable = std::getenv("KVFILE32_DURABILITY");
  if (variable != nullptr && *variable != '\0') {
    text = variable;
  } else if (!kvp::readLibrarySetting("Durability", text)) {
    return;
  }
  if (!parseDurability(text.c_str(), g_loaded)) {
    g_loaded = Durability::Journal;
    std::string line = "kvfile32: setting Durability has the malformed value \"" + text +
                       "\"; the journal stays in force";
    kvp::debugOutput(line.c_str());
  }
}

}  // namespace

bool parseDurability(const char* text, Durability& out) {
  if (text == nullptr) return false;
  std::string t(text);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  size_t first = 0;
  while (first < t.size() && std::isspace(static_cast<unsigned char>(t[first]))) ++first;
  t = t.substr(first);
  if (equalsIgnoringCase(t, "none")) {
    out = Durability::None;
  } else if (equalsIgnoringCase(t, "journal")) {
    out = Durability::Journal;
  } else if (equalsIgnoringCase(t, "fsync")) {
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

DurabilityOverride::DurabilityOverride(Durability level) : previous_(g_override.load()) {
  g_override.store(static_cast<int>(level));
}

DurabilityOverride::~DurabilityOverride() { g_override.store(previous_); }

}  // namespace kv
