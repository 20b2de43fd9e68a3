// Test support for tests of files made by the file creator and opened
// through the exports (the open, close and dictionary tests, and those of
// block allocation and transactions): a temporary folder with an
// environment of its own, byte patches that damage files on purpose, and
// operations run on an open file as the exports run them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kvfile32.h"
#include "kvfile32/environment.h"
#include "kvfile32/export_guard.h"
#include "kvfile32/storage/file_creator.h"
#include "kvfile32/storage/file_handles.h"
#include "kvfile32/storage/header_lock.h"
#include "platform/file.h"
#include "testing/temp_dir.h"

namespace kvtest {

// A keyed file layout that every open test can use: 1 KiB blocks, 8-byte
// key area, 100-byte data part, one key over the key area.
inline kv::FileLayout smallLayout(bool dataBlocks = true) {
  kv::FileLayout layout;
  layout.blockSize = 1024;
  layout.dataBlocks = dataBlocks;
  layout.maxRecordLength = 100;
  layout.keyLength = 8;
  layout.fillPercent = dataBlocks ? 80 : 0;
  return layout;
}

// Overwrites `bytes` at `offset` of an existing file.
inline void patchFile(const std::string& path, int64_t offset, const std::vector<uint8_t>& bytes) {
  kvp::OpenResult opened = kvp::openFile(path, kvp::Access::ReadWrite, kvp::Share::DenyNone);
  ASSERT_NE(opened.fd, 0) << path;
  EXPECT_EQ(kvp::writeAt(opened.fd, static_cast<uint64_t>(offset), bytes.data(),
                         static_cast<uint32_t>(bytes.size())),
            static_cast<int64_t>(bytes.size()));
  kvp::closeFile(opened.fd);
}

inline std::vector<uint8_t> be16(uint16_t v) {
  return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
inline std::vector<uint8_t> be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

inline std::vector<uint8_t> readFileBytes(const std::string& path, int64_t offset, uint32_t length) {
  std::vector<uint8_t> bytes(length);
  kvp::OpenResult opened = kvp::openFile(path, kvp::Access::Read, kvp::Share::DenyNone);
  if (opened.fd == 0) return {};
  int64_t got = kvp::readAt(opened.fd, static_cast<uint64_t>(offset), bytes.data(), length);
  kvp::closeFile(opened.fd);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

// Writes a file of exactly these bytes (for files that are not keyed files).
inline void writeRawFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  kvp::OpenResult created = kvp::createFileExclusive(path, kvp::Share::DenyNone);
  ASSERT_NE(created.fd, 0) << path;
  if (!bytes.empty()) {
    EXPECT_EQ(kvp::writeAt(created.fd, 0, bytes.data(), static_cast<uint32_t>(bytes.size())),
              static_cast<int64_t>(bytes.size()));
  }
  kvp::closeFile(created.fd);
}

// Runs `body` as an export runs an operation on the file of `handle`: the
// file selected and its header locked; the unlock at the end is the
// ordinary one, and a raise ends at the boundary, which unlocks with force.
// Returns 0, or the error number raised.
inline int32_t runOperation(int32_t handle, const std::function<void(OpenFile&)>& body) {
  const int32_t result = kv::guardedCall<int32_t>(-1, [&]() -> int32_t {
    OpenFile& file = kv::selectFile(handle);
    kv::HeaderLockScope lock(file);
    body(file);
    return 0;
  });
  return result == 0 ? 0 : KVK_geterrno();
}

// Each test works in an environment of its own, which it makes the thread's
// current one; the environment's teardown closes what a failed test left.
class OpenFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    envHandle_ = KVK_AllocEnv();
    ASSERT_GT(envHandle_, 0);
    env_ = kv::findEnvironment(envHandle_);
    ASSERT_NE(env_, nullptr);
  }
  void TearDown() override { KVK_DeAllocEnv(envHandle_); }

  std::string makeKeyed(const std::string& name, const kv::FileLayout& layout) {
    const std::string path = dir_.file(name);
    kv::LayoutResult made = kv::createKeyedFile(path, layout);
    EXPECT_TRUE(made.ok()) << made.message;
    return path;
  }
  std::string makeKeyed(const std::string& name) { return makeKeyed(name, smallLayout()); }

  int32_t open(const std::string& path, int32_t flags = 0, const char* password = nullptr) {
    const int32_t length = password != nullptr ? static_cast<int32_t>(std::string(password).size()) : 0;
    return KVK_OpenExt(envHandle_, path.c_str(), password, length, flags);
  }

  int listedFiles() const {
    int n = 0;
    kv::ListLockGuard guard(*env_);
    for (const OpenFile* f = env_->openFiles; f != nullptr; f = f->nextInEnv) ++n;
    return n;
  }

  TempDir dir_;
  int32_t envHandle_ = 0;
  kv::Environment* env_ = nullptr;
};

}  // namespace kvtest
