// Records in data blocks: where placement puts them, how rewrites and
// removals move the records below them, the free count and slot words, the
// fill limit and the block maps, and damaged blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvfile32/keys/record_fetch.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/write/block_alloc.h"
#include "kvfile32/write/record_store.h"
#include "kvfile32/write/write_test_support.h"

namespace kvtest {
namespace {

// Checks data blocks by calling storeNewRecord, rewriteRecord, removeFromDataBlock and
// requireRecord directly, then comparing the raw block, map and header values with expected ones.
// The fixture creates a file with a low fill limit, and its helpers build a record image in
// recordBuf2 and make each call inside run, which hands back an error number. Addresses pass from
// one helper to the next: the low byte is the slot number, the rest names the block. Expected free
// counts are sums over the 1018-byte area behind the 6-byte block head, so they depend on the
// exact record and slot sizes.
constexpr int32_t kKeyLength = 8;
// Key-area byte, key field and length word: 1 + 8 + 2 = 11, so 40 data bytes are stored as 51.
constexpr int32_t kOverhead = 1 + kKeyLength + 2;  // stored size = kOverhead + data bytes
// 1536 has a zero low byte, as has any address 512 + n x 1024, which leaves that byte to the slot
// number: slot 3 here is 1539.
constexpr int32_t kFirstDataBlock = 512 + 1024;    // the map is at 512

// A record image in recordBuf2 with `dataLength` bytes of `fill`.
void makeImage(OpenFile& f, const std::string& key, int32_t dataLength, char fill) {
  // Clearing the whole buffer pads a short key with zeros and removes what a longer image left
  // behind.
  std::memset(f.recordBuf2, 0, static_cast<size_t>(f.recordBufSize));
  f.recordBuf2[0] = static_cast<uint8_t>(key.size());
  std::memcpy(f.recordBuf2 + 1, key.data(), key.size());
  // The length word follows the full key field, not the key's own bytes: offset 9 for keys of 8,
  // with the data from 11.
  kv::putBE16(f.recordBuf2 + 1 + f.keyLength, static_cast<uint16_t>(dataLength));
  std::memset(f.recordBuf2 + 3 + f.keyLength, fill, static_cast<size_t>(dataLength));
}

// A data block as it is on disk.
struct Block {
  std::vector<uint8_t> bytes;
  int32_t count() const { return bytes[5]; }
  int32_t freeCount() const { return kv::getBE16(bytes.data() + 6); }
  // Slots count from 1 because the word at area offset 0 is the free count. The result is an
  // offset into the area, so reaching the record in `bytes` takes 6 more; 0 marks a free slot.
  int32_t slot(int32_t k) const { return kv::getBE16(bytes.data() + 6 + 2 * k); }
};

class DataBlocks : public WriteTest {
 protected:
  void SetUp() override {
    kv::FileLayout l = writeLayout(true, kKeyLength, 600);
    l.fillPercent = 10;  // fill limit 101 of 1018
    create(l);
  }

  Block block(int32_t address) { return Block{fileBytes(path_, static_cast<uint64_t>(address), 1024)}; }
  // One byte per 1024-byte block, counted from the map's own block: 1536 has index 1 and so byte
  // 519.
  uint8_t mapEntry(int32_t block) { return fileBytes(path_, 512 + 6 + (block - 512) / 1024, 1)[0]; }

  // Places a record of `dataLength` bytes; returns its address (0 on error).
  int32_t place(int32_t dataLength, char fill = 'x') {
    int32_t address = 0;
    EXPECT_EQ(run([&](OpenFile& f) {
                makeImage(f, "K", dataLength, fill);
                // All records can carry the same key, since the tests tell them apart by address,
                // length and fill byte.
                address = kv::storeNewRecord(f, f.recordBuf2, true);
              }),
              0);
    return address;
  }

  int32_t rewrite(int32_t address, int32_t dataLength, char fill) {
    int32_t moved = 0;
    const int32_t e = run([&](OpenFile& f) {
      makeImage(f, "K", dataLength, fill);
      moved = kv::rewriteRecord(f, address, f.recordBuf2);
    });
    // Addresses are positive, so a negative result is an error number with its sign turned.
    return e == 0 ? moved : -e;
  }

  int32_t removeAt(int32_t address) {
    return run([&](OpenFile& f) { kv::removeFromDataBlock(f, address); });
  }

  // The data of the record at `address` as a fetch returns it.
  std::string fetch(int32_t address) {
    std::string data;
    const int32_t e = run([&](OpenFile& f) {
      kv::requireRecord(f, address);
      // Copied inside the callback, while recordData still belongs to this fetch.
      data.assign(reinterpret_cast<const char*>(f.recordData), static_cast<size_t>(f.dataLength));
    });
    return e == 0 ? data : "<error " + std::to_string(e) + ">";
  }

  int32_t dataBlockHint() { return openFile().dataBlockHint; }
};

// The first records of a fresh 1024-byte block: each goes directly below
// the one before, behind a new slot word.
TEST_F(DataBlocks, PlacementPacksRecordsFromTheEndOfTheBlock) {
  struct Case {
    int32_t storedSize;
    int32_t slot;
    int32_t areaOffset;
    int32_t freeAfter;
  } cases[] = {
      {100, 1, 918, 914},  // 1018 - 2 (F) - 2 (slot word) - 100
      {50, 2, 868, 862},
      {200, 3, 668, 660},
  };
  // Each pass builds on the block the last one left: 914 - 2 - 50 = 862, then 862 - 2 - 200 = 660.
  // The offsets fall by the stored size alone, the free count by the slot word as well.
  for (const Case& c : cases) {
    const int32_t address = place(c.storedSize - kOverhead);
    EXPECT_EQ(address, kFirstDataBlock | c.slot) << "stored size " << c.storedSize;
    const Block b = block(kFirstDataBlock);
    EXPECT_EQ(b.count(), c.slot);
    EXPECT_EQ(b.slot(c.slot), c.areaOffset);
    EXPECT_EQ(b.freeCount(), c.freeAfter);
    // The record's bytes: key-area byte, key, length word, data, up to the
    // record above it.
    EXPECT_EQ(b.bytes[6 + c.areaOffset], 1);
    EXPECT_EQ(b.bytes[6 + c.areaOffset + 1], 'K');
    EXPECT_EQ(kv::getBE16(b.bytes.data() + 6 + c.areaOffset + 1 + kKeyLength), c.storedSize - kOverhead);
  }
  // 660 free bytes are far above the fill limit of 101, so the block counts as having room and
  // stays the hint.
  EXPECT_EQ(mapEntry(kFirstDataBlock), 128);
  EXPECT_EQ(dataBlockHint(), kFirstDataBlock);
  EXPECT_EQ(recordCount(), 3);
}

TEST_F(DataBlocks, RemovalDropsTrailingFreeSlotsAndGivesTheEmptyBlockBack) {
  const int32_t a1 = place(40, '1');
  const int32_t a2 = place(50, '2');
  const int32_t a3 = place(60, '3');

  ASSERT_EQ(removeAt(a1), 0);
  Block b = block(kFirstDataBlock);
  EXPECT_EQ(b.slot(1), 0);
  EXPECT_EQ(b.count(), 3) << "slot 1 stays in the table, free";
  EXPECT_EQ(fetch(a2), std::string(50, '2')) << "the records below moved up, their words with them";
  EXPECT_EQ(fetch(a3), std::string(60, '3'));

  // Slot 3 is the last, so its word goes with the record. Slot 1 is free too but lies below the
  // used slot 2 and has to stay, or a2 would name another slot.
  ASSERT_EQ(removeAt(a3), 0);
  b = block(kFirstDataBlock);
  EXPECT_EQ(b.count(), 2);
  EXPECT_EQ(b.freeCount(), 1018 - 2 - 2 * 2 - (kOverhead + 50));

  // Now slot 1 is trailing as well, so no slot is left and the block leaves the map and the hint.
  ASSERT_EQ(removeAt(a2), 0);
  EXPECT_EQ(block(kFirstDataBlock).bytes[0], 0) << "the empty block is free again";
  EXPECT_EQ(mapEntry(kFirstDataBlock), 0);
  EXPECT_EQ(dataBlockHint(), 0);

  // A free slot is taken again before the table grows.
  const int32_t b1 = place(10, 'a');
  // This record in slot 2 keeps the freed slot 1 from being dropped as trailing.
  const int32_t b2 = place(10, 'b');
  ASSERT_EQ(removeAt(b1), 0);
  EXPECT_EQ(place(10, 'c') & 0xFF, 1);
  EXPECT_EQ(fetch(b2), std::string(10, 'b'));
}

TEST_F(DataBlocks, RewriteInPlaceMovesTheRecordsBelow) {
  const int32_t a1 = place(100, '1');
  const int32_t a2 = place(100, '2');
  const int32_t a3 = place(100, '3');
  struct Case {
    int32_t address;
    int32_t dataLength;
    char fill;
  } cases[] = {{a1, 30, 'a'}, {a2, 250, 'b'}, {a1, 100, 'c'}, {a3, 0, 'd'}, {a2, 250, 'e'}};
  // A model of what each slot should hold; after each rewrite all three records are compared with
  // it, not just the one rewritten.
  int32_t lengths[3] = {100, 100, 100};
  char fills[3] = {'1', '2', '3'};
  const int32_t addresses[3] = {a1, a2, a3};
  for (const Case& c : cases) {
    ASSERT_EQ(rewrite(c.address, c.dataLength, c.fill), c.address) << "rewritten where it is";
    const int32_t i = (c.address & 0xFF) - 1;
    lengths[i] = c.dataLength;
    fills[i] = c.fill;
    for (int32_t k = 0; k < 3; ++k) EXPECT_EQ(fetch(addresses[k]), std::string(lengths[k], fills[k]));
    const Block b = block(kFirstDataBlock);
    // From 677 at the start the free count goes to 747, 597, 527 and 627, and stays there for the
    // last rewrite, which keeps the length.
    EXPECT_EQ(b.freeCount(), 1018 - 2 - 6 - 3 * kOverhead - lengths[0] - lengths[1] - lengths[2]);
  }
}

TEST_F(DataBlocks, RewriteBeyondTheFreeCountMovesTheRecord) {
  const int32_t a1 = place(400, '1');
  const int32_t a2 = place(400, '2');
  ASSERT_EQ(block(kFirstDataBlock).freeCount(), 1018 - 2 - 4 - 2 * (kOverhead + 400));
  // Growing from 411 to 611 stored bytes takes 200 more, and the block has 190.
  const int32_t moved = rewrite(a1, 600, 'M');
  ASSERT_GT(moved, 0);
  EXPECT_NE(moved & ~0xFF, kFirstDataBlock) << "its own block has no room";
  EXPECT_EQ(fetch(moved), std::string(600, 'M'));
  EXPECT_EQ(fetch(a2), std::string(400, '2'));
  EXPECT_EQ(block(kFirstDataBlock).slot(1), 0) << "the old slot is free";
  EXPECT_EQ(recordCount(), 2) << "moving is not counting";
}

TEST_F(DataBlocks, FillLimitDecidesTheMapEntryAndTheHint) {
  // 1018 - 2 - 4 - 2 x 461 = 90 left: below the fill limit of 101.
  const int32_t a1 = place(450, '1');
  EXPECT_EQ(dataBlockHint(), kFirstDataBlock);
  const int32_t a2 = place(450, '2');
  EXPECT_EQ(block(kFirstDataBlock).freeCount(), 90);
  EXPECT_EQ(mapEntry(kFirstDataBlock), 129) << "below the fill limit the block has no room";
  EXPECT_EQ(dataBlockHint(), 0);

  // It would need 21 + 2 = 23 of the 90 free bytes.
  const int32_t a3 = place(10, '3');
  EXPECT_NE(a3 & ~0xFF, kFirstDataBlock) << "the next record goes elsewhere, though it would fit";

  // The stored size falls from 461 to 111, which lifts the free count from 90 to 440.
  ASSERT_EQ(rewrite(a1, 100, 'a'), a1);
  EXPECT_EQ(mapEntry(kFirstDataBlock), 128) << "a smaller record gives the block room again";
  EXPECT_EQ(dataBlockHint(), kFirstDataBlock);
  ASSERT_EQ(rewrite(a1, 450, 'b'), a1);
  EXPECT_EQ(mapEntry(kFirstDataBlock), 129);
  EXPECT_EQ(dataBlockHint(), 0) << "the hint no longer names a block without room";

  ASSERT_EQ(removeAt(a2), 0);
  // Slot 2 is the last, so its 2-byte word comes back along with the 461 bytes of the record.
  EXPECT_EQ(block(kFirstDataBlock).freeCount(), 90 + 2 + 461);
  EXPECT_EQ(mapEntry(kFirstDataBlock), 128);
  EXPECT_EQ(dataBlockHint(), kFirstDataBlock);
}

TEST_F(DataBlocks, WithoutTheHintTheMapsNameABlockWithRoom) {
  const int32_t first = place(600, '1') & ~0xFF;   // F 403 left
  const int32_t second = place(450, '2') & ~0xFF;  // too big for the first: a new block, F 553 left
  ASSERT_NE(first, second);
  ASSERT_EQ(dataBlockHint(), second);
  auto placeWithoutHint = [&](int32_t dataLength, char fill) {
    EXPECT_EQ(run([](OpenFile& f) { f.dataBlockHint = 0; }), 0);
    return place(dataLength, fill);
  };
  // Needs 431 + 2 = 433 bytes: more than 403, less than 553. The second block keeps 120, still
  // above the fill limit.
  const int32_t big = placeWithoutHint(420, 'b');
  EXPECT_EQ(big & ~0xFF, second) << "the first block in map order is too small for it";
  // These 113 bytes would fit either block, 403 or 120 free, so the choice shows that map order
  // decides.
  const int32_t small = placeWithoutHint(100, 's');
  EXPECT_EQ(small & ~0xFF, first) << "the first block in map order with room";
  EXPECT_EQ(fetch(big), std::string(420, 'b'));
  EXPECT_EQ(fetch(small), std::string(100, 's'));
  const int32_t hint = header(kv::kHdrFreeRecordHint);
  EXPECT_TRUE(hint == 0 || hint == 512) << "the scan tried a block of the first map: the hint stays there";
}

// Damaged blocks are refused with error numbers, and nothing is changed.
TEST_F(DataBlocks, DamagedBlocksAreRefused) {
  const int32_t a1 = place(100, '1');
  place(100, '2');
  const int32_t o1 = block(kFirstDataBlock).slot(1);
  // Offsets count from the start of the block, so 6 + 2 is the word of slot 1. 0x0400 is 1024,
  // past the 1018-byte area; 2 points into the slot words, which fill 2 to 5; 0x0300 claims 768
  // data bytes for a record at 907. The last case patches nothing, since the bare block address
  // already has slot number 0.
  struct Case {
    const char* what;
    int32_t blockOffset;
    std::vector<uint8_t> bytes;
    int32_t address;
    int32_t error;
  } cases[] = {
      {"slot word beyond the area", 6 + 2, {0x04, 0x00}, a1, 9},
      {"slot word inside the slot table", 6 + 2, {0x00, 0x02}, a1, 9},
      {"empty slot", 6 + 2, {0x00, 0x00}, a1, 9},
      {"slot beyond the count", 5, {0x01}, kFirstDataBlock | 2, 9},
      {"free count beyond the area", 6, {0x03, 0xF8}, a1, 9},
      {"record length beyond the area", 6 + o1 + 1 + kKeyLength, {0x03, 0x00}, a1, 9},
      {"slot number 0", 0, {}, kFirstDataBlock, 20},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> good = fileBytes(path_, kFirstDataBlock, 1024);
    if (!c.bytes.empty()) patchFile(path_, static_cast<uint64_t>(kFirstDataBlock + c.blockOffset), c.bytes);
    reopen();
    // Taken after the reopen, so the comparison below covers only what the two refused calls did.
    const std::vector<uint8_t> damaged = fileBytes(path_, kFirstDataBlock, 1024);
    EXPECT_EQ(rewrite(c.address, 10, 'z'), -c.error) << c.what;
    EXPECT_EQ(removeAt(c.address), c.error) << c.what;
    EXPECT_EQ(fileBytes(path_, kFirstDataBlock, 1024), damaged) << c.what << ": nothing written";
    // Each case starts from the intact block, so damage does not add up.
    patchFile(path_, kFirstDataBlock, good);
    reopen();
  }
}

TEST_F(DataBlocks, RecordsNoBlockCanHoldAreRefused) {
  create(writeLayout(true, kKeyLength, 2000));
  int32_t address = 0;
  EXPECT_EQ(run([&](OpenFile& f) {
              // 1010 + 11 = 1021 stored bytes, more than the whole area.
              makeImage(f, "K", 1010, 'x');
              address = kv::storeNewRecord(f, f.recordBuf2, true);
            }),
            13);
  EXPECT_EQ(run([&](OpenFile& f) {
              // 1003 data bytes are stored as 1014, which with the free count and one slot word
              // fill the 1018 bytes exactly.
              makeImage(f, "K", 1018 - 4 - kOverhead, 'x');
              address = kv::storeNewRecord(f, f.recordBuf2, true);
            }),
            0)
      << "the largest record a block holds";
  EXPECT_EQ(fetch(address), std::string(1018 - 4 - kOverhead, 'x'));
}

}  // namespace
}  // namespace kvtest
