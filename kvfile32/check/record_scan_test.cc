// The physical scan: it finds every live record with its whole data where
// the storage layer put it, without the key trees, and passes over what is
// damaged.
#include "kvfile32/check/record_scan.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "kvfile32/write/write_test_support.h"

namespace kvtest {
namespace {

struct Scanned {
  std::map<std::string, std::string> records;    // key area (trimmed) -> data
  std::map<std::string, size_t> pieces;          // key area -> continuation pieces
  std::vector<int32_t> addresses;
  std::vector<kv::ScanFaultInfo> faults;
  int64_t physicalPieces = 0;
  int64_t deletedSlots = 0;
  int64_t blocks = 0;
};

class RecordScan : public WriteTest {
 protected:
  Scanned scanAll() {
    Scanned s;
    kv::RecordScanVisitor v;
    v.record = [&](const kv::PhysicalRecord& r) {
      const std::string key(reinterpret_cast<const char*>(r.keyArea()), static_cast<size_t>(r.keyAreaLength()));
      EXPECT_EQ(s.records.count(key), 0u) << "record " << key << " found twice";
      s.records[key] = std::string(r.data.begin(), r.data.end());
      s.pieces[key] = r.pieces.size();
      s.addresses.push_back(r.address);
      EXPECT_EQ(r.chainError, 0);
    };
    v.piece = [&](int32_t) { ++s.physicalPieces; };
    v.deletedSlot = [&](int32_t, int32_t) { ++s.deletedSlots; };
    v.block = [&](int32_t, int32_t) { ++s.blocks; };
    v.fault = [&](const kv::ScanFaultInfo& f) { s.faults.push_back(f); };
    EXPECT_EQ(run([&](OpenFile& f) { kv::scanRecordsPhysically(f, v); }), 0);
    return s;
  }

  // Writes records of random lengths (up to three pieces where the file
  // has data blocks), replaces and removes some; returns what is left.
  std::map<std::string, std::string> writeSome(int32_t maxData, std::mt19937& rng) {
    std::map<std::string, std::string> expected;
    for (int32_t i = 0; i < 500; ++i) {
      const std::string key = "R" + std::to_string(1000 + rng() % 300);
      std::string data(rng() % static_cast<uint32_t>(maxData + 1), 'x');
      for (char& c : data) c = static_cast<char>('a' + rng() % 4);
      if (expected.count(key) != 0 && rng() % 3 == 0) {
        EXPECT_EQ(remove(key), 0);
        expected.erase(key);
      } else {
        EXPECT_EQ(write(key, data), 0);
        expected[key] = data;
      }
    }
    // The last changes are removals, so that freed space is left over.
    for (int32_t i = 0; i < 3 && !expected.empty(); ++i) {
      EXPECT_EQ(remove(expected.begin()->first), 0);
      expected.erase(expected.begin());
    }
    return expected;
  }

  // Takes the key trees away: the scan must not need them.
  void dropTrees() {
    ASSERT_EQ(KVK_close(handle_), 0);
    handle_ = 0;
    patchFile(path_, kv::kHdrKeyRoot, std::vector<uint8_t>(64, 0));
    open();
  }
};

struct ScanCase {
  const char* name;
  bool dataBlocks;
  bool compressed;
  int32_t blockSize;
  int32_t maxData;
};

TEST_F(RecordScan, FindsEveryRecordAndItsWholeDataWithoutTheTrees) {
  const ScanCase cases[] = {
      {"data blocks", true, false, 1024, 280},
      {"compressed data blocks", true, true, 4096, 280},
      {"record slots", false, false, 1024, 100},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    kv::FileLayout l = writeLayout(c.dataBlocks);
    l.compressed = c.compressed;
    l.blockSize = c.blockSize;
    create(l);
    std::mt19937 rng(99u);
    const std::map<std::string, std::string> expected = writeSome(c.maxData, rng);
    dropTrees();

    const Scanned s = scanAll();
    EXPECT_TRUE(s.faults.empty()) << s.faults.front().message;
    EXPECT_EQ(s.records, expected);
    size_t chained = 0;
    for (const auto& r : expected) {
      // Pieces hold 100 data bytes each.
      const size_t pieces = c.dataBlocks && !r.second.empty() ? (r.second.size() - 1) / 100 : 0;
      EXPECT_EQ(s.pieces.at(r.first), pieces) << r.first << " of " << r.second.size() << " bytes";
      chained += pieces;
    }
    EXPECT_EQ(s.physicalPieces, static_cast<int64_t>(chained)) << "every piece is on a chain";
    EXPECT_GT(s.blocks, 0);
    if (!c.dataBlocks) {
      EXPECT_GT(s.deletedSlots, 0) << "removed records left deleted slots";
    }
    TearDown();
  }
}

TEST_F(RecordScan, DamagedRecordsArePassedOverAndTheRestFound) {
  for (bool dataBlocks : {true, false}) {
    SCOPED_TRACE(dataBlocks ? "data blocks" : "record slots");
    create(writeLayout(dataBlocks));
    for (int32_t i = 0; i < 40; ++i) ASSERT_EQ(insert("K" + std::to_string(100 + i), "data " + std::to_string(i)), 0);
    ReadRecord r;
    ASSERT_EQ(find("K120", r), 0);
    const int32_t damaged = KVK_deffh(handle_)->positionAddress;
    ASSERT_EQ(KVK_close(handle_), 0);
    handle_ = 0;
    if (dataBlocks) {
      // The slot word points past the block.
      const int32_t block = damaged & ~0xFF;
      patchFile(path_, static_cast<uint64_t>(block + 6 + 2 * (damaged & 0xFF)), {0x7F, 0xF0});
    } else {
      patchFile(path_, static_cast<uint64_t>(damaged), {0x90});  // neither a key-area length nor deleted
    }
    open();
    const Scanned s = scanAll();
    EXPECT_EQ(s.records.size(), 39u);
    EXPECT_EQ(s.records.count("K120"), 0u);
    ASSERT_FALSE(s.faults.empty());
    EXPECT_EQ(s.faults.front().address, damaged) << s.faults.front().message;
    EXPECT_EQ(s.faults.front().fault, dataBlocks ? kv::ScanFault::kDataBlock : kv::ScanFault::kRecord);
    TearDown();
  }
}

TEST_F(RecordScan, IndexedFilesAreRefused) {
  createIndexed(10);
  EXPECT_EQ(run([&](OpenFile& f) { kv::scanRecordsPhysically(f, kv::RecordScanVisitor()); }), 18);
}

}  // namespace
}  // namespace kvtest
