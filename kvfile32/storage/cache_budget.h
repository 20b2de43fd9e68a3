// How much memory the block caches of a process may hold.
//
// Every open file keeps at least its minimum number of buffers; beyond that
// a file's cache grows on a miss only while its bytes fit both limits: the
// process's (setting "CacheMB", default 256 MiB) and its environment's
// (setting "EnvCacheMB", default: no limit beyond the process's). A file
// that finds the budget used up replaces its own least recently used
// block instead. Only a transaction may go beyond the limits, since its
// dirty blocks must stay in memory until commit; what it adds is given
// back at commit and rollback.
//
// The environment variables KVFILE32_CACHE_MB and KVFILE32_ENV_CACHE_MB win
// where set; otherwise the library settings (platform/settings.h) decide.
// Values are whole megabytes, 0 to 1048576; a malformed value keeps the
// default and is reported through the debugger output. Read once, at the
// first use.
//
// Counts are atomics: any thread may charge and give back bytes.
#pragma once

#include <cstdint>

namespace kv {

struct Environment;

constexpr int64_t kMegabyte = 1048576;
constexpr int64_t kDefaultProcessCacheMegabytes = 256;
constexpr int64_t kNoCacheLimit = -1;

// Parses a count of megabytes (decimal digits, blanks around them allowed,
// 0..1048576); false otherwise.
bool parseCacheMegabytes(const char* text, int64_t& megabytes);

// The limit that one setting gives, in bytes: the variable, else the library
// setting `name`; `fallback` when neither is set or the value is malformed
// (which is then reported through the debugger output).
int64_t cacheLimitSetting(const char* variable, const char* name, int64_t fallback);

// The limits in force, in bytes (a test override first); the environment's
// is kNoCacheLimit when there is none.
int64_t processCacheLimit();
int64_t environmentCacheLimit();

// Charges `bytes` to the process and to `env` (may be null) when both stay
// within their limits, or always when `force` is set; true when charged.
bool chargeCacheBytes(Environment* env, int64_t bytes, bool force);

// Gives back bytes charged before.
void releaseCacheBytes(Environment* env, int64_t bytes);

// The bytes charged now, by the whole process and by one environment.
int64_t processCacheBytes();
int64_t environmentCacheBytes(const Environment& env);

// Makes the limits `processBytes` and `envBytes` (kNoCacheLimit: none) for
// the life of the object (tests).
class CacheLimitOverride {
 public:
  CacheLimitOverride(int64_t processBytes, int64_t envBytes);
  ~CacheLimitOverride();
  CacheLimitOverride(const CacheLimitOverride&) = delete;
  CacheLimitOverride& operator=(const CacheLimitOverride&) = delete;

 private:
  int64_t previousProcess_;
  int64_t previousEnv_;
  bool previousSet_;
};

}  // namespace kv
