// Test support for the block allocation tests: real keyed files made by the
// file creator, opened through the exports in an environment of their own,
// changed as an operation changes them (file selected, header locked), and
// read back from disk.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kvfile32.h"
#include "kvfile32/byte_order.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/file_creator.h"
#include "kvfile32/storage/open_test_support.h"
#include "kvfile32/write/block_alloc.h"
#include "platform/file.h"
#include "testing/temp_dir.h"

namespace kvtest {

// 1 KiB blocks, 8-byte key area, 100-byte data part.
inline kv::FileLayout layout1K(bool dataBlocks) { return smallLayout(dataBlocks); }

// A layout without data blocks whose record slots are `slotSize` bytes
// (maxRecordLength + keyLength + 3).
inline kv::FileLayout slotLayout(int32_t slotSize) {
  kv::FileLayout layout = layout1K(false);
  layout.keyLength = 2;
  layout.maxRecordLength = slotSize - 5;
  return layout;
}

inline void patch(const std::string& path, int64_t offset, const std::vector<uint8_t>& bytes) {
  patchFile(path, offset, bytes);
}

// A block image: type byte, own address, then zeros (and `tail` from byte 5).
inline std::vector<uint8_t> blockImage(uint8_t type, uint32_t address, const std::vector<uint8_t>& tail = {}) {
  std::vector<uint8_t> b(1024, 0);
  b[0] = type;
  kv::putBE32(b.data() + 1, address);
  std::copy(tail.begin(), tail.end(), b.begin() + 5);
  return b;
}

inline std::vector<uint8_t> readBytes(const std::string& path, int64_t offset, uint32_t length) {
  return readFileBytes(path, offset, length);
}

inline uint8_t byteAt(const std::string& path, int64_t offset) {
  const std::vector<uint8_t> b = readBytes(path, offset, 1);
  return b.empty() ? 0xEE : b[0];
}

inline int32_t be32At(const std::string& path, int64_t offset) {
  const std::vector<uint8_t> b = readBytes(path, offset, 4);
  return b.size() == 4 ? kv::getBE32s(b.data()) : -1;
}

inline bool allZero(const uint8_t* bytes, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

class AllocFile : public ::testing::Test {
 protected:
  void TearDown() override {
    if (handle_ > 0) KVK_close(handle_);
    if (env_ > 0) KVK_DeAllocEnv(env_);
  }

  // Creates a new file (each under a name of its own); `damage` changes its
  // bytes before it is opened.
  void create(const kv::FileLayout& layout, const std::function<void(const std::string&)>& damage = nullptr) {
    path_ = dir_.file("ALLOC" + std::to_string(++files_) + ".DAT");
    const kv::LayoutResult made = kv::createKeyedFile(path_, layout);
    ASSERT_TRUE(made.ok()) << made.message;
    if (damage) damage(path_);
  }

  // Opens the file in an environment of its own; maxMegabytes 0 keeps the
  // default limit.
  void open(int32_t maxMegabytes = 0) {
    if (env_ == 0) {
      env_ = KVK_AllocEnv();
      ASSERT_GT(env_, 0);
      if (maxMegabytes != 0) {
        ASSERT_EQ(KVK_set_max_mb(maxMegabytes), 0);
      }
    }
    handle_ = KVK_OpenExt(env_, path_.c_str(), nullptr, 0, 0);
    ASSERT_GT(handle_, 0) << "error " << KVK_geterrno();
  }

  void reopen() {
    ASSERT_EQ(KVK_close(handle_), 0);
    handle_ = 0;
    open();
  }

  // runOperation on the file: selected, header locked; 0 or the error
  // number raised.
  int32_t run(const std::function<void(OpenFile&)>& body) { return runOperation(handle_, body); }

  // Allocates `count` blocks of `type` and returns their addresses.
  std::vector<int32_t> allocate(int32_t count, int32_t type = kv::kBlockTypeKey) {
    std::vector<int32_t> got;
    EXPECT_EQ(run([&](OpenFile& f) {
                for (int32_t i = 0; i < count; ++i) got.push_back(kv::allocateBlock(f, type).address);
              }),
              0);
    return got;
  }

  int32_t allocateOne(int32_t type = kv::kBlockTypeKey) {
    const std::vector<int32_t> got = allocate(1, type);
    return got.empty() ? 0 : got[0];
  }

  int32_t freeAt(int32_t address) {
    return run([&](OpenFile& f) { kv::freeBlock(kv::getBlock(f, address, kv::kExpectAny)); });
  }

  int32_t header(int32_t offset) { return be32At(path_, offset); }
  uint8_t mapEntry(int32_t mapOffset, int32_t entry, const std::string& file = "") {
    return byteAt(file.empty() ? path_ : file, mapOffset + kv::kMapEntryOffset + entry);
  }

  TempDir dir_;
  std::string path_;
  int32_t env_ = 0;
  int32_t handle_ = 0;
  int32_t files_ = 0;
};

}  // namespace kvtest
