// Records in fixed-size slots: where a new slot goes, the deleted-record
// chain and its damage, and files that keep no record data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kvfile32/keys/record_fetch.h"
#include "kvfile32/write/record_store.h"
#include "kvfile32/write/write_test_support.h"

namespace kvtest {
namespace {

// The 3 bytes beside key and data are the key's length byte and the two-byte data length, which
// makes a slot 111 bytes.
constexpr int32_t kSlot = 8 + 100 + 3;  // recordBufSize of writeLayout(false)

// Lays out a record by hand in recordBuf2: key length at 0, key from 1, data length at 9 and data
// from 11 for an 8-byte key. The zero fill supplies the padding. Nothing is checked here, so key
// and data must fit the layout.
void makeImage(OpenFile& f, const std::string& key, const std::string& data) {
  std::memset(f.recordBuf2, 0, static_cast<size_t>(f.recordBufSize));
  f.recordBuf2[0] = static_cast<uint8_t>(key.size());
  std::memcpy(f.recordBuf2 + 1, key.data(), key.size());
  kv::putBE16(f.recordBuf2 + 1 + f.keyLength, static_cast<uint16_t>(data.size()));
  std::memcpy(f.recordBuf2 + 3 + f.keyLength, data.data(), data.size());
}

class RecordSlots : public WriteTest {
 protected:
  void SetUp() override { create(writeLayout(false)); }

  // Stores a record without entering any key. Returns its address, or the negated error number,
  // which cannot be mistaken for an address because slots lie at 512 or above.
  int32_t allocate(const std::string& data) {
    int32_t slot = 0;
    const int32_t e = run([&](OpenFile& f) {
      makeImage(f, "K", data);
      slot = kv::storeNewRecord(f, f.recordBuf2, true);
    });
    return e == 0 ? slot : -e;
  }
};

// An empty file gets a key block at 512 before its first slot, so the slot grid starts at 512 +
// 1024 = 1536. The first slot ends at 1647, which is where the second begins.
TEST_F(RecordSlots, FirstRecordGoesBehindTheFirstBlock) {
  ASSERT_EQ(insert("A", "first"), 0);
  EXPECT_EQ(KVK_getpos(handle_), 512 + 1024);
  EXPECT_EQ(header(kv::kHdrKeyRoot), 512) << "the block at 512 became the first key block";
  EXPECT_EQ(header(kv::kHdrEndAddress), 512 + 1024 + kSlot);
  ASSERT_EQ(insert("B", "second"), 0);
  EXPECT_EQ(KVK_getpos(handle_), 512 + 1024 + kSlot) << "the next slot follows";
  const std::vector<uint8_t> slot = fileBytes(path_, 512 + 1024 + kSlot, kSlot);
  ASSERT_EQ(slot.size(), static_cast<size_t>(kSlot));
  EXPECT_EQ(slot[0], 1);
  EXPECT_EQ(slot[1], 'B');
  EXPECT_EQ(kv::getBE16(slot.data() + 9), 6);
  EXPECT_EQ(std::string(slot.begin() + 11, slot.begin() + 17), "second");
  EXPECT_TRUE(std::all_of(slot.begin() + 17, slot.end(), [](uint8_t b) { return b == 0; })) << "zero-padded";
}

TEST_F(RecordSlots, DeletedChainIsLastFreedFirst) {
  ASSERT_EQ(run([](OpenFile& f) {
              // Moves the end of the file by hand so that both addresses count as inside it:
              // freeSlot requires address + 111 to be at most the end, and 6000 + 111 is 6111.
              kv::putBE32(f.header + kv::kHdrEndAddress, 7000);
              f.flags |= kFileHeaderChanged;
              kv::freeSlot(f, 5000);
              kv::freeSlot(f, 6000);
            }),
            0);
  EXPECT_EQ(header(kv::kHdrFreeRecordHint), 6000);
  EXPECT_EQ(fileBytes(path_, 6000, 5), (std::vector<uint8_t>{255, 0xFF, 0xFF, 0xEC, 0x78})) << "255, -5000";
  EXPECT_EQ(fileBytes(path_, 5000, 5), (std::vector<uint8_t>{255, 0, 0, 0, 0})) << "the end of the chain";
  EXPECT_EQ(allocate("one"), 6000);
  EXPECT_EQ(allocate("two"), 5000);
  EXPECT_EQ(header(kv::kHdrFreeRecordHint), 0);
  // The end at 7000 is off the grid. 7000 - 1536 = 5464 bytes round up to 50 slots of 111, giving
  // 7086; slot 49 would start at 6975, before the end.
  EXPECT_EQ(allocate("three"), 1536 + kSlot * 50) << "an empty chain: the next slot of the grid from the end";
}

TEST_F(RecordSlots, RemovedRecordsSlotIsReused) {
  ASSERT_EQ(insert("A", "a"), 0);
  ASSERT_EQ(insert("B", "b"), 0);
  const int32_t b = KVK_getpos(handle_);
  ASSERT_EQ(insert("C", "c"), 0);
  ASSERT_EQ(remove("B"), 0);
  EXPECT_EQ(header(kv::kHdrFreeRecordHint), b);
  EXPECT_EQ(fileBytes(path_, static_cast<uint64_t>(b), 1)[0], 255);
  ASSERT_EQ(insert("D", "d"), 0);
  EXPECT_EQ(KVK_getpos(handle_), b);
  EXPECT_EQ(dataOf("A"), "a");
  EXPECT_EQ(dataOf("C"), "c");
  EXPECT_EQ(dataOf("D"), "d");
  EXPECT_EQ(checkStructure(), "");
}

// A damaged chain is refused before anything is written.
TEST_F(RecordSlots, DamagedDeletedChainIsRefused) {
  ASSERT_EQ(insert("A", "a"), 0);
  ASSERT_EQ(insert("B", "b"), 0);
  const int32_t b = KVK_getpos(handle_);
  ASSERT_EQ(remove("B"), 0);
  // Each patch goes to an absolute file offset, so the last two alter the chain head in the header
  // itself: 0x00100000 lies far past the end, and 0x00000100 is 256, below the first block at 512.
  struct Case {
    const char* what;
    int32_t at;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"head is not a deleted slot", b, {0x01}},
      {"link above 0", b + 1, {0x00, 0x00, 0x10, 0x00}},
      {"head beyond the end of the file", kv::kHdrFreeRecordHint, {0x00, 0x10, 0x00, 0x00}},
      {"head inside the file head", kv::kHdrFreeRecordHint, {0x00, 0x00, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> good = fileBytes(path_);
    patchFile(path_, static_cast<uint64_t>(c.at), c.bytes);
    // Reopening makes the handle take up the patched bytes. The snapshot follows it, so the
    // comparison covers the insert alone.
    reopen();
    const std::vector<uint8_t> damaged = fileBytes(path_);
    EXPECT_EQ(insert("C", "c"), 21) << c.what;
    EXPECT_EQ(fileBytes(path_), damaged) << c.what << ": nothing written";
    patchFile(path_, 0, good);
    reopen();
  }
  // With the good bytes back, the chain still leads to B's slot, so none of the refused inserts
  // used it up.
  EXPECT_EQ(insert("C", "c"), 0);
  EXPECT_EQ(KVK_getpos(handle_), b);
}

TEST_F(RecordSlots, SlotAddressesOutsideTheFileAreRefused) {
  ASSERT_EQ(insert("A", "a"), 0);
  // 511 is the last address below the limit of 512, and 1 << 30 lies beyond the end.
  for (int32_t address : {0, 100, 511, 1 << 30}) {
    EXPECT_EQ(run([&](OpenFile& f) {
                makeImage(f, "K", "x");
                kv::rewriteRecord(f, address, f.recordBuf2);
              }),
              20)
        << address;
    EXPECT_EQ(run([&](OpenFile& f) { kv::freeSlot(f, address); }), 20) << address;
  }
}

TEST_F(RecordSlots, FilesWithoutRecordDataStoreNothing) {
  create(writeLayout(false, 8, 0));
  int32_t address = -1;
  ASSERT_EQ(run([&](OpenFile& f) {
              std::memset(f.recordBuf2, 0, static_cast<size_t>(f.recordBufSize));
              address = kv::storeNewRecord(f, f.recordBuf2, true);
            }),
            0);
  // Address 0 means that no slot was used, but the record is counted all the same.
  EXPECT_EQ(address, 0);
  EXPECT_EQ(recordCount(), 1);
  // Removal deletes the keys and lowers the count.
  ASSERT_EQ(insert("A", ""), 0);
  ASSERT_EQ(insert("B", ""), 0);
  // The count includes the record stored directly above, which has no key entry. That is why
  // removing "A" leaves two records but only one key in tree 0.
  EXPECT_EQ(recordCount(), 3);
  ASSERT_EQ(remove("A"), 0);
  EXPECT_EQ(recordCount(), 2);
  EXPECT_EQ(keysInTree(0), 1);
}

}  // namespace
}  // namespace kvtest
