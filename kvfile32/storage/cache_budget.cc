// The memory budget of the block caches.
#include "kvfile32/storage/cache_budget.h"

#include <atomic>
#include <cctype>
#include <mutex>
#include <string>

#include "kvfile32/environment.h"
#include "kvfile32/storage/setting_text.h"

namespace kv {

namespace {

// Caps the parser's running value, so value * 10 plus a digit reaches at most 10485769, and the
// largest limit in bytes is 2^40, far inside int64_t.
constexpr int64_t kMaxMegabytes = 1048576;

std::atomic<int64_t> g_processBytes{0};
std::once_flag g_loadOnce;
// Plain integers are enough for both limits: load writes them inside call_once, and the getters
// read them only after that call_once has returned.
int64_t g_processLimit = kDefaultProcessCacheMegabytes * kMegabyte;
int64_t g_envLimit = kNoCacheLimit;

std::atomic<bool> g_overridden{false};
std::atomic<int64_t> g_overrideProcess{0};
std::atomic<int64_t> g_overrideEnv{kNoCacheLimit};

void load() {
  g_processLimit = cacheLimitSetting("KVFILE32_CACHE_MB", "CacheMB", kDefaultProcessCacheMegabytes * kMegabyte);
  g_envLimit = cacheLimitSetting("KVFILE32_ENV_CACHE_MB", "EnvCacheMB", kNoCacheLimit);
}

// A negative limit means none. Reaching the limit exactly still fits, and a limit of 0 refuses
// every positive charge.
bool fits(int64_t used, int64_t bytes, int64_t limit) { return limit < 0 || used + bytes <= limit; }

}  // namespace

bool parseCacheMegabytes(const char* text, int64_t& megabytes) {
  if (text == nullptr) return false;
  const char* p = text;
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p < '0' || *p > '9') return false;
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Checked after each digit, so a long run of digits is refused before the value can overflow.
    // "1048577" fails at its last digit.
    if (value > kMaxMegabytes) return false;
  }
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p != '\0') return false;
  megabytes = value;
  return true;
}

int64_t cacheLimitSetting(const char* variable, const char* name, int64_t fallback) {
  std::string text;
  if (!readSettingText(variable, name, text)) return fallback;
  int64_t megabytes = 0;
  if (!parseCacheMegabytes(text.c_str(), megabytes)) {
    const std::string kept = fallback < 0 ? std::string("no limit") : std::to_string(fallback / kMegabyte) + " MiB";
    reportMalformedSetting(name, text, kept + " stays in force");
    return fallback;
  }
  return megabytes * kMegabyte;
}

int64_t processCacheLimit() {
  // The acquire load pairs with the release store in CacheLimitOverride: a reader that sees the
  // flag set by it also sees the limits stored before. With an override in force the settings are
  // not loaded here.
  if (g_overridden.load(std::memory_order_acquire)) return g_overrideProcess.load();
  std::call_once(g_loadOnce, load);
  return g_processLimit;
}

int64_t environmentCacheLimit() {
  if (g_overridden.load(std::memory_order_acquire)) return g_overrideEnv.load();
  std::call_once(g_loadOnce, load);
  return g_envLimit;
}

// A forced charge skips both checks and may push the counts past the limits; unforced charges of
// positive size then fail until enough bytes are given back.
bool chargeCacheBytes(Environment* env, int64_t bytes, bool force) {
  if (force) {
    g_processBytes.fetch_add(bytes);
    if (env != nullptr) env->cacheBytes.fetch_add(bytes);
    return true;
  }
  const int64_t envLimit = environmentCacheLimit();
  // The environment is checked before the process count changes, so a refusal leaves nothing to
  // undo.
  if (env != nullptr && !fits(env->cacheBytes.load(), bytes, envLimit)) return false;
  const int64_t limit = processCacheLimit();
  int64_t used = g_processBytes.load();
  do {
    if (!fits(used, bytes, limit)) return false;
  } while (!g_processBytes.compare_exchange_weak(used, used + bytes));
  // The environment's count is changed only under its operationLock, so
  // the check above still holds.
  if (env != nullptr) env->cacheBytes.fetch_add(bytes);
  return true;
}

// Nothing is clamped here, so the caller must pass the same environment and byte count it charged.
void releaseCacheBytes(Environment* env, int64_t bytes) {
  g_processBytes.fetch_sub(bytes);
  if (env != nullptr) env->cacheBytes.fetch_sub(bytes);
}

int64_t processCacheBytes() { return g_processBytes.load(); }

int64_t environmentCacheBytes(const Environment& env) { return env.cacheBytes.load(); }

CacheLimitOverride::CacheLimitOverride(int64_t processBytes, int64_t envBytes)
    : previousProcess_(g_overrideProcess.load()),
      previousEnv_(g_overrideEnv.load()),
      previousSet_(g_overridden.load()) {
  g_overrideProcess.store(processBytes);
  g_overrideEnv.store(envBytes);
  g_overridden.store(true, std::memory_order_release);
}

// Restores what the constructor found, so overrides may nest as long as they end in reverse order.
CacheLimitOverride::~CacheLimitOverride() {
  g_overrideProcess.store(previousProcess_);
  g_overrideEnv.store(previousEnv_);
  g_overridden.store(previousSet_, std::memory_order_release);
}

}  // namespace kv
