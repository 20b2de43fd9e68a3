// The header read through a shared mapping, and its setting.
#include "kvfile32/storage/header_mapping.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>

#include "kvfile32/storage/file_header.h"
#include "platform/debug_output.h"
#include "platform/file.h"
#include "platform/mapping.h"
#include "platform/settings.h"

namespace kv {

namespace {

constexpr int kNoOverride = -1;

std::atomic<int> g_override{kNoOverride};
std::once_flag g_loadOnce;
bool g_loaded = true;

bool equalsIgnoringCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return i == a.size() && b[i] == '\0';
}

void load() {
  std::string text;
  const char* variable = std::getenv("KVFILE32_HEADER_MAPPING");
  if (variable != nullptr && *variable != '\0') {
    text = variable;
  } else if (!kvp::readLibrarySetting("HeaderMapping", text)) {
    return;
  }
  if (!parseHeaderMapping(text.c_str(), g_loaded)) {
    g_loaded = true;
    std::string line = "kvfile32: setting HeaderMapping has the malformed value \"" + text +
                       "\"; the header is read through a mapping where the file system allows it";
    kvp::debugOutput(line.c_str());
  }
}

kvp::FileStartMapping* mappingOf(const OpenFile& file) {
  return static_cast<kvp::FileStartMapping*>(file.headerMapping);
}

}  // namespace

bool parseHeaderMapping(const char* text, bool& out) {
  if (text == nullptr) return false;
  std::string t(text);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  size_t first = 0;
  while (first < t.size() && std::isspace(static_cast<unsigned char>(t[first]))) ++first;
  t = t.substr(first);
  for (const char* on : {"1", "on", "yes", "true"}) {
    if (equalsIgnoringCase(t, on)) {
      out = true;
      return true;
    }
  }
  for (const char* off : {"0", "off", "no", "false"}) {
    if (equalsIgnoringCase(t, off)) {
      out = false;
      return true;
    }
  }
  return false;
}

bool headerMappingEnabled() {
  const int forced = g_override.load(std::memory_order_acquire);
  if (forced != kNoOverride) return forced != 0;
  std::call_once(g_loadOnce, load);
  return g_loaded;
}

void mapHeader(OpenFile& file) {
  if (file.headerMapping != nullptr || file.view != 0 || file.fd == 0 || !headerMappingEnabled()) return;
  file.headerMapping = kvp::mapFileStart(file.fd, file.path, kHeaderSize);
}

void unmapHeader(OpenFile& file) {
  kvp::unmapFileStart(mappingOf(file));
  file.headerMapping = nullptr;
}

bool headerMapped(const OpenFile& file) { return file.headerMapping != nullptr; }

int64_t readHeaderBytes(const OpenFile& file, uint8_t* out) {
  if (file.headerMapping != nullptr) return kvp::copyFileStart(mappingOf(file), out, kHeaderSize);
  return kvp::readAt(file.fd, 0, out, kHeaderSize);
}

HeaderMappingOverride::HeaderMappingOverride(bool on) : previous_(g_override.load()) {
  g_override.store(on ? 1 : 0);
}

HeaderMappingOverride::~HeaderMappingOverride() { g_override.store(previous_); }

}  // namespace kv
