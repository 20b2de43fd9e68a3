// Test support for the transaction tests: real keyed files made by the file
// creator and opened through the exports, changed as the library's writes
// change them (selected, header locked, and in a transaction marked as
// changed at the end), and looked at from outside: from the disk, and
// through locks taken by another descriptor in this process, which meets
// them as another process would.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kvfile32.h"
#include "kvfile32/environment.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/file_creator.h"
#include "kvfile32/storage/file_handles.h"
#include "kvfile32/storage/header_lock.h"
#include "kvfile32/storage/open_test_support.h"
#include "kvfile32/storage/record_lock.h"
#include "kvfile32/storage/storage_test_files.h"
#include "kvfile32/write/block_alloc.h"
#include "kvfile32/write/undo_log.h"
#include "testing/temp_dir.h"

namespace kvtest {

// 1 KiB blocks, 8-byte key area, 100-byte data part.
inline kv::FileLayout txLayout(bool dataBlocks) { return smallLayout(dataBlocks); }

inline int32_t txDiskBE32(const std::string& path, uint64_t offset) {
  const std::vector<uint8_t> b = readBytes(path, offset, 4);
  return b.size() == 4 ? kv::getBE32s(b.data()) : -1;
}

inline int32_t diskByte(const std::string& path, uint64_t offset) {
  const std::vector<uint8_t> b = readBytes(path, offset, 1);
  return b.empty() ? -1 : b[0];
}

inline int32_t diskCounter(const std::string& path) {
  return static_cast<int32_t>(changeCounterOnDisk(path));
}

// A header with its change counter zeroed, for comparing what else changed.
inline std::vector<uint8_t> withoutCounter(std::vector<uint8_t> header) {
  for (size_t i = kv::kHdrChangeCounter; i < kv::kHdrChangeCounter + 4u && i < header.size(); ++i) header[i] = 0;
  return header;
}

// Tries the header lock of `path` through a descriptor of its own that
// fails at once when the lock is taken: 0 (it was free) or 38.
inline int32_t headerLockFromElsewhere(const std::string& path) {
  auto env = makeEnvironment(9);
  TestFile probe(*env, path);
  if (!probe.ok()) return -1;
  return asOperation(*probe, [&] {
    kv::lockHeader(*probe);
    kv::unlockHeader(*probe, true);
  });
}

// Tries a record lock the same way: 0 (free) or 23.
inline int32_t recordLockFromElsewhere(const std::string& path, int32_t address, int32_t length) {
  auto env = makeEnvironment(4);
  TestFile probe(*env, path);
  if (!probe.ok()) return -1;
  kv::OperationLockGuard operation(*probe);
  const int32_t result = kv::lockRecord(*probe, address, length);
  kv::unlockRecord(*probe);
  return result;
}

class TxFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int32_t env : envs_) KVK_DeAllocEnv(env);
  }

  // A new keyed file under a name of its own.
  std::string create(const kv::FileLayout& layout) {
    const std::string path = dir_.file("TX" + std::to_string(++files_) + ".DAT");
    const kv::LayoutResult made = kv::createKeyedFile(path, layout);
    EXPECT_TRUE(made.ok()) << made.message;
    return path;
  }

  std::string createIndexed(int32_t recordLength) {
    const std::string path = dir_.file("TX" + std::to_string(++files_) + ".IDX");
    const kv::LayoutResult made = kv::createIndexedFile(path, recordLength, 0);
    EXPECT_TRUE(made.ok()) << made.message;
    return path;
  }

  // A new environment, freed at the end of the test (with its files).
  int32_t newEnv() {
    const int32_t env = KVK_AllocEnv();
    EXPECT_GT(env, 0);
    envs_.push_back(env);
    return env;
  }

  int32_t open(int32_t env, const std::string& path, int32_t flags = 0) {
    const int32_t handle = KVK_OpenExt(env, path.c_str(), nullptr, 0, flags);
    EXPECT_GT(handle, 0) << "open " << path << ": error " << KVK_geterrno();
    return handle;
  }

  // runOperation on the file: selected, header locked, and on a normal end
  // unlocked without force; 0 or the error number raised.
  int32_t run(int32_t handle, const std::function<void(OpenFile&)>& body) { return runOperation(handle, body); }

  // Runs `body` as a write or removal does: as run, and inside a
  // transaction the file is marked as changed (flags bit 0x0800) before its
  // header is unlocked, so that it keeps its header lock. With `noteFirst`
  // the change is first noted with noteTransactionChange, as writes do
  // before they change anything.
  int32_t write(int32_t handle, const std::function<void(OpenFile&)>& body, bool noteFirst = true) {
    return run(handle, [&](OpenFile& file) {
      if (noteFirst) kv::noteTransactionChange(file);
      body(file);
      if (file.env->inTransaction.load() != 0) file.flags |= kFileChangedInTx;
    });
  }

  // Makes a new key block filled with `fill` from byte 6, and counts one
  // more record, as an insert into an empty file would. Returns the block's
  // address.
  int32_t insertLike(int32_t handle, uint8_t fill, bool noteFirst = true) {
    int32_t address = 0;
    EXPECT_EQ(write(handle,
                    [&](OpenFile& f) {
                      kv::BlockBuffer& b = kv::allocateBlock(f, kv::kBlockTypeKey);
                      for (int32_t i = 6; i < b.size; ++i) b.bytes[i] = fill;
                      kv::markDirty(b);
                      address = b.address;
                      ++f.recordCount;
                      kv::putBE32(f.header + kv::kHdrRecordCount, static_cast<uint32_t>(f.recordCount));
                      kv::putBE32(f.header + kv::kHdrKeyRoot, static_cast<uint32_t>(address));
                      f.flags |= kFileHeaderChanged;
                      f.positionAddress = address;
                      f.positionBlock = address;
                      f.positionIndex = 1;
                    },
                    noteFirst),
              0);
    return address;
  }

  // The file's OpenFile (read only between calls, as the server does).
  OpenFile& fileOf(int32_t handle) {
    OpenFile* f = KVK_deffh(handle);
    EXPECT_NE(f, reinterpret_cast<OpenFile*>(static_cast<intptr_t>(-1)));
    return *f;
  }

  static int32_t cacheLength(const OpenFile& f) {
    int32_t n = 0;
    for (const kv::BlockBuffer* b = f.cache; b != nullptr; b = b->next) ++n;
    return n;
  }

  TempDir dir_;
  std::vector<int32_t> envs_;
  int32_t files_ = 0;
};

}  // namespace kvtest
