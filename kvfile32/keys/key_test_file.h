// Test support for the key code: an OpenFile whose header and key tables
// come from a FileLayout exactly as the creator writes them and the open
// path loads them, with its own key and record buffers and, when the file is
// created on disk, its block cache, so that tests can lay key trees out
// block by block and search them through the real cache.
//
// Used only by the tests of this folder (it is a header so that it stays out
// of the library).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/keys/key_block.h"
#include "kvfile32/keys/key_build.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/file_creator.h"
#include "kvfile32/storage/file_open.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/key_descriptors.h"
#include "kvfile32/thread_state.h"
#include "open_file.h"
#include "platform/file.h"

namespace kvtest {

// The error number a call raises, or 0 when it returns.
inline int32_t raisedBy(const std::function<void()>& call) {
  try {
    call();
  } catch (const kv::KvError& e) {
    return e.number;
  }
  return 0;
}

class KeyTestFile {
 public:
  // Key tables only; no blocks can be read.
  explicit KeyTestFile(const kv::FileLayout& layout) { init(layout, std::string()); }
  // Also creates the file at `path` (host form of a TempDir file is not
  // needed: the library's path form) and opens it with a block cache.
  KeyTestFile(const kv::FileLayout& layout, const std::string& path) { init(layout, path); }

  ~KeyTestFile() {
    if (file_.cache != nullptr) kv::freeCache(file_);
    if (file_.fd != 0) kvp::closeFile(file_.fd);
  }
  KeyTestFile(const KeyTestFile&) = delete;
  KeyTestFile& operator=(const KeyTestFile&) = delete;

  ::OpenFile& file() { return file_; }

  // The next block at the end of the file: moves endAddress in the header
  // copy and returns the block's address.
  int32_t newBlock() {
    const uint32_t end = kv::getBE32(file_.header + kv::kHdrEndAddress);
    kv::putBE32(file_.header + kv::kHdrEndAddress, end + static_cast<uint32_t>(file_.blockSize));
    return static_cast<int32_t>(end);
  }

  // Writes a block of raw bytes (blockSize long) at `address`.
  void writeBlock(int32_t address, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(bytes.size(), static_cast<size_t>(file_.blockSize));
    ASSERT_EQ(kvp::writeAt(file_.fd, static_cast<uint64_t>(address), bytes.data(),
                           static_cast<uint32_t>(bytes.size())),
              static_cast<int64_t>(bytes.size()));
  }

  struct Entry {
    int32_t pointer;
    std::vector<uint8_t> key;  // stored key: length byte and keyLen bytes
  };

  // Writes a key block with `entries` for key `keyNumber`; `count` other
  // than -1 is written as the entry count instead of the number of entries.
  void writeKeyBlock(int32_t address, int32_t keyNumber, const std::vector<Entry>& entries, int32_t count = -1) {
    const size_t keySize = static_cast<size_t>(file_.keyLen[keyNumber]) + 1;
    std::vector<uint8_t> b(static_cast<size_t>(file_.blockSize), 0);
    b[0] = kv::kBlockTypeKey;
    kv::putBE32(b.data() + 1, static_cast<uint32_t>(address));
    b[kv::kKeyBlockCount] = static_cast<uint8_t>(count >= 0 ? count : static_cast<int32_t>(entries.size()));
    size_t at = kv::kKeyBlockEntries;
    for (const Entry& e : entries) {
      ASSERT_EQ(e.key.size(), keySize);
      ASSERT_LE(at + 4 + keySize, b.size());
      kv::putBE32(b.data() + at, static_cast<uint32_t>(e.pointer));
      std::memcpy(b.data() + at + 4, e.key.data(), keySize);
      at += 4 + keySize;
    }
    writeBlock(address, b);
  }

  void setRoot(int32_t keyNumber, int32_t address) {
    kv::putBE32(file_.header + kv::kKeyRootOffset + 4 * keyNumber, static_cast<uint32_t>(address));
  }

  // A stored key of key `keyNumber`: length byte `length`, then `bytes`,
  // zero-padded to keyLen.
  std::vector<uint8_t> storedKey(int32_t keyNumber, const std::vector<uint8_t>& bytes, int32_t length = -1) const {
    std::vector<uint8_t> k(static_cast<size_t>(file_.keyLen[keyNumber]) + 1, 0);
    k[0] = static_cast<uint8_t>(length >= 0 ? length : static_cast<int32_t>(bytes.size()));
    for (size_t i = 0; i < bytes.size() && i + 1 < k.size(); ++i) k[i + 1] = bytes[i];
    return k;
  }
  std::vector<uint8_t> endKey(int32_t keyNumber) const {
    return std::vector<uint8_t>(static_cast<size_t>(file_.keyLen[keyNumber]) + 1, 0xFF);
  }

 private:
  void init(const kv::FileLayout& layout, const std::string& path) {
    std::vector<uint8_t> image;
    const uint8_t protection[4] = {0, 0, 0, 0};
    if (!path.empty()) {
      const kv::LayoutResult made = kv::createKeyedFile(path, layout);
      ASSERT_TRUE(made.ok()) << made.message;
      const kvp::OpenResult opened = kvp::openFile(path, kvp::Access::ReadWrite, kvp::Share::DenyNone);
      ASSERT_NE(opened.fd, 0);
      file_.fd = opened.fd;
      file_.segFd[0] = opened.fd;
      image.resize(kv::kFileHeadSize);
      ASSERT_EQ(kvp::readAt(opened.fd, 0, image.data(), kv::kFileHeadSize), kv::kFileHeadSize);
    } else {
      const kv::LayoutResult checked = kv::checkLayout(layout);
      ASSERT_TRUE(checked.ok()) << checked.message;
      ASSERT_TRUE(kv::buildKeyedFile(layout, protection, image).ok());
    }
    std::memcpy(file_.header, image.data(), kv::kHeaderSize);
    kv::DescriptorTable table;
    const bool extension = (file_.header[kv::kHdrFlagsA] & kv::kFlagADescriptorExtension) != 0;
    kv::assembleDescriptorTable(file_.header, extension ? image.data() + kv::kDescriptorExtensionOffset : nullptr,
                                table);
    kv::loadKeyTables(file_, table);
    kv::loadStorageValues(file_, 0, static_cast<int64_t>(image.size()));
    file_.flagsA = file_.header[kv::kHdrFlagsA];
    file_.flagsB = file_.header[kv::kHdrFlagsB];
    file_.duplicateCounter = kv::getBE32(file_.header + kv::kHdrDuplicateCounter);
    file_.cipherStart = -1;
    area_.assign(kv::variableAreaSize(file_), 0);
    kv::layOutVariableArea(file_, area_.data());
    if (!path.empty()) kv::createCache(file_);
  }

  ::OpenFile file_{};
  std::vector<uint8_t> area_;
};

}  // namespace kvtest
