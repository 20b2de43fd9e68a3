/*
 * Checks the arithmetic between block addresses and their places in segment files, without opening
 * a file. Decoding and encoding are first tested against fixed numbers and then against each
 * other, so that an error made alike in both directions still shows in the tables. Failures are
 * checked for their error number and for leaving the output argument as it was.
 */
#include "kvfile32/storage/block_address.h"

#include <gtest/gtest.h>

#include "kvfile32/error.h"

namespace kv {
namespace {

// 1024 / 256 gives 4 segments, while 16384 / 256 would give 64 and is cut to 32. An invalid block
// size gives 0, which leaves no valid segment number.
TEST(BlockAddressTest, SegmentLimitFollowsTheBlockSize) {
  const struct {
    int32_t blockSize, limit;
  } cases[] = {{1024, 4}, {2048, 8}, {4096, 16}, {8192, 32}, {16384, 32}, {131072, 32}, {1000, 0}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(segmentLimit(c.blockSize), c.limit) << c.blockSize;
}

// Block 5 of segment 1 has address 5888: less 512 that is 5376, whose remainder by 1024 is 256, so
// the segment is 1 and the offset 5376 - 256 + 512 = 5632. A slot number vanishes because the low
// byte is cleared before the remainder is taken.
TEST(BlockAddressTest, DecodesAddresses) {
  const struct {
    const char* name;
    int32_t blockSize;
    bool dataBlocks;
    uint32_t address;
    int32_t error, segment;
    int64_t offset;
  } cases[] = {
      {"first block map", 1024, true, 512, 0, 0, 512},
      {"first block of segment 2", 1024, true, 512 + 256 * 2, 0, 2, 512},
      {"first block of segment 3", 1024, true, 512 + 256 * 3, 0, 3, 512},
      {"block 1 of segment 0", 1024, true, 512 + 1024, 0, 0, 1536},
      {"block 5 of segment 1", 1024, true, 512 + 1024 * 5 + 256, 0, 1, 512 + 1024 * 5},
      {"record address, slot 23", 1024, true, 512 + 1024 + 23, 0, 0, 1536},
      {"8 KiB, segment 31", 8192, true, 512 + 256 * 31, 0, 31, 512},
      {"8 KiB, segment 31 block 3 slot 5", 8192, true, 512 + 8192 * 3 + 256 * 31 + 5, 0, 31, 512 + 8192 * 3},
      {"16 KiB, segment 32", 16384, true, 512 + 256 * 32, kErrSegmentNumber, 0, 0},
      {"16 KiB, segment 31", 16384, true, 512 + 16384 + 256 * 31, 0, 31, 512 + 16384},
      {"bit 31 is not part of the address", 1024, true, 0x80000000u + 512 + 256, 0, 1, 512},
      {"address 0", 1024, true, 0, kErrBadAddress, 0, 0},
      {"below the first block", 1024, true, 256, kErrBadAddress, 0, 0},
      {"no data blocks: the offset", 1024, false, 1536, 0, 0, 1536},
      {"no data blocks: large", 4096, false, 512 + 4096u * 400000, 0, 0, 512 + 4096LL * 400000},
      {"no data blocks: not a multiple of 512", 1024, false, 1536 + 256, kErrBadAddress, 0, 0},
      {"no data blocks: after record slots", 1024, false, 2048, 0, 0, 2048},
      {"no data blocks: bit 31", 1024, false, 0x80000200u, kErrBadAddress, 0, 0},
      {"no data blocks: address 0", 1024, false, 0, kErrBadAddress, 0, 0},
      {"bad block size", 1000, true, 512, kErrBadAddress, 0, 0},
  };
  for (const auto& c : cases) {
    BlockLocation where;
    where.segment = -7;
    EXPECT_EQ(locateBlock(c.address, c.blockSize, c.dataBlocks, where), c.error) << c.name;
    if (c.error == 0) {
      EXPECT_EQ(where.segment, c.segment) << c.name;
      EXPECT_EQ(where.offset, c.offset) << c.name;
    } else {
      // No real segment is -7, so this value can only survive if the failed call wrote nothing.
      EXPECT_EQ(where.segment, -7) << c.name << ": untouched on failure";
    }
  }
}

TEST(BlockAddressTest, EncodeAndDecodeRoundTrip) {
  for (int32_t blockSize : {1024, 4096, 8192, 65536, 131072}) {
    // The limit depends on the block size, so 1 KiB blocks try segments 0 to 3 and 8 KiB blocks 0
    // to 31.
    for (int32_t segment = 0; segment < segmentLimit(blockSize); ++segment) {
      for (uint32_t index : {0u, 1u, 7u, 1000u, 2000u}) {
        uint32_t address = 0;
        const int32_t encoded = encodeBlockAddress(segment, index, blockSize, address);
        if (512 + static_cast<int64_t>(index) * blockSize + 256 * segment >= 0x80000000LL) {
          EXPECT_EQ(encoded, kErrFileFull);
          continue;
        }
        ASSERT_EQ(encoded, 0);
        // The low byte must stay free, since record addresses put their slot number there.
        EXPECT_EQ(address % 256, 0u);
        BlockLocation where;
        // With 4 KiB blocks, segment 3 and index 7 encode to 29952; less 512 the remainder by 4096
        // is 768, which gives back segment 3 and offset 29184.
        ASSERT_EQ(locateBlock(address, blockSize, true, where), 0);
        EXPECT_EQ(where.segment, segment) << blockSize << "/" << segment << "/" << index;
        EXPECT_EQ(where.offset, 512 + static_cast<int64_t>(index) * blockSize);
        EXPECT_EQ(firstBlockOfSegment(segment) + index * static_cast<uint32_t>(blockSize), address);
      }
    }
  }
}

TEST(BlockAddressTest, EncodeRefusesWhatNoAddressCanHold) {
  uint32_t address = 77;
  EXPECT_EQ(encodeBlockAddress(4, 0, 1024, address), kErrSegmentNumber);  // 1 KiB: segments 0..3
  // A 16 KiB block has room for 64 steps of 256, but the fixed maximum of 32 segments applies
  // first.
  EXPECT_EQ(encodeBlockAddress(32, 0, 16384, address), kErrSegmentNumber);
  EXPECT_EQ(encodeBlockAddress(-1, 0, 1024, address), kErrSegmentNumber);
  // 0x200000 blocks of 1024 bytes are exactly 2^31, and the sum is formed in 64 bits so that it
  // cannot wrap round to a small, valid-looking address.
  EXPECT_EQ(encodeBlockAddress(0, 0x200000, 1024, address), kErrFileFull);  // 2 GiB
  EXPECT_EQ(encodeBlockAddress(0, 0, 1500, address), kErrBadAddress);
  // One check after all the refusals is enough, because any of them writing the output would have
  // replaced the 77.
  EXPECT_EQ(address, 77u);
}

TEST(BlockAddressTest, RequireBlockLocationRaises) {
  int32_t raised = 0;
  try {
    requireBlockLocation(0, 1024, true);
  } catch (const KvError& e) {
    raised = e.number;
  }
  EXPECT_EQ(raised, kErrBadAddress);
  // Address 2304 less 512 is 1792, and its remainder by 1024 is 768, three steps of 256.
  EXPECT_EQ(requireBlockLocation(512 + 256 * 3 + 1024, 1024, true).segment, 3);
}

// The suffix is added to the whole path, keeping the file's own extension, and is padded with
// zeros to three digits.
TEST(BlockAddressTest, SegmentFileNames) {
  EXPECT_EQ(segmentFileName("C:\\DATA\\CUST.DAT", 1), "C:\\DATA\\CUST.DAT.001");
  EXPECT_EQ(segmentFileName("CUST.DAT", 31), "CUST.DAT.031");
  EXPECT_EQ(segmentFileName("X", 999), "X.999");
}

}  // namespace
}  // namespace kv
