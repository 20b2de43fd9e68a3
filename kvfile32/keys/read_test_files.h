// Test support for the positioning and reading tests: layouts of the four
// file organisations, an open handle that closes itself, and reads that
// return what they placed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kvfile32.h"
#include "kvfile32/storage/file_layout.h"
#include "testing/record_fixture.h"
#include "testing/temp_dir.h"

namespace kvtest {

// A file with data blocks (1 KiB), a key area of `keyLength` bytes that is
// key 0, records of at most `maxRecordLength` data bytes.
inline kv::FileLayout dataBlockLayout(int32_t keyLength = 4, int32_t maxRecordLength = 200) {
  kv::FileLayout l;
  l.blockSize = 1024;
  l.dataBlocks = true;
  l.keyLength = keyLength;
  l.maxRecordLength = maxRecordLength;
  l.fillPercent = 10;
  return l;
}

// The same records in direct record slots (no data blocks).
inline kv::FileLayout directLayout(int32_t keyLength = 4, int32_t maxRecordLength = 200) {
  kv::FileLayout l = dataBlockLayout(keyLength, maxRecordLength);
  l.dataBlocks = false;
  l.fillPercent = 0;
  return l;
}

// Keys only: no record data.
inline kv::FileLayout keyOnlyLayout(int32_t keyLength = 4) {
  kv::FileLayout l = directLayout(keyLength, 0);
  return l;
}

// Key 0 from the key area, key 1 from data field 1 (`length` bytes).
inline kv::FileLayout alternateKeyLayout(int32_t keyLength = 4, int32_t length = 3) {
  kv::FileLayout l = dataBlockLayout(keyLength);
  l.separator = kv::SeparatorKind::Byte;
  l.separatorByte = ',';
  kv::KeyLayout k0;
  k0.segments.push_back(kv::SegmentLayout{255, 0, static_cast<uint8_t>(keyLength), false, 0, 0});
  kv::KeyLayout k1;
  k1.segments.push_back(kv::SegmentLayout{1, 0, static_cast<uint8_t>(length), false, 0, 0});
  l.keys = {k0, k1};
  return l;
}

// An environment of the test's own (allocated, so it becomes the thread's
// current one), with its modes; deallocated at the end, which also closes
// what is still open in it.
class EnvironmentScope {
 public:
  EnvironmentScope() : env_(KVK_AllocEnv()) { EXPECT_GT(env_, 0); }
  ~EnvironmentScope() { KVK_DeAllocEnv(env_); }
  EnvironmentScope(const EnvironmentScope&) = delete;
  EnvironmentScope& operator=(const EnvironmentScope&) = delete;
  operator int32_t() const { return env_; }
  // Mode selectors: 1 burst, 2 dirty reads, 3 lock mode.
  void mode(int32_t selector, int32_t value) { EXPECT_GE(KVSetEnvMode(env_, selector, value), 0); }

 private:
  int32_t env_;
};

// A handle opened with KVK_open (in the thread's current environment) or
// KVK_OpenExt, closed at the end.
class OpenHandle {
 public:
  explicit OpenHandle(const std::string& path, int32_t environment = 0)
      : handle_(KVK_OpenExt(environment, path.c_str(), nullptr, 0, 0)) {
    EXPECT_GT(handle_, 0) << "open " << path << ": error " << KVK_geterrno();
  }
  ~OpenHandle() {
    if (handle_ > 0) KVK_close(handle_);
  }
  OpenHandle(const OpenHandle&) = delete;
  OpenHandle& operator=(const OpenHandle&) = delete;
  int32_t get() const { return handle_; }
  operator int32_t() const { return handle_; }
  ::OpenFile& file() const { return *KVK_deffh(handle_); }

 private:
  int32_t handle_;
};

struct Read {
  int32_t result = 0;  // the export's result
  int32_t error = 0;   // KVK_geterrno afterwards
  std::string bytes;   // what the buffer holds: the result's count, or all of it for -2
};

// KVK_ExtReadDirect into a buffer of `size` bytes (none when size is -1).
inline Read readAt(int32_t handle, int32_t flags, int32_t size = 300, int32_t offset = 0, int32_t address = 0) {
  Read r;
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 1, '\x7F');
  r.result = KVK_ExtReadDirect(handle, size >= 0 ? buffer.data() : nullptr, size < 0 ? 0 : size, flags, offset,
                               address);
  r.error = KVK_geterrno();
  if (r.result >= 0 && size >= 0) r.bytes.assign(buffer.data(), static_cast<size_t>(r.result));
  if (r.result == -2) r.bytes.assign(buffer.data(), static_cast<size_t>(size));
  return r;
}

// A record as a read of a file with a key area of `keyLength` bytes
// returns it: the key zero-padded, then the data.
inline std::string asRead(const std::string& key, const std::string& data, int32_t keyLength = 4) {
  std::string s = key;
  s.resize(static_cast<size_t>(keyLength), '\0');
  return s + data;
}

// The key area part of what a read placed, without its padding.
inline std::string keyOf(const std::string& read, int32_t keyLength = 4) {
  std::string k = read.substr(0, static_cast<size_t>(keyLength));
  const size_t end = k.find('\0');
  return end == std::string::npos ? k : k.substr(0, end);
}

// The keys of every record from a position on: reads with `flags` until
// the read fails; the failure's error number is appended as "#N".
inline std::vector<std::string> readKeys(int32_t handle, int32_t flags, int32_t keyLength = 4) {
  std::vector<std::string> keys;
  for (int i = 0; i < 10000; ++i) {
    const Read r = readAt(handle, flags);
    if (r.result < 0) {
      keys.push_back("#" + std::to_string(r.error));
      break;
    }
    keys.push_back(keyOf(r.bytes, keyLength));
  }
  return keys;
}

// Four-character keys "K000", "K001", ...
inline std::string numberedKey(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "K%03d", n);
  return text;
}

}  // namespace kvtest
