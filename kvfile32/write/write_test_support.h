// Test support for the record writing tests: keyed and indexed files made
// by the file creator, opened through the exports in an environment of
// their own, written through the write exports and read back through the
// reading exports, from disk, or from inside an operation (file selected,
// header locked) for the tests that look at the storage layer directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kvfile32.h"
#include "kvfile32/byte_order.h"
#include "kvfile32/check/structure_check.h"
#include "kvfile32/check/tree_shape_check.h"
#include "kvfile32/export_guard.h"
#include "kvfile32/keys/key_build.h"
#include "kvfile32/storage/file_creator.h"
#include "kvfile32/storage/file_handles.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/header_lock.h"
#include "kvfile32/thread_state.h"
#include "platform/file.h"
#include "testing/temp_dir.h"

namespace kvtest {

inline std::vector<uint8_t> toBytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Key area `keyLength` bytes = key 0, records of at most `maxRecordLength`
// data bytes, 1 KiB blocks.
inline kv::FileLayout writeLayout(bool dataBlocks, int32_t keyLength = 8, int32_t maxRecordLength = 100) {
  kv::FileLayout l;
  l.blockSize = 1024;
  l.dataBlocks = dataBlocks;
  l.keyLength = keyLength;
  l.maxRecordLength = maxRecordLength;
  l.fillPercent = dataBlocks ? 10 : 0;
  return l;
}

// An organisation of keyed files for tests that run on each of them.
struct Organisation {
  const char* name;  // the test name's suffix
  bool dataBlocks;
  int32_t maxRecordLength;
  bool compressed;
  int32_t longestData;  // the longest data a test writes (a record's pieces may go beyond maxRecordLength)
};

// Every organisation: records in data blocks, plain or compressed, in slots
// of their own, and files that hold keys only.
const Organisation kOrganisations[] = {
    {"data_blocks", true, 100, false, 100},
    {"compressed_data_blocks", true, 100, true, 100},
    {"direct_records", false, 100, false, 100},
    {"keys_only", false, 0, false, 0},
};

// kOrganisations, or those without compression.
inline std::vector<Organisation> organisations(bool compressedToo) {
  std::vector<Organisation> chosen;
  for (const Organisation& o : kOrganisations) {
    if (compressedToo || !o.compressed) chosen.push_back(o);
  }
  return chosen;
}

// Names the instances of a test suite run on organisations.
inline std::string organisationName(const ::testing::TestParamInfo<Organisation>& info) { return info.param.name; }
inline void PrintTo(const Organisation& o, std::ostream* out) { *out << o.name; }

// writeLayout with key 0 on the key area and key 1 on data field 1
// (`length` bytes, fields separated by ','), unique when asked. A record
// whose field 1 is empty (or all 0x00) has a null key 1.
inline kv::FileLayout alternateLayout(bool dataBlocks, bool unique, int32_t length = 4) {
  kv::FileLayout l = writeLayout(dataBlocks);
  l.separator = kv::SeparatorKind::Byte;
  l.separatorByte = ',';
  kv::KeyLayout k0;
  k0.segments.push_back(kv::SegmentLayout{255, 0, static_cast<uint8_t>(l.keyLength), false, 0, 0});
  kv::KeyLayout k1;
  k1.segments.push_back(kv::SegmentLayout{1, 0, static_cast<uint8_t>(length), false, kv::kSegNullKey, 0});
  k1.unique = unique;
  l.keys = {k0, k1};
  return l;
}

inline std::vector<uint8_t> fileBytes(const std::string& path, uint64_t offset = 0, uint32_t length = 0) {
  kvp::OpenResult opened = kvp::openFile(path, kvp::Access::Read, kvp::Share::DenyNone);
  if (opened.fd == 0) return {};
  if (length == 0) {
    const int64_t size = kvp::fileLength(opened.fd);
    length = size > static_cast<int64_t>(offset) ? static_cast<uint32_t>(size - static_cast<int64_t>(offset)) : 0;
  }
  std::vector<uint8_t> bytes(length);
  const int64_t got = length == 0 ? 0 : kvp::readAt(opened.fd, offset, bytes.data(), length);
  kvp::closeFile(opened.fd);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

inline void patchFile(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  kvp::OpenResult opened = kvp::openFile(path, kvp::Access::ReadWrite, kvp::Share::DenyNone);
  ASSERT_NE(opened.fd, 0) << path;
  EXPECT_EQ(kvp::writeAt(opened.fd, offset, bytes.data(), static_cast<uint32_t>(bytes.size())),
            static_cast<int64_t>(bytes.size()));
  kvp::closeFile(opened.fd);
}

inline int32_t diskBE32(const std::string& path, uint64_t offset) {
  const std::vector<uint8_t> b = fileBytes(path, offset, 4);
  return b.size() == 4 ? kv::getBE32s(b.data()) : -1;
}

// One record as the reads return it: key area and data apart.
struct ReadRecord {
  std::string key;   // the key area, keyLength bytes
  std::string data;  // the data part, all pieces
};

class WriteTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (handle_ > 0) KVK_close(handle_);
    handle_ = 0;
    if (env_ > 0) KVK_DeAllocEnv(env_);
    env_ = 0;
  }

  // Creates a new keyed file and opens it in an environment of its own.
  void create(const kv::FileLayout& layout, int32_t maxMegabytes = 0) {
    path_ = dir_.file("WRITE" + std::to_string(++files_) + ".DAT");
    const kv::LayoutResult made = kv::createKeyedFile(path_, layout);
    ASSERT_TRUE(made.ok()) << made.message;
    keyLength_ = layout.keyLength;
    open(maxMegabytes);
  }

  void createIndexed(int32_t recordLength, uint32_t maxRecords = 0) {
    path_ = dir_.file("INDEX" + std::to_string(++files_) + ".DAT");
    const kv::LayoutResult made = kv::createIndexedFile(path_, recordLength, maxRecords);
    ASSERT_TRUE(made.ok()) << made.message;
    keyLength_ = 8;
    open();
  }

  void open(int32_t maxMegabytes = 0, int32_t flags = 0) {
    if (env_ == 0) {
      env_ = KVK_AllocEnv();
      ASSERT_GT(env_, 0);
      if (maxMegabytes != 0) {
        ASSERT_EQ(KVK_set_max_mb(maxMegabytes), 0);
      }
    }
    handle_ = KVK_OpenExt(env_, path_.c_str(), nullptr, 0, flags);
    ASSERT_GT(handle_, 0) << "error " << KVK_geterrno();
  }

  void reopen(int32_t flags = 0) {
    ASSERT_EQ(KVK_close(handle_), 0);
    handle_ = 0;
    open(0, flags);
  }

  int32_t error() const { return KVK_geterrno(); }

  // The write exports; the result is 0, or the error number.
  int32_t ext(const std::string& key, const std::string& data, int32_t mode, int32_t offset = 0,
              int32_t keyLength = -2) {
    const int32_t length = keyLength == -2 ? static_cast<int32_t>(key.size()) : keyLength;
    const int32_t r = KVK_ExtWrite(handle_, data.data(), static_cast<int32_t>(data.size()),
                                   length > 0 ? key.data() : nullptr, length, mode, offset);
    return r == 0 ? 0 : error();
  }
  int32_t insert(const std::string& key, const std::string& data) { return ext(key, data, 0x0001); }
  int32_t update(const std::string& key, const std::string& data) { return ext(key, data, 0x0002); }
  int32_t write(const std::string& key, const std::string& data) { return ext(key, data, 0x0003); }
  int32_t remove(const std::string& key) {
    const int32_t r = KVK_remove(handle_, key.data(), static_cast<int32_t>(key.size()));
    return r == 0 ? 0 : error();
  }
  int32_t removeCurrent() { return KVK_remove(handle_, nullptr, 0) == 0 ? 0 : error(); }

  // Reads the record at the position (flags as KVK_read); 0 or the error.
  int32_t read(int32_t flags, ReadRecord& out) {
    const int32_t total = KVK_read(handle_, nullptr, 0, flags);
    if (total < 0) return error();
    std::vector<char> buffer(static_cast<size_t>(total) + 1);
    const int32_t got = KVK_read(handle_, buffer.data(), total, 1);
    if (got < 0) return error();
    const size_t key = static_cast<size_t>(keyLength_ < got ? keyLength_ : got);
    out.key.assign(buffer.data(), key);
    out.data.assign(buffer.data() + key, static_cast<size_t>(got) - key);
    return 0;
  }

  // The record whose key `keyNumber` (0-based) has the value `key`; 0 or
  // the error.
  int32_t find(const std::string& key, ReadRecord& out, int32_t keyNumber = 0) {
    if (KVK_seek(handle_, key.data(), static_cast<int32_t>(key.size()), keyNumber + 1) != 0) return error();
    return read(1, out);
  }

  // The data of the record with key-0 value `key`, or "<error n>".
  std::string dataOf(const std::string& key) {
    ReadRecord r;
    const int32_t e = find(key, r);
    return e == 0 ? r.data : "<error " + std::to_string(e) + ">";
  }

  // Every record in the order of key `keyNumber` (0-based).
  std::vector<ReadRecord> scan(int32_t keyNumber = 0) {
    std::vector<ReadRecord> all;
    KVK_seek(handle_, "", 0, keyNumber + 1);
    for (;;) {
      ReadRecord r;
      const int32_t e = read(2, r);
      if (e != 0) {
        EXPECT_EQ(e, 4) << "scan of key " << keyNumber << " ended with error " << e;
        break;
      }
      all.push_back(r);
      if (all.size() > 100000) {
        ADD_FAILURE() << "scan does not end";
        break;
      }
    }
    return all;
  }

  // The key area of a record as the reads return it: the value, zero-padded.
  std::string keyArea(const std::string& value) const {
    std::string k = value;
    k.resize(static_cast<size_t>(keyLength_), '\0');
    return k;
  }

  int32_t header(int32_t offset) { return diskBE32(path_, static_cast<uint64_t>(offset)); }
  int32_t recordCount() { return header(kv::kHdrRecordCount); }
  uint32_t duplicateCounter() { return static_cast<uint32_t>(header(kv::kHdrDuplicateCounter)); }

  // Runs `body` as an export runs an operation: the file selected and its
  // header locked. Returns 0 or the error number raised.
  int32_t run(const std::function<void(OpenFile&)>& body) {
    const int32_t result = kv::guardedCall<int32_t>(-1, [&]() -> int32_t {
      OpenFile& file = kv::selectFile(handle_);
      kv::HeaderLockScope lock(file);
      body(file);
      return 0;
    });
    return result == 0 ? 0 : error();
  }

  // Checks the tree of every key of the file; an empty string when all are
  // sound, else a description of the first fault.
  std::string checkTrees() {
    std::string fault;
    const int32_t e = run([&](OpenFile& f) {
      for (int32_t k = 0; k <= f.lastKey && k < kMaxKeys && f.keySegCount[k] != 0 && fault.empty(); ++k) {
        kv::selectKey(f, k);
        const kv::KeyTreeReport report = kv::checkKeyTree(f);
        if (!report.ok()) {
          fault = "key " + std::to_string(k) + ": " + kv::keyTreeFaultText(report.fault) + " at block " +
                  std::to_string(report.block) + " index " + std::to_string(report.index);
        }
      }
    });
    if (e != 0) fault = "check failed with error " + std::to_string(e);
    return fault;
  }

  // The structure check of the whole file (its own open, outside any
  // transaction): an empty string when the file is sound, else the report.
  std::string checkStructure() {
    const kv::CheckReport report = kv::checkFile(path_);
    return report.ok() ? std::string() : kv::describeReport(report);
  }

  // Leaf entries of key `k` (0-based) that are not the end entry.
  int32_t keysInTree(int32_t k) {
    int32_t keys = -1;
    run([&](OpenFile& f) {
      kv::selectKey(f, k);
      keys = kv::checkKeyTree(f).keys;
    });
    return keys;
  }

  OpenFile& openFile() { return *KVK_deffh(handle_); }

  TempDir dir_;
  std::string path_;
  int32_t env_ = 0;
  int32_t handle_ = 0;
  int32_t files_ = 0;
  int32_t keyLength_ = 0;
};

}  // namespace kvtest
