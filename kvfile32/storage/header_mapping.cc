// The header read through a shared mapping, and its setting.
#include "kvfile32/storage/header_mapping.h"

#include <atomic>
#include <mutex>
#include <string>

#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/setting_text.h"
#include "platform/file.h"
#include "platform/mapping.h"

namespace kv {

namespace {

constexpr int kNoOverride = -1;

// Holds kNoOverride, or 0 or 1 while an override is in force.
std::atomic<int> g_override{kNoOverride};
std::once_flag g_loadOnce;
// A plain bool is enough: load writes it inside call_once, and headerMappingEnabled reads it only
// after that call returns.
bool g_loaded = true;

void load() {
  std::string text;
  if (!readSettingText("KVFILE32_HEADER_MAPPING", "HeaderMapping", text)) return;
  if (!parseHeaderMapping(text.c_str(), g_loaded)) {
    g_loaded = true;
    reportMalformedSetting("HeaderMapping", text,
                           "the header is read through a mapping where the file system allows it");
  }
}

kvp::FileStartMapping* mappingOf(const OpenFile& file) {
  return static_cast<kvp::FileStartMapping*>(file.headerMapping);
}

}  // namespace

// Matches whole words after trimming, so " on " gives true while "01" is refused; on refusal `out`
// is left as it was.
bool parseHeaderMapping(const char* text, bool& out) {
  if (text == nullptr) return false;
  const std::string t = trimmedSetting(text);
  if (settingIsOneOf(t, {"1", "on", "yes", "true"})) {
    out = true;
    return true;
  }
  if (settingIsOneOf(t, {"0", "off", "no", "false"})) {
    out = false;
    return true;
  }
  return false;
}

bool headerMappingEnabled() {
  const int forced = g_override.load(std::memory_order_acquire);
  // An override returns before call_once, so the setting stays unread until a call without one.
  if (forced != kNoOverride) return forced != 0;
  std::call_once(g_loadOnce, load);
  return g_loaded;
}

void mapHeader(OpenFile& file) {
  // A file already mapped keeps its mapping, so a repeated call does not leak the first one.
  if (file.headerMapping != nullptr || file.view != 0 || file.fd == 0 || !headerMappingEnabled()) return;
  file.headerMapping = kvp::mapFileStart(file.fd, file.path, kHeaderSize);
}

void unmapHeader(OpenFile& file) {
  kvp::unmapFileStart(mappingOf(file));
  file.headerMapping = nullptr;
}

bool headerMapped(const OpenFile& file) { return file.headerMapping != nullptr; }

int64_t readHeaderBytes(const OpenFile& file, uint8_t* out) {
  // The file's own pointer decides, not the current setting, so changing the setting does not
  // affect files already open.
  if (file.headerMapping != nullptr) return kvp::copyFileStart(mappingOf(file), out, kHeaderSize);
  return kvp::readAt(file.fd, 0, out, kHeaderSize);
}

HeaderMappingOverride::HeaderMappingOverride(bool on) : previous_(g_override.load()) {
  g_override.store(on ? 1 : 0);
}

// Restores the saved value rather than kNoOverride, so overrides nest if destroyed in reverse
// order.
HeaderMappingOverride::~HeaderMappingOverride() { g_override.store(previous_); }

}  // namespace kv
