// Test support for key insertion and deletion: files whose key 0 (and, for
// keys that climb, key 1) has stored keys of a chosen length, operations
// run as a write runs them (file selected, header locked), trees laid out
// block by block on disk, and the views of the file that show a fault:
// the walk in key order, the tree check, the blocks the maps or the
// free-block chain account for, and the bytes of the whole file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/check/tree_shape_check.h"
#include "kvfile32/keys/key_block.h"
#include "kvfile32/keys/key_build.h"
#include "kvfile32/keys/key_search.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/write/block_alloc_test_support.h"
#include "kvfile32/write/key_delete.h"
#include "kvfile32/write/key_insert.h"
#include "platform/file.h"

namespace kvtest {

using Key = std::vector<uint8_t>;

// A file whose key 0 stores keys of `keyLen` bytes (1..254): the record key
// area first, then the data part when the key is longer than 127 bytes.
inline kv::FileLayout treeLayout(int32_t blockSize, int32_t keyLen, bool dataBlocks) {
  kv::FileLayout layout;
  layout.blockSize = blockSize;
  layout.dataBlocks = dataBlocks;
  layout.fillPercent = dataBlocks ? 80 : 0;
  layout.keyLength = keyLen < 127 ? keyLen : 127;
  layout.maxRecordLength = 200;
  kv::KeyLayout key;
  kv::SegmentLayout area;
  area.field = 255;
  area.length = static_cast<uint8_t>(layout.keyLength);
  key.segments.push_back(area);
  if (keyLen > 127) {
    kv::SegmentLayout data;
    data.field = 0;
    data.length = static_cast<uint8_t>(keyLen - 127);
    key.segments.push_back(data);
  }
  layout.keys.push_back(key);
  return layout;
}

// A file whose key 1 is an alternate key of `keyLen` stored bytes (12 to
// 254: value bytes from the key area, then the data part, and the 4-byte
// record address): its searches climb to the next subtree.
inline kv::FileLayout alternateKeyLayout(int32_t blockSize, bool dataBlocks, int32_t keyLen = 8) {
  kv::FileLayout layout;
  layout.blockSize = blockSize;
  layout.dataBlocks = dataBlocks;
  layout.fillPercent = dataBlocks ? 80 : 0;
  const int32_t value = keyLen - 4;
  layout.keyLength = value < 127 ? value + 4 : 127;
  layout.maxRecordLength = 200;
  kv::KeyLayout primary;
  primary.segments.push_back(kv::SegmentLayout{255, 0, 4, false, 0, 0});
  kv::KeyLayout alternate;
  const int32_t inArea = value < 123 ? value : 123;
  alternate.segments.push_back(kv::SegmentLayout{255, 4, static_cast<uint8_t>(inArea), false, 0, 0});
  if (value > inArea) {
    alternate.segments.push_back(kv::SegmentLayout{0, 0, static_cast<uint8_t>(value - inArea), false, 0, 0});
  }
  layout.keys = {primary, alternate};
  return layout;
}

// The stored key numbered n for keys of `keySize` bytes: full length, n
// big-endian in the first four key bytes (so numbers and keys sort alike),
// bytes derived from n after them.
inline Key keyFor(uint32_t n, int32_t keySize) {
  if (keySize < 1) return Key();
  Key key(static_cast<size_t>(keySize), 0);
  key[0] = static_cast<uint8_t>(keySize - 1);
  uint8_t number[4];
  kv::putBE32(number, n);
  for (int32_t i = 1; i < keySize; ++i) {
    key[static_cast<size_t>(i)] = i <= 4 ? number[i - 1] : static_cast<uint8_t>(n * 7u + static_cast<uint32_t>(i));
  }
  return key;
}

inline Key endKey(int32_t keySize) { return Key(static_cast<size_t>(keySize), 0xFF); }

struct HandEntry {
  int32_t pointer;
  Key key;
};

// The bytes of a key block at `address` holding `entries`.
inline std::vector<uint8_t> keyBlockImage(int32_t blockSize, int32_t address, const std::vector<HandEntry>& entries) {
  std::vector<uint8_t> b(static_cast<size_t>(blockSize), 0);
  b[0] = kv::kBlockTypeKey;
  kv::putBE32(b.data() + 1, static_cast<uint32_t>(address));
  b[kv::kKeyBlockCount] = static_cast<uint8_t>(entries.size());
  size_t at = kv::kKeyBlockEntries;
  for (const HandEntry& e : entries) {
    if (at + 4 + e.key.size() > b.size()) break;  // the test's own mistake; the check below fails
    kv::putBE32(b.data() + at, static_cast<uint32_t>(e.pointer));
    std::memcpy(b.data() + at + 4, e.key.data(), e.key.size());
    at += 4 + e.key.size();
  }
  return b;
}

// A key block as read back from the file.
struct BlockView {
  uint8_t type = 0;
  int32_t ownAddress = 0;
  int32_t count = 0;
  std::vector<HandEntry> entries;
};

class KeyTreeFile : public AllocFile {
 protected:
  void createTree(const kv::FileLayout& layout, int32_t keyNumber = 0) {
    create(layout);
    keyNumber_ = keyNumber;
    blockSize_ = layout.blockSize;
    int32_t keyLen = keyNumber != 0 || layout.duplicatePrimaryKeys ? 4 : 0;
    for (const kv::SegmentLayout& s : layout.keys.at(static_cast<size_t>(keyNumber)).segments) keyLen += s.length;
    keySize_ = keyLen + 1;
  }

  // Closes the file open so far (if any), then creates and opens a new one.
  void openTree(const kv::FileLayout& layout, int32_t keyNumber = 0) {
    if (handle_ > 0) {
      EXPECT_EQ(KVK_close(handle_), 0);
      handle_ = 0;
    }
    createTree(layout, keyNumber);
    open();
  }

  // Entries per block of the selected key, once open.
  int32_t maxEntries() {
    int32_t m = 0;
    run([&](OpenFile& f) {
      kv::selectKey(f, keyNumber_);
      m = kv::requireThreadState().keySearch.maxEntries;
    });
    return m;
  }

  // Searches `key` and inserts it with record address `address`.
  int32_t insert(const Key& key, int32_t address) {
    return run([&](OpenFile& f) {
      kv::selectKey(f, keyNumber_);
      kv::searchKey(f, key.data(), kv::kSearchExact);
      kv::insertKey(f, key.data(), -address);
    });
  }

  // Searches `key` exactly and deletes its entry; 3 when it is not found.
  int32_t remove(const Key& key) {
    return run([&](OpenFile& f) {
      kv::selectKey(f, keyNumber_);
      const int32_t r = kv::searchKey(f, key.data(), kv::kSearchExact);
      if (r != 0) kv::raise(r);
      kv::deleteKey(f);
    });
  }

  // Inserts the keys numbered `numbers` in that order within one header
  // lock (record address 512 + 256 n), as a batch of writes would; on a
  // failure `failed` names the number.
  int32_t insertAll(const std::vector<uint32_t>& numbers, uint32_t* failed = nullptr) {
    return run([&](OpenFile& f) {
      kv::selectKey(f, keyNumber_);
      for (const uint32_t n : numbers) {
        if (failed != nullptr) *failed = n;
        const Key k = key(n);
        kv::searchKey(f, k.data(), kv::kSearchExact);
        kv::insertKey(f, k.data(), -static_cast<int32_t>(512 + 256 * n));
      }
    });
  }

  // Deletes the keys numbered `numbers` within one header lock; 3 when one
  // is not found.
  int32_t removeAll(const std::vector<uint32_t>& numbers, uint32_t* failed = nullptr) {
    return run([&](OpenFile& f) {
      kv::selectKey(f, keyNumber_);
      for (const uint32_t n : numbers) {
        if (failed != nullptr) *failed = n;
        const Key k = key(n);
        const int32_t r = kv::searchKey(f, k.data(), kv::kSearchExact);
        if (r != 0) kv::raise(r);
        kv::deleteKey(f);
      }
    });
  }

  // Every key of the tree in key order, stepping from before the first.
  std::vector<Key> walk() {
    std::vector<Key> keys;
    EXPECT_EQ(run([&](OpenFile& f) {
                kv::selectKey(f, keyNumber_);
                const size_t size = static_cast<size_t>(kv::requireThreadState().keySearch.keySize);
                std::memset(f.positionKey, 0, size);
                for (int32_t step = 0;; step = 1) {
                  if (kv::stepKey(f, step) != 0) break;
                  keys.emplace_back(f.foundKey, f.foundKey + size);
                  std::memcpy(f.positionKey, f.foundKey, size);
                }
              }),
              0);
    return keys;
  }

  // The tree check, with the blocks it reached.
  kv::KeyTreeReport check(std::set<int32_t>* blocks = nullptr) {
    kv::KeyTreeReport report;
    EXPECT_EQ(run([&](OpenFile& f) {
                kv::selectKey(f, keyNumber_);
                report = kv::checkKeyTree(
                    f,
                    [](int32_t address, int32_t, void* context) {
                      if (context != nullptr) static_cast<std::set<int32_t>*>(context)->insert(address);
                    },
                    blocks);
              }),
              0);
    return report;
  }

  int32_t root() { return header(kv::kHdrKeyRoot + 4 * keyNumber_); }

  // Key blocks the maps of segment 0 record (entries 254).
  int32_t keyBlocksInMaps() {
    const int32_t blockSize = blockSize_;
    const int32_t end = header(kv::kHdrEndAddress);
    int32_t count = 0;
    for (int64_t map = 512; map < end; map += static_cast<int64_t>(blockSize) * (blockSize - 6)) {
      const std::vector<uint8_t> entries = readBytes(path_, map + 6, static_cast<uint32_t>(blockSize - 6));
      for (uint8_t e : entries) count += e == kv::kMapKey ? 1 : 0;
    }
    return count;
  }

  // The blocks on the free-block chain of a file without data blocks.
  std::vector<int32_t> freeChain() {
    std::vector<int32_t> chain;
    for (int32_t at = header(kv::kHdrFreeBlockHint); at != 0 && chain.size() < 100000; at = be32At(path_, at + 6)) {
      chain.push_back(at);
    }
    return chain;
  }

  // The blocks of a file without data blocks between the head and the end.
  int32_t blocksInFile() { return (header(kv::kHdrEndAddress) - 512) / blockSize_; }

  BlockView block(int32_t address) {
    BlockView view;
    const int32_t blockSize = blockSize_;
    const std::vector<uint8_t> b = readBytes(path_, address, static_cast<uint32_t>(blockSize));
    if (b.size() != static_cast<size_t>(blockSize)) return view;
    const int32_t size = keySize_;
    view.type = b[0];
    view.ownAddress = kv::getBE32s(b.data() + 1);
    view.count = b[5];
    for (int32_t i = 0; i < view.count; ++i) {
      const size_t at = 6 + static_cast<size_t>(i) * static_cast<size_t>(size + 4);
      if (at + static_cast<size_t>(size) + 4 > b.size()) break;
      view.entries.push_back(HandEntry{kv::getBE32s(b.data() + at), Key(b.begin() + at + 4, b.begin() + at + 4 + size)});
    }
    return view;
  }

  // The whole file as it is on disk.
  std::vector<uint8_t> fileImage() {
    kvp::OpenResult opened = kvp::openFile(path_, kvp::Access::Read, kvp::Share::DenyNone);
    if (opened.fd == 0) return {};
    const int64_t length = kvp::fileLength(opened.fd);
    std::vector<uint8_t> bytes(length > 0 ? static_cast<size_t>(length) : 0);
    const int64_t got = kvp::readAt(opened.fd, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    kvp::closeFile(opened.fd);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
  }

  // Lays a tree out in a new file without data blocks, before it is opened:
  // blocks[k] goes to address handAddress(k), the root is blocks[rootIndex].
  void writeHandTree(const std::vector<std::vector<HandEntry>>& blocks, int32_t rootIndex) {
    for (size_t k = 0; k < blocks.size(); ++k) {
      const int32_t address = handAddress(static_cast<int32_t>(k));
      patch(path_, address, keyBlockImage(blockSize_, address, blocks[k]));
    }
    patch(path_, kv::kHdrEndAddress, be32(static_cast<uint32_t>(handAddress(static_cast<int32_t>(blocks.size())))));
    patch(path_, kv::kHdrKeyRoot + 4 * keyNumber_, be32(static_cast<uint32_t>(handAddress(rootIndex))));
  }
  int32_t handAddress(int32_t k) const { return 512 + k * blockSize_; }

  Key key(uint32_t n) const { return keyFor(n, keySize_); }

  int32_t keyNumber_ = 0;
  int32_t blockSize_ = 1024;
  int32_t keySize_ = 0;  // stored key size of the key worked on
};

// Trees of 8 entries per block (underfull below 2, unless built with
// another key length), laid out by hand in a
// file without data blocks: block k at handAddress(k), block 0 the root.
class HandTreeFile : public KeyTreeFile {
 protected:
  // The sizes are known before the file is made, for the blocks to be laid
  // out first.
  HandTreeFile() { keySize_ = 121; }

  // `keyLen` other than 120 makes blocks of other sizes (set keySize_ to
  // keyLen + 1 before the entries are made).
  void build(const std::vector<std::vector<HandEntry>>& blocks, int32_t keyLen = 120) {
    if (handle_ > 0) {
      EXPECT_EQ(KVK_close(handle_), 0);
      handle_ = 0;
    }
    createTree(treeLayout(1024, keyLen, false));
    writeHandTree(blocks, 0);
    open();
    ASSERT_EQ(maxEntries(), kv::keyBlockCapacity(1024, keyLen + 5));
  }
  HandEntry to(int32_t block, uint32_t n) { return HandEntry{handAddress(block), key(n)}; }
  HandEntry toEnd(int32_t block) { return HandEntry{handAddress(block), endKey(keySize_)}; }
  HandEntry leaf(uint32_t n) { return HandEntry{-512 * static_cast<int32_t>(n), key(n)}; }
  HandEntry leafEnd() { return HandEntry{0, endKey(keySize_)}; }
};

}  // namespace kvtest
