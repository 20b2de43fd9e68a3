#include "kvfile32/write/block_alloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/write/block_alloc_test_support.h"
#include "platform/file.h"

namespace kvtest {
namespace {

using ::OpenFile;

constexpr int32_t kGroup1K = 1024 * 1018;  // bytes covered by one map of a 1 KiB file

// ---------------------------------------------------------------------------
// Map arithmetic on an OpenFile that only carries the values it needs.

OpenFile geometry(int32_t blockSize, int32_t lastSegment = 0, int32_t segmentSize = 0x7FFF0000,
                  int32_t endAddress = 0) {
  OpenFile f{};
  f.blockSize = blockSize;
  f.segUnit = blockSize - 6;
  f.flagsA = kv::kFlagADataBlocks;
  f.segmentSize = segmentSize;
  f.header[kv::kHdrLastSegment] = static_cast<uint8_t>(lastSegment);
  kv::putBE32(f.header + kv::kHdrEndAddress, static_cast<uint32_t>(endAddress));
  return f;
}

int32_t raisedBy(const std::function<void()>& body) {
  try {
    body();
  } catch (const kv::KvError& e) {
    return e.number;
  }
  return 0;
}

TEST(BlockMapArithmetic, MapAndEntryOfABlock) {
  struct Case {
    int32_t blockSize;
    int32_t block;
    int32_t map;    // expected, when error is 0
    int32_t entry;
    int32_t error;
  };
  const Case cases[] = {
      {1024, 512, 512, 0, 0},
      {1024, 1536, 512, 1, 0},
      {1024, 512 + 1017 * 1024, 512, 1017, 0},        // last entry of the first group
      {1024, 1042944, 1042944, 0, 0},                 // the second map of segment 0
      {1024, 1042944 + 3 * 1024, 1042944, 3, 0},
      {1024, 768, 768, 0, 0},                         // the first map of segment 1
      {1024, 768 + 5 * 1024, 768, 5, 0},
      {1024, 1280 + kGroup1K, 1280 + kGroup1K, 0, 0},  // segment 3, second group
      {4096, 512 + 4096 * 4090, 512 + 4096 * 4090, 0, 0},
      {8192, 512 + 256 * 31, 512 + 256 * 31, 0, 0},   // the first map of segment 31
      {8192, 512 + 8192 * 8187, 512 + 8192 * 8186, 1, 0},
      {1024, 1537, 0, 0, kv::kErrBadAddress},         // a record address, not a block
      {1024, 100, 0, 0, kv::kErrBadAddress},
      {16384, 512 + 256 * 40, 0, 0, kv::kErrSegmentNumber},  // segment 40: above 31
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "block size " << c.blockSize << ", block " << c.block);
    const OpenFile f = geometry(c.blockSize);
    kv::MapPosition p;
    EXPECT_EQ(raisedBy([&] { p = kv::mapPositionOf(f, c.block); }), c.error);
    if (c.error != 0) continue;
    EXPECT_EQ(p.map, c.map);
    EXPECT_EQ(p.entry, c.entry);
  }
  OpenFile noMaps = geometry(1024);
  noMaps.flagsA = 0;
  EXPECT_EQ(raisedBy([&] { kv::mapPositionOf(noMaps, 1536); }), kv::kErrFunctionCode);
}

TEST(BlockMapArithmetic, AddressOrderOfHints) {
  struct Case {
    int32_t lastSegment;
    int32_t a;
    int32_t b;
    bool before;
  };
  const int32_t seg1Map2 = 768 + kGroup1K;
  const Case cases[] = {
      {0, 512, 1042944, true},
      {0, 1042944, 768, false},  // plain address order without segments
      {2, 1042944, 768, true},   // segment 0 comes before segment 1, whatever the address
      {2, 768, 1042944, false},
      {2, 768, seg1Map2, true},
      {2, 1024, seg1Map2, false},  // segment 2 after segment 1
      {2, 768, 768, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " before " << c.b << ", lastSegment " << c.lastSegment);
    const OpenFile f = geometry(1024, c.lastSegment);
    EXPECT_EQ(kv::addressComesBefore(f, c.a, c.b), c.before);
  }
}

TEST(BlockMapArithmetic, NextMapAndUsableEntries) {
  struct Case {
    const char* what;
    OpenFile file;
    int32_t map;
    int32_t next;
    int32_t usable;
  };
  const int32_t oneGroup = 512 + kGroup1K;  // maxMegabytes 1 with 1 KiB blocks
  const Case cases[] = {
      {"second group exists", geometry(1024, 0, 0x7FFF0000, 1042944 + 1024), 512, 1042944, 1018},
      {"second group not appended yet", geometry(1024, 0, 0x7FFF0000, 1042944), 512, 0, 1018},
      {"segment full: next segment", geometry(1024, 1, oneGroup, 768 + 2048), 512, 768, 1018},
      {"last map of the last segment", geometry(1024, 1, oneGroup, 768 + 2048), 768, 0, 1018},
      {"not a map", geometry(1024, 0, 0x7FFF0000, 1042944 + 1024), 1536, 0, 0},
      // 64 KiB blocks: one group would pass 2 GiB; only the blocks below
      // 0x7FFF0000 count.
      {"group cut at 2 GiB", geometry(65536, 0, 0x7FFF0000, 512 + 65536), 512, 0, (0x7FFF0000 - 512) / 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kv::nextMapAddress(c.file, c.map), c.next);
    EXPECT_EQ(kv::usableMapEntries(c.file, c.map), c.usable);
  }
}

TEST_F(AllocFile, FreshFileGivesTheBlocksAfterTheFirstMap) {
  struct Case {
    const char* what;
    bool dictionary;
    int32_t first;  // the first block handed out
  };
  const Case cases[] = {{"no dictionary", false, 1536}, {"one dictionary block at 1536", true, 2560}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kv::FileLayout layout = layout1K(true);
    if (c.dictionary) layout.dictionary = {{"CUSTNO", "Customer number"}};
    create(layout);
    open();
    const int32_t entry = (c.first - 512) / 1024;

    EXPECT_EQ(run([&](OpenFile& f) {
                kv::BlockBuffer& b = kv::allocateBlock(f, kv::kBlockTypeKey);
                EXPECT_EQ(b.address, c.first);
                EXPECT_EQ(b.bytes[0], kv::kBlockTypeKey);
                EXPECT_EQ(kv::getBE32s(b.bytes + 1), c.first);
                EXPECT_TRUE(allZero(b.bytes, 5, 1024));
                EXPECT_EQ(b.dirty, 1);
                EXPECT_EQ(kv::allocateBlock(f, kv::kBlockTypeData).address, c.first + 1024);
              }),
              0);
    // On disk after the unlock: map entries, the hints and the end.
    EXPECT_EQ(mapEntry(512, 0), kv::kMapMap);
    EXPECT_EQ(mapEntry(512, entry), kv::kMapKey);
    EXPECT_EQ(mapEntry(512, entry + 1), kv::kMapDataRoom);
    EXPECT_EQ(byteAt(path_, c.first), kv::kBlockTypeKey);
    EXPECT_EQ(header(kv::kHdrEndAddress), c.first + 2048);
    EXPECT_EQ(header(kv::kHdrFreeBlockHint), 0);  // still the first map
    EXPECT_EQ(header(kv::kHdrFreeRecordHint), 512);  // a data block with room lowers it from 0
    KVK_close(handle_);
    handle_ = 0;
  }
}

TEST_F(AllocFile, FreedBlockIsReusedZeroed) {
  create(layout1K(true));
  open();
  const std::vector<int32_t> blocks = allocate(3, kv::kBlockTypeData);
  ASSERT_EQ(blocks, (std::vector<int32_t>{1536, 2560, 3584}));
  EXPECT_EQ(run([&](OpenFile& f) {
              kv::BlockBuffer& b = kv::getBlock(f, 2560, kv::kBlockTypeData);
              std::memset(b.bytes + 5, 0xAA, 1024 - 5);
              kv::markDirty(b);
            }),
            0);
  // The hints name a later map; freeing lowers both to the block's map.
  EXPECT_EQ(run([](OpenFile& f) {
              kv::putBE32(f.header + kv::kHdrFreeBlockHint, 1042944);
              kv::putBE32(f.header + kv::kHdrFreeRecordHint, 1042944);
              f.flags |= kFileHeaderChanged;
            }),
            0);
  ASSERT_EQ(freeAt(2560), 0);
  const std::vector<uint8_t> freed = readBytes(path_, 2560, 1024);
  ASSERT_EQ(freed.size(), 1024u);
  EXPECT_EQ(freed[0], 0);
  EXPECT_EQ(kv::getBE32s(freed.data() + 1), 2560);
  EXPECT_TRUE(allZero(freed.data(), 5, 1024));
  EXPECT_EQ(mapEntry(512, 2), kv::kMapFree);
  EXPECT_EQ(header(kv::kHdrFreeBlockHint), 512);
  EXPECT_EQ(header(kv::kHdrFreeRecordHint), 512);

  EXPECT_EQ(run([](OpenFile& f) {
              kv::BlockBuffer& b = kv::allocateBlock(f, kv::kBlockTypeKey);
              EXPECT_EQ(b.address, 2560);
              EXPECT_TRUE(allZero(b.bytes, 5, 1024));
            }),
            0);
  EXPECT_EQ(mapEntry(512, 2), kv::kMapKey);
  EXPECT_EQ(header(kv::kHdrEndAddress), 4608);  // the file did not grow
}

TEST_F(AllocFile, FullGroupMovesOnToANewMap) {
  create(layout1K(true));
  open();
  const std::vector<int32_t> first = allocate(1017);
  ASSERT_EQ(first.size(), 1017u);
  EXPECT_EQ(first.back(), 512 + 1017 * 1024);
  EXPECT_EQ(header(kv::kHdrEndAddress), 1042944);

  EXPECT_EQ(allocateOne(), 1042944 + 1024);
  EXPECT_EQ(mapEntry(1042944, 0), kv::kMapMap);
  EXPECT_EQ(mapEntry(1042944, 1), kv::kMapKey);
  EXPECT_EQ(byteAt(path_, 1042944), kv::kBlockTypeMap);
  EXPECT_EQ(be32At(path_, 1042944 + 1), 1042944);
  EXPECT_EQ(header(kv::kHdrFreeBlockHint), 1042944);
  EXPECT_EQ(header(kv::kHdrEndAddress), 1042944 + 2048);
}

// Freeing a key block in the third map group while freeBlockHint names the
// fifth moves the hint back; the freed block is reused before the file grows,
// and the walk then goes forward to the fifth map again.
TEST_F(AllocFile, BlockFreedBelowTheHintIsReusedFirst) {
  create(layout1K(true));
  open();
  ASSERT_EQ(allocate(4 * 1017 + 1).size(), 4u * 1017 + 1);
  const int32_t map3 = 512 + 2 * kGroup1K;
  const int32_t map5 = 512 + 4 * kGroup1K;
  ASSERT_EQ(header(kv::kHdrFreeBlockHint), map5);
  const int32_t end = header(kv::kHdrEndAddress);

  const int32_t freed = map3 + 10 * 1024;
  ASSERT_EQ(freeAt(freed), 0);
  EXPECT_EQ(header(kv::kHdrFreeBlockHint), map3);
  EXPECT_EQ(allocateOne(), freed);
  EXPECT_EQ(header(kv::kHdrEndAddress), end);
  EXPECT_EQ(allocateOne(), map5 + 2 * 1024);
  EXPECT_EQ(header(kv::kHdrFreeBlockHint), map5);
}

TEST_F(AllocFile, MapEntryLowersTheHintsByType) {
  struct Case {
    uint8_t from;
    uint8_t to;
    int32_t hintsBefore;
    bool blockHintLowered;
    bool recordHintLowered;
  };
  const int32_t later = 1042944;  // the second map
  const Case cases[] = {
      {254, 0, later, true, true},     // a freed block lowers both
      {254, 0, 0, true, true},         // 0 counts as "no hint": it becomes the map
      {129, 128, later, false, true},  // room in a data block lowers only the record hint
      {128, 129, later, false, false},
      {254, 252, later, false, false},
      {129, 254, later, false, false},
      {254, 254, later, false, false},  // no change at all
  };
  create(layout1K(true));
  open();
  const int32_t block = allocateOne();
  ASSERT_EQ(block, 1536);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.from) << " -> " << int(c.to) << ", hints " << c.hintsBefore);
    EXPECT_EQ(run([&](OpenFile& f) {
                kv::setMapEntryAt(f, block, c.from);
                kv::putBE32(f.header + kv::kHdrFreeBlockHint, static_cast<uint32_t>(c.hintsBefore));
                kv::putBE32(f.header + kv::kHdrFreeRecordHint, static_cast<uint32_t>(c.hintsBefore));
                f.flags &= ~kFileHeaderChanged;
                kv::setMapEntry(kv::getBlock(f, block, kv::kExpectAny), c.to);
                EXPECT_EQ(kv::getBE32s(f.header + kv::kHdrFreeBlockHint), c.blockHintLowered ? 512 : c.hintsBefore);
                EXPECT_EQ(kv::getBE32s(f.header + kv::kHdrFreeRecordHint),
                          c.recordHintLowered ? 512 : c.hintsBefore);
                EXPECT_EQ((f.flags & kFileHeaderChanged) != 0, c.blockHintLowered || c.recordHintLowered);
              }),
              0);
    EXPECT_EQ(mapEntry(512, 1), c.to);
  }
}

TEST_F(AllocFile, FullSegmentMovesToANewSegmentFile) {
  create(layout1K(true));
  open(2);  // segment 0 holds two map groups: 512 + 2 x 1024 x 1018 bytes
  ASSERT_EQ(allocate(2 * 1017).size(), 2u * 1017);
  const std::string segment1 = path_ + ".001";
  EXPECT_FALSE(kvp::fileExists(segment1));
  EXPECT_EQ(header(kv::kHdrEndAddress), 512 + 2 * kGroup1K);

  EXPECT_EQ(allocateOne(), 768 + 1024);
  EXPECT_EQ(header(kv::kHdrEndAddress), 768 + 2048);
  EXPECT_EQ(byteAt(path_, kv::kHdrLastSegment), 1);
  EXPECT_EQ(header(kv::kHdrFreeBlockHint), 768);
  const std::vector<uint8_t> head = readBytes(segment1, 0, 8);
  ASSERT_EQ(head.size(), 8u);
  EXPECT_EQ(std::string(head.begin() + 4, head.end()), "seg]");
  EXPECT_EQ(mapEntry(512, 0, segment1), kv::kMapMap);  // the map of segment 1 at offset 512
  EXPECT_EQ(be32At(segment1, 513), 768);
  EXPECT_EQ(mapEntry(512, 1, segment1), kv::kMapKey);
  EXPECT_EQ(be32At(segment1, 1536 + 1), 768 + 1024);

  // After a new open the segment file is found again. A block freed in the
  // second group of segment 0 (map 1042944) comes before everything in
  // segment 1, although its address is higher.
  reopen();
  EXPECT_EQ(allocateOne(), 768 + 2048);
  const int32_t freed = 1042944 + 100 * 1024;
  ASSERT_EQ(freeAt(freed), 0);
  EXPECT_EQ(header(kv::kHdrFreeBlockHint), 1042944);
  EXPECT_EQ(allocateOne(), freed);
  EXPECT_EQ(allocateOne(), 768 + 3072);
  EXPECT_EQ(header(kv::kHdrFreeBlockHint), 768);
}

// A segment file made by an allocation that failed before the segment's
// first map was written: the next allocation starts the segment.
TEST_F(AllocFile, SegmentWithoutBlocksIsStartedByTheNextAllocation) {
  create(layout1K(true));
  open(1);
  ASSERT_EQ(allocate(1017).size(), 1017u);
  ASSERT_EQ(KVK_close(handle_), 0);
  handle_ = 0;
  std::vector<uint8_t> head = readBytes(path_, 0, 512);
  ASSERT_EQ(head.size(), 512u);
  std::memcpy(head.data() + 4, "seg", 3);
  kvp::OpenResult made = kvp::createFileExclusive(path_ + ".001", kvp::Share::DenyNone);
  ASSERT_NE(made.fd, 0);
  EXPECT_EQ(kvp::writeAt(made.fd, 0, head.data(), 512), 512);
  kvp::closeFile(made.fd);
  patch(path_, kv::kHdrLastSegment, {1});

  open();
  EXPECT_EQ(allocateOne(), 768 + 1024);
  EXPECT_EQ(header(kv::kHdrEndAddress), 768 + 2048);
  EXPECT_EQ(mapEntry(512, 0, path_ + ".001"), kv::kMapMap);
}

TEST_F(AllocFile, FullLastSegmentIsFileFull) {
  create(layout1K(true));
  open(1);
  // 1 KiB blocks allow segments 0..3, one map group each here.
  ASSERT_EQ(allocate(4 * 1017).size(), 4u * 1017);
  ASSERT_EQ(byteAt(path_, kv::kHdrLastSegment), 3);
  const int32_t end = header(kv::kHdrEndAddress);
  EXPECT_EQ(end, 1280 + kGroup1K);

  EXPECT_EQ(run([](OpenFile& f) { kv::allocateBlock(f, kv::kBlockTypeKey); }), kv::kErrFileFull);
  EXPECT_FALSE(kvp::fileExists(path_ + ".004"));
  EXPECT_EQ(header(kv::kHdrEndAddress), end);
  EXPECT_EQ(byteAt(path_, kv::kHdrLastSegment), 3);
  // Space given back is still found.
  ASSERT_EQ(freeAt(1024 + 5 * 1024), 0);  // a block of segment 2
  EXPECT_EQ(allocateOne(), 1024 + 5 * 1024);
}

TEST_F(AllocFile, DamagedMapsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
    int32_t error;
  };
  const Case cases[] = {
      {"map of the wrong type", [](const std::string& p) { patch(p, 512, {kv::kBlockTypeKey}); }, kv::kErrKeyHeaderAddress},
      {"map with a wrong own address", [](const std::string& p) { patch(p, 513, be32(1536)); },
       kv::kErrKeyHeaderAddress},
      {"own entry not a map", [](const std::string& p) { patch(p, 512 + 6, {0}); }, kv::kErrKeyHeaderAddress},
      {"free entry beyond the end",
       [](const std::string& p) { patch(p, 512 + 7, {254, 254, 254}); },  // entries 1..3 used, end 1536
       kv::kErrKeyHeaderAddress},
      {"full group, end inside it",
       [](const std::string& p) { patch(p, 512 + 7, std::vector<uint8_t>(1017, 254)); }, kv::kErrKeyHeaderAddress},
      {"free entry for a block in use",
       [](const std::string& p) {
         patch(p, 1536, blockImage(kv::kBlockTypeKey, 1536));
         patch(p, kv::kHdrEndAddress, be32(2560));
       },
       kv::kErrKeyHeaderAddress},
      {"map cut short by the file's end",
       [](const std::string& p) { patch(p, kv::kHdrEndAddress, be32(4096)); },  // blocks 1536.. not on disk
       kv::kErrKeyBufferRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    create(layout1K(true), c.damage);
    open();
    EXPECT_EQ(run([](OpenFile& f) { kv::allocateBlock(f, kv::kBlockTypeKey); }), c.error);
    KVK_close(handle_);
    handle_ = 0;
  }
}

TEST_F(AllocFile, HintThatNamesNoMapIsRepaired) {
  create(layout1K(true), [](const std::string& p) { patch(p, kv::kHdrFreeBlockHint, be32(2560)); });
  open();
  EXPECT_EQ(allocateOne(), 1536);
  EXPECT_EQ(header(kv::kHdrFreeBlockHint), 512);
}

TEST_F(AllocFile, BadRequestsAreRefused) {
  create(layout1K(true));
  open();
  const int32_t block = allocateOne();
  EXPECT_EQ(run([](OpenFile& f) { kv::freeBlock(kv::getBlock(f, 512, kv::kBlockTypeMap)); }), kv::kErrBadAddress);
  EXPECT_EQ(run([](OpenFile& f) { kv::setMapEntryAt(f, 512, 0); }), kv::kErrBadAddress);
  EXPECT_EQ(run([](OpenFile& f) { kv::allocateBlock(f, 0); }), kv::kErrFunctionCode);
  EXPECT_EQ(run([](OpenFile& f) { kv::allocateBlock(f, 256); }), kv::kErrFunctionCode);
  EXPECT_EQ(run([&](OpenFile& f) { kv::setMapEntryAt(f, block, 300); }), kv::kErrFunctionCode);
  EXPECT_EQ(mapEntry(512, 0), kv::kMapMap);
  EXPECT_EQ(byteAt(path_, 512), kv::kBlockTypeMap);
}

}  // namespace
}  // namespace kvtest
