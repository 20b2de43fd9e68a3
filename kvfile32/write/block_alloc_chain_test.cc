// Block allocation in files without data blocks: the free-block chain, the
// growth at the end of the file and the gap of record slots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/write/block_alloc.h"
#include "kvfile32/write/block_alloc_test_support.h"

namespace kvtest {
namespace {

// Freeing pushes a block onto the head of the chain and allocation pops it from there, so the
// order of the two frees decides which address comes back first.
TEST_F(AllocFile, WithoutMapsTheFreeChainIsReusedLastFreedFirst) {
  create(layout1K(false));
  open();
  ASSERT_EQ(allocate(2), (std::vector<int32_t>{512, 1536}));
  // Two 1024-byte blocks from 512 on end at 2560. The helper reads the header from disk, so this
  // also shows that the changed header copy was written when the operation ended.
  EXPECT_EQ(header(kv::kHdrEndAddress), 2560);

  ASSERT_EQ(freeAt(512), 0);
  ASSERT_EQ(freeAt(1536), 0);
  EXPECT_EQ(header(kv::kHdrFreeBlockHint), 1536);
  // Bytes 6..9 of a freed block hold the head before it: 1536 links to 512, and 512 holds 0, which
  // ends the chain.
  EXPECT_EQ(be32At(path_, 1536 + 6), 512);
  EXPECT_EQ(be32At(path_, 512 + 6), 0);
  EXPECT_EQ(byteAt(path_, 1536), 0);

  EXPECT_EQ(run([](OpenFile& f) {
              kv::BlockBuffer& b = kv::allocateBlock(f, kv::kBlockTypeKey);
              EXPECT_EQ(b.address, 1536);
              EXPECT_EQ(b.bytes[0], kv::kBlockTypeKey);
              EXPECT_TRUE(allZero(b.bytes, 5, 1024));  // the link bytes too
            }),
            0);
  EXPECT_EQ(header(kv::kHdrFreeBlockHint), 512);
  EXPECT_EQ(allocateOne(), 512);
  EXPECT_EQ(header(kv::kHdrFreeBlockHint), 0);
  EXPECT_EQ(allocateOne(), 2560);  // the chain is empty: the file grows
  EXPECT_EQ(header(kv::kHdrEndAddress), 3584);
}

TEST_F(AllocFile, WithoutMapsTheGapBecomesDeletedSlots) {
  struct Case {
    int32_t slotSize;
    int32_t end;          // endAddress before the allocation
    int32_t recordHint;   // head of the deleted-record chain before
    int32_t block;        // the new block
    std::vector<int32_t> slots;  // deleted slots written, in order
  };
  // The end is rounded up to a multiple of 512 and the gap is cut into whole slots: 1300 goes to
  // 1536, and 236 bytes hold two slots of 100. From 1530 the 6 bytes hold one slot of 5, and from
  // 1636 the 412 bytes up to 2048 hold four of 100.
  const Case cases[] = {
      {100, 1300, 0, 1536, {1300, 1400}},  // 36 bytes stay unused
      {100, 1300, 5000, 1536, {1300, 1400}},
      {100, 1536, 0, 1536, {}},
      {5, 1530, 0, 1536, {1530}},
      // The first record of an empty file lies behind the block at 512.
      {100, 1636, 0, 2048, {1636, 1736, 1836, 1936}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "slots of " << c.slotSize << ", end " << c.end);
    create(slotLayout(c.slotSize), [&](const std::string& p) {
      patch(p, kv::kHdrEndAddress, be32(static_cast<uint32_t>(c.end)));
      patch(p, kv::kHdrFreeRecordHint, be32(static_cast<uint32_t>(c.recordHint)));
    });
    open();
    EXPECT_EQ(allocateOne(), c.block);
    EXPECT_EQ(header(kv::kHdrEndAddress), c.block + 1024);
    // Each slot links to the one written before it, the first to the old head, and the last
    // becomes the new head. With head 5000, slot 1300 stores -5000, slot 1400 stores -1300 and the
    // hint ends as 1400.
    int32_t previous = c.recordHint;
    for (int32_t slot : c.slots) {
      // The 255 marker and the 4-byte negated link fill 5 bytes, so they just fit the smallest
      // slot size tested.
      EXPECT_EQ(byteAt(path_, slot), 255) << slot;
      EXPECT_EQ(be32At(path_, slot + 1), -previous) << slot;
      previous = slot;
    }
    EXPECT_EQ(header(kv::kHdrFreeRecordHint), previous);
    KVK_close(handle_);
    // TearDown closes a handle above 0, so it is cleared here to avoid closing it twice.
    handle_ = 0;
  }
}

TEST_F(AllocFile, WithoutMapsTheFileStaysBelow2GiB) {
  // A block at 0x7FFEFE00 would start below the limit of 0x7FFF0000 but end at 0x7FFF0200. The
  // second end is the limit itself, and the third is negative as a signed number yet must still
  // count as a full file.
  const int32_t ends[] = {0x7FFEFE00, 0x7FFF0000, static_cast<int32_t>(0x80000000u)};
  for (int32_t end : ends) {
    SCOPED_TRACE(end);
    create(layout1K(false), [&](const std::string& p) { patch(p, kv::kHdrEndAddress, be32(static_cast<uint32_t>(end))); });
    open();
    EXPECT_EQ(run([](OpenFile& f) { kv::allocateBlock(f, kv::kBlockTypeKey); }), kv::kErrFileFull);
    EXPECT_EQ(header(kv::kHdrEndAddress), end);
    KVK_close(handle_);
    handle_ = 0;
  }
}

TEST_F(AllocFile, WithoutMapsADamagedFreeChainIsRefused) {
  struct Case {
    const char* what;
    int32_t head;
    std::vector<uint8_t> block512;  // written at 512 (file end 1536)
    int32_t error;
  };
  // A valid free block with link 0, so that in the cases using it only the head address is wrong.
  const std::vector<uint8_t> link0 = blockImage(0, 512);
  // The tail of an image starts at byte 5, the count byte, so the link is its next four bytes:
  // 0x4000 is 16384, past the end at 1536, and 0x0200 is 512, the block itself.
  const Case cases[] = {
      {"head is a data block", 512, blockImage(kv::kBlockTypeData, 512), kv::kErrKeyHeaderAddress},
      {"head beyond the end", 4096, link0, kv::kErrKeyHeaderAddress},
      {"head not on a block boundary", 700, link0, kv::kErrKeyHeaderAddress},
      {"link beyond the end", 512, blockImage(0, 512, {0, 0, 0, 0x40, 0}), kv::kErrKeyHeaderAddress},
      {"link to itself", 512, blockImage(0, 512, {0, 0, 0, 2, 0}), kv::kErrKeyHeaderAddress},
      {"head with a wrong own address", 512, blockImage(0, 1536), kv::kErrKeyHeaderAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    create(layout1K(false), [&](const std::string& p) {
      patch(p, 512, c.block512);
      patch(p, kv::kHdrEndAddress, be32(1536));
      patch(p, kv::kHdrFreeBlockHint, be32(static_cast<uint32_t>(c.head)));
    });
    open();
    EXPECT_EQ(run([](OpenFile& f) { kv::allocateBlock(f, kv::kBlockTypeKey); }), c.error);
    // A refused allocation must leave the head as it was.
    EXPECT_EQ(header(kv::kHdrFreeBlockHint), c.head);
    KVK_close(handle_);
    handle_ = 0;
  }
}

// The head of the chain may still carry the key block type it had; it is
// handed out cleared.
TEST_F(AllocFile, WithoutMapsAKeyTypedChainHeadIsReusedCleared) {
  create(layout1K(false), [](const std::string& p) {
    // Count 7 and the two 0x55 bytes at 10 and 11 are leftovers that must be cleared. The link in
    // bytes 6..9 is 0, so the chain is empty after this block is taken.
    patch(p, 512, blockImage(kv::kBlockTypeKey, 512, {7, 0, 0, 0, 0, 0x55, 0x55}));
    patch(p, kv::kHdrEndAddress, be32(1536));
    patch(p, kv::kHdrFreeBlockHint, be32(512));
  });
  open();
  EXPECT_EQ(run([](OpenFile& f) {
              kv::BlockBuffer& b = kv::allocateBlock(f, kv::kBlockTypeKey);
              EXPECT_EQ(b.address, 512);
              EXPECT_TRUE(allZero(b.bytes, 5, 1024));
            }),
            0);
  EXPECT_EQ(header(kv::kHdrFreeBlockHint), 0);
  EXPECT_EQ(header(kv::kHdrEndAddress), 1536);
}

TEST_F(AllocFile, WithoutMapsADamagedEndIsRefused) {
  // An end of 100 lies before the first block address, 512, and is refused as a bad address, not
  // as a full file.
  create(layout1K(false), [](const std::string& p) { patch(p, kv::kHdrEndAddress, be32(100)); });
  open();
  EXPECT_EQ(run([](OpenFile& f) { kv::allocateBlock(f, kv::kBlockTypeKey); }), kv::kErrBadAddress);
  EXPECT_EQ(run([](OpenFile& f) { kv::setMapEntryAt(f, 512, 0); }), kv::kErrFunctionCode);
}

}  // namespace
}  // namespace kvtest
