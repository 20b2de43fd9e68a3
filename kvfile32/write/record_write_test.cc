// The record writes through the exports: inserting, replacing, the entry
// checks, positioning and kept locks, on every organisation of keyed files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvfile32/storage/record_lock.h"
#include "kvfile32/write/write_test_support.h"

namespace kvtest {
namespace {

// The trailing 8 is the key area length, so every organisation pads its keys to the same 8 bytes
// and the tests can compare against keyArea() whatever the block layout or compression.
kv::FileLayout layoutOf(const Organisation& o) {
  kv::FileLayout l = writeLayout(o.dataBlocks, 8, o.maxRecordLength);
  l.compressed = o.compressed;
  return l;
}

class EveryOrganisation : public WriteTest, public ::testing::WithParamInterface<Organisation> {
 protected:
  void SetUp() override { create(layoutOf(GetParam())); }
  // An organisation with a maximum record length of 0 refuses any data, so both the written and
  // the expected value become empty here. That lets one test body run on every organisation.
  std::string data(const std::string& d) const { return GetParam().maxRecordLength == 0 ? "" : d; }
};

// Insert needs the key to be absent (26 otherwise), update needs it present (3 otherwise), and
// write takes whichever of the two applies. The count goes 2, stays 2 when write replaces A, and
// becomes 3 when it adds C.
TEST_P(EveryOrganisation, InsertUpdateWriteDecideByKeyZero) {
  EXPECT_EQ(insert("B", data("second")), 0);
  EXPECT_EQ(insert("A", data("first")), 0);
  EXPECT_EQ(insert("A", data("again")), 26) << "a second record with the same key 0";
  EXPECT_EQ(update("C", data("none")), 3) << "no record to replace";
  EXPECT_EQ(recordCount(), 2);

  EXPECT_EQ(write("A", data("replaced")), 0);
  EXPECT_EQ(recordCount(), 2) << "a replace does not count";
  EXPECT_EQ(write("C", data("third")), 0);
  EXPECT_EQ(recordCount(), 3) << "an insert does";
  EXPECT_EQ(update("B", data("updated")), 0);

  // The records went in as B, A, C, so the order A, B, C can only come from the key tree. The size
  // is asserted first because the lines below index into the vector.
  const std::vector<ReadRecord> all = scan();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].key, keyArea("A"));
  EXPECT_EQ(all[0].data, data("replaced"));
  EXPECT_EQ(all[1].key, keyArea("B"));
  EXPECT_EQ(all[1].data, data("updated"));
  EXPECT_EQ(all[2].key, keyArea("C"));
  EXPECT_EQ(all[2].data, data("third"));
  EXPECT_EQ(checkTrees(), "");

  // What was written is on disk: a fresh open reads the same.
  reopen();
  EXPECT_EQ(dataOf("B"), data("updated"));
}

TEST_P(EveryOrganisation, WritePositionsOnTheWrittenRecord) {
  ASSERT_EQ(insert("A", data("a")), 0);
  ASSERT_EQ(insert("C", data("c")), 0);
  // B goes in last but sorts between A and C. Reading the next record must therefore give C by key
  // order; a position kept in order of insertion would find nothing after B.
  ASSERT_EQ(insert("B", data("b")), 0);
  ReadRecord r;
  ASSERT_EQ(read(1, r), 0) << "the current record is the one just written";
  EXPECT_EQ(r.key, keyArea("B"));
  ASSERT_EQ(read(2, r), 0);
  EXPECT_EQ(r.key, keyArea("C"));
}

TEST_P(EveryOrganisation, KeepPositionLeavesThePositionAlone) {
  ASSERT_EQ(insert("A", data("a")), 0);
  ASSERT_EQ(insert("B", data("b")), 0);
  ReadRecord r;
  ASSERT_EQ(find("A", r), 0);
  // Without 0x0004 the insert would leave the position on C, and the read of the current record
  // below would return C instead of A.
  ASSERT_EQ(ext("C", data("c"), 0x0001 | 0x0004), 0);
  ASSERT_EQ(read(1, r), 0);
  EXPECT_EQ(r.key, keyArea("A"));
  ASSERT_EQ(read(2, r), 0);
  EXPECT_EQ(r.key, keyArea("B"));
}

TEST_P(EveryOrganisation, RemovedRecordsLeaveEveryKey) {
  // The keys go in out of order and C lies in the middle, so its removal has neighbours on both
  // sides.
  for (const char* k : {"D", "B", "A", "C", "E"}) ASSERT_EQ(insert(k, data(std::string("data of ") + k)), 0);
  EXPECT_EQ(remove("C"), 0);
  EXPECT_EQ(remove("C"), 3) << "not there any more";
  EXPECT_EQ(recordCount(), 4);
  ReadRecord r;
  // The failed second removal comes in between, so this also shows that a removal answered with 3
  // does not lose the place between B and D.
  ASSERT_EQ(read(2, r), 0) << "after a removal by key the next record follows the removed one";
  EXPECT_EQ(r.key, keyArea("D"));
  EXPECT_EQ(dataOf("D"), data("data of D"));
  std::vector<ReadRecord> all = scan();
  ASSERT_EQ(all.size(), 4u);
  // With C gone the order is A, B, D, E, which puts D at index 2.
  EXPECT_EQ(all[2].key, keyArea("D"));
  EXPECT_EQ(checkTrees(), "");
}

INSTANTIATE_TEST_SUITE_P(Organisations, EveryOrganisation, ::testing::ValuesIn(kOrganisations), organisationName);

// Unlike the parameterised fixture this one creates no file in advance; each test calls create()
// with the layout it needs before it writes.
class RecordWrite : public WriteTest {};

// Every entry check answers with its number and changes nothing.
TEST_F(RecordWrite, EntryChecksRefuseBadArgumentsAndWriteNothing) {
  create(writeLayout(true, 8, 100));
  ASSERT_EQ(insert("A", "a"), 0);
  // The snapshot is taken after A is stored, so the rows that use key "A" in replace mode do have
  // a record to replace and fail on the offset alone.
  const std::vector<uint8_t> before = fileBytes(path_);
  const std::string data = "some data";
  const std::string key = "K";
  // A row holds the arguments of KVK_ExtWrite in call order, then the expected error number. The
  // key area is 8 bytes long: a 9-byte key is too long, and offset 4 falls inside it. In the row
  // near 2 GiB, 8 + 0x7FFFFFF0 + 9 gives 0x80000001, which no longer fits a signed 32-bit length.
  struct Case {
    const char* what;
    const void* record;
    int32_t recordLength;
    const void* key;
    int32_t keyLength;
    int32_t mode;
    int32_t offset;
    int32_t error;
  } cases[] = {
      {"negative record length", data.data(), -1, key.data(), 1, 1, 0, 13},
      {"record length beyond 2 GiB", data.data(), 0x7FFFFFFF, key.data(), 1, 1, 0, 13},
      {"null record with a length", nullptr, 5, key.data(), 1, 1, 0, 7},
      {"key longer than the key area", data.data(), 9, "123456789", 9, 1, 0, 12},
      {"key length below -1", data.data(), 9, key.data(), -2, 1, 0, 12},
      {"null key with a length", data.data(), 9, nullptr, 1, 1, 0, 7},
      {"negative offset", data.data(), 9, key.data(), 1, 2, -1, 32},
      {"offset inside the key area", data.data(), 9, "A", 1, 2, 4, 32},
      {"partial write without replace", data.data(), 9, "A", 1, 1, 20, 32},
      {"offset past 2 GiB", data.data(), 9, "A", 1, 2, 0x7FFFFFF0, 32},
      {"current record, mode without replace", data.data(), 9, nullptr, -1, 1, 0, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KVK_ExtWrite(handle_, c.record, c.recordLength, c.key, c.keyLength, c.mode, c.offset), -1) << c.what;
    EXPECT_EQ(error(), c.error) << c.what;
  }
  // A handle that names no file is refused with 2, for zero as well as for a negative number.
  EXPECT_EQ(KVK_ExtWrite(0, data.data(), 1, key.data(), 1, 1, 0), -1);
  EXPECT_EQ(error(), 2);
  EXPECT_EQ(KVK_remove(-1, key.data(), 1), -1);
  EXPECT_EQ(error(), 2);
  // One comparison at the end covers all the refused calls together, so a difference here does not
  // tell which of them wrote.
  EXPECT_EQ(fileBytes(path_), before);
}

// A length no record can have is refused before a byte of the caller's is
// copied, also where the key area adds nothing to it: the buffer here is
// far shorter than the length claimed.
TEST_F(RecordWrite, ImpossibleLengthsFailBeforeAnythingIsCopied) {
  // With a key area of 0 bytes, key 0 has to come from the record data itself, which is why the
  // writes below pass a null key of length 0.
  kv::FileLayout l = writeLayout(true, 0, 100);
  kv::KeyLayout k0;
  k0.segments.push_back(kv::SegmentLayout{0, 0, 4, false, 0, 0});
  l.keys = {k0};
  create(l);
  const std::vector<uint8_t> before = fileBytes(path_);
  const std::string data = "ABCD and more";
  EXPECT_EQ(KVK_write(handle_, data.data(), 0x7FFFFFFF, nullptr, 0), -1);
  EXPECT_EQ(error(), 13);
  EXPECT_EQ(fileBytes(path_), before);
  // The same buffer with its true length of 13 bytes is accepted, so the refusal above was for the
  // length and not for the layout or the null key.
  EXPECT_EQ(KVK_write(handle_, data.data(), static_cast<int32_t>(data.size()), nullptr, 0), 0);
}

TEST_F(RecordWrite, FilesWithoutDataBlocksRefuseDataBeyondTheirMaximum) {
  // The maximum of 100 counts data bytes only; the 8 bytes of the key area come on top, as the
  // accepted 100-byte insert shows.
  create(writeLayout(false, 8, 100));
  EXPECT_EQ(insert("A", std::string(101, 'x')), 13);
  EXPECT_EQ(insert("A", std::string(100, 'x')), 0);
  // Bytes beyond the maximum would have nowhere to go.
  EXPECT_EQ(ext("A", "12345", 0x0002, 96), 13);
  // The end of the write decides, not its length: 96 + 4 = 100 just fits, while 96 + 5 = 101 was
  // refused above.
  EXPECT_EQ(ext("A", "1234", 0x0002, 96), 0);
  EXPECT_EQ(dataOf("A"), std::string(96, 'x') + "1234");
}

TEST_F(RecordWrite, FilesWithoutRecordDataRefuseData) {
  create(writeLayout(true, 8, 0));
  EXPECT_EQ(insert("A", "data"), 13) << "data that could never be read back";
  EXPECT_EQ(insert("A", ""), 0);
}

// Records without data all have address 0: two equal values of an
// alternate key would be one stored key, so the second is refused.
TEST_F(RecordWrite, FilesWithoutRecordDataKeepAlternateValuesApart) {
  kv::FileLayout layout = writeLayout(true, 8, 0);
  kv::KeyLayout whole;
  whole.segments.push_back(kv::SegmentLayout{255, 0, 8, false, 0, 0});
  kv::KeyLayout tail;  // not declared unique
  // This segment covers the last four of the eight key bytes. "AAAA1234" and "BBBB1234" differ in
  // the whole key but share the tail "1234", so the second is refused with 26; "BBBB5678" differs
  // in both.
  tail.segments.push_back(kv::SegmentLayout{255, 4, 4, false, 0, 0});
  layout.keys = {whole, tail};
  create(layout);
  ASSERT_EQ(insert("AAAA1234", ""), 0);
  const std::vector<uint8_t> before = fileBytes(path_);
  EXPECT_EQ(insert("BBBB1234", ""), 26);
  EXPECT_EQ(fileBytes(path_), before) << "refused before any change";
  EXPECT_EQ(insert("BBBB5678", ""), 0);
  EXPECT_EQ(checkStructure(), "");
}

TEST_F(RecordWrite, ReadOnlyHandlesRefuseWrites) {
  create(writeLayout(true));
  ASSERT_EQ(insert("A", "a"), 0);
  // Mode 0x0200 opens the file for reading only. A and its data are already stored, so the removal
  // below fails because of the handle and not for want of a record.
  reopen(0x0200);
  EXPECT_EQ(insert("B", "b"), 35);
  EXPECT_EQ(remove("A"), 35);
}

TEST_F(RecordWrite, FullFileRefusesInsertsButNotReplaces) {
  kv::FileLayout l = writeLayout(true);
  l.maxRecords = 3;
  create(l);
  for (const char* k : {"A", "B", "C"}) ASSERT_EQ(insert(k, "x"), 0);
  const std::vector<uint8_t> before = fileBytes(path_);
  // The record is long enough to need a continuation piece, so a limit that was checked only after
  // storing the data would show up in the byte comparison that follows.
  EXPECT_EQ(insert("D", std::string(250, 'd')), 24);
  EXPECT_EQ(fileBytes(path_), before) << "no continuation piece is left behind by the refused insert";
  // B exists, so write takes the replacing path, which adds no record and is not held to the limit
  // of 3.
  EXPECT_EQ(write("B", "replaced"), 0);
  EXPECT_EQ(dataOf("B"), "replaced");
  EXPECT_EQ(recordCount(), 3);
}

TEST_F(RecordWrite, RewriteOfTheCurrentRecord) {
  create(writeLayout(true));
  // A key length of -1 addresses the current record instead of looking a key up. Nothing has been
  // read or written yet, hence error 3.
  EXPECT_EQ(ext("", "x", 0x0002, 0, -1), 3) << "no current record";
  ASSERT_EQ(insert("A", "first"), 0);
  ASSERT_EQ(insert("B", "second"), 0);
  ReadRecord r;
  // The insert of B left the position on B. Without this find the rewrite below would replace B's
  // data instead of A's.
  ASSERT_EQ(find("A", r), 0);
  ASSERT_EQ(ext("ignored", "rewritten", 0x0002, 0, -1), 0);
  EXPECT_EQ(dataOf("A"), "rewritten") << "the key area is the current record's";
  EXPECT_EQ(dataOf("B"), "second");
  EXPECT_EQ(recordCount(), 2);
}

TEST_F(RecordWrite, PartialWriteExtendsTheData) {
  struct Case {
    int32_t keyLength;
    int32_t error;
  } cases[] = {{10, 0}, {8, 0}, {12, 32}};
  for (const Case& c : cases) {
    create(writeLayout(true, c.keyLength, 20));
    ASSERT_EQ(insert("K", "abcd"), 0);
    EXPECT_EQ(ext("K", "VWXYZ", 0x0002, 10), c.error) << "key area " << c.keyLength;
    if (c.error == 0) {
      EXPECT_EQ(dataOf("K"), std::string("abcd") + std::string(6, '\0') + "VWXYZ");
    }
    // Each round needs a file of its own, so the fixture is torn down by hand. The framework calls
    // TearDown once more after the test body, so it has to bear being called twice in a row.
    TearDown();
  }
}

TEST_F(RecordWrite, PartialWriteInsideTheData) {
  create(writeLayout(false, 8, 20));
  ASSERT_EQ(insert("K", "0123456789"), 0);
  // Bytes 8 and 9 are overwritten and the length stays 10. The next write starts at 9 and runs to
  // 13, so it replaces the "b" and lengthens the record by three bytes.
  ASSERT_EQ(ext("K", "ab", 0x0002, 8), 0);
  EXPECT_EQ(dataOf("K"), "01234567ab");
  ASSERT_EQ(ext("K", "cdef", 0x0002, 9), 0);
  EXPECT_EQ(dataOf("K"), "01234567acdef");
  EXPECT_EQ(ext("Q", "x", 0x0002, 9), 3) << "a partial write needs a record";
}

TEST_F(RecordWrite, UniqueAlternateKeysRefuseSecondValues) {
  create(alternateLayout(true, true));
  ASSERT_EQ(insert("A", "red,1"), 0);
  const std::vector<uint8_t> before = fileBytes(path_);
  // Key 1 takes the text before the comma, so "red,1" and "red,2" carry the same value although
  // the data differs.
  EXPECT_EQ(insert("B", "red,2"), 26);
  EXPECT_EQ(fileBytes(path_), before) << "refused before any change";
  ASSERT_EQ(insert("B", "blue,2"), 0);
  EXPECT_EQ(update("B", "red,3"), 26) << "nor may a replace take another record's value";
  EXPECT_EQ(update("A", "red,changed"), 0) << "a record keeps its own value";
  // A record without the field has a null alternate key: no entry, no clash.
  ASSERT_EQ(insert("C", ""), 0);
  ASSERT_EQ(insert("D", ""), 0);
  // Four records are stored, but C and D have no entry in this tree. That leaves "blue" for B and
  // "red" for A, which is also their order in the scan below.
  EXPECT_EQ(keysInTree(1), 2);
  const std::vector<ReadRecord> byColour = scan(1);
  ASSERT_EQ(byColour.size(), 2u);
  EXPECT_EQ(byColour[0].key, keyArea("B"));
  EXPECT_EQ(byColour[1].key, keyArea("A"));
  EXPECT_EQ(checkTrees(), "");
}

TEST_F(RecordWrite, AlternateKeysFollowTheirRecords) {
  create(alternateLayout(false, false));
  ASSERT_EQ(insert("A", "pear"), 0);
  ASSERT_EQ(insert("B", "apple"), 0);
  ASSERT_EQ(insert("C", "pear"), 0);
  // The update must take A's "pear" entry out of the tree as well as add "fig". A leftover entry
  // would make the scan return four records, or let the search for "pear" further down land on A.
  ASSERT_EQ(update("A", "fig"), 0);
  std::vector<ReadRecord> byFruit = scan(1);
  ASSERT_EQ(byFruit.size(), 3u);
  EXPECT_EQ(byFruit[0].data, "apple");
  EXPECT_EQ(byFruit[1].data, "fig");
  EXPECT_EQ(byFruit[2].data, "pear");
  ASSERT_EQ(remove("B"), 0);
  EXPECT_EQ(keysInTree(1), 2);
  ReadRecord r;
  ASSERT_EQ(find("pear", r, 1), 0);
  EXPECT_EQ(r.key, keyArea("C"));
  EXPECT_EQ(checkTrees(), "");
}

TEST_F(RecordWrite, KeptLockOutlastsTheCallUntilReleased) {
  create(writeLayout(true));
  // 0x1000 asks for the record lock to be kept after the call. B is then inserted without it,
  // which shows that a later write on the same handle does not drop the lock on A.
  ASSERT_EQ(ext("A", "a", 0x0001 | 0x1000), 0);
  ASSERT_EQ(insert("B", "b"), 0);

  // A second environment on the same file meets the lock at once.
  const int32_t other = KVK_AllocEnv();
  ASSERT_GT(other, 0);
  ASSERT_EQ(KVK_LockMode(other, 4), 1);
  const int32_t h2 = KVK_OpenExt(other, path_.c_str(), nullptr, 0, 0);
  ASSERT_GT(h2, 0);
  char buffer[64];
  ASSERT_EQ(KVK_seek(h2, "A", 1, 1), 0);
  // Mode 0x1001 reads the current record and asks to keep its lock, so it collides with a lock
  // another handle holds on that record.
  EXPECT_EQ(KVK_read(h2, buffer, sizeof buffer, 0x1001), -1) << "kept by the writer";
  EXPECT_EQ(KVK_geterrno(), 23);
  ASSERT_EQ(KVK_seek(h2, "B", 1, 1), 0);
  EXPECT_GT(KVK_read(h2, buffer, sizeof buffer, 0x1001), 0) << "not kept";
  ASSERT_EQ(KVK_UnlockRecord(h2, -1), 0);

  // Address -1 releases every kept lock of the handle, so the test does not need to know where A
  // is stored.
  ASSERT_EQ(KVK_UnlockRecord(handle_, -1), 0);
  ASSERT_EQ(KVK_seek(h2, "A", 1, 1), 0);
  EXPECT_GT(KVK_read(h2, buffer, sizeof buffer, 0x1001), 0) << "released";
  KVK_close(h2);
  KVK_DeAllocEnv(other);
}

TEST_F(RecordWrite, ReplacedRecordsKeepTheirPlaceUnlessTheyMustMove) {
  create(writeLayout(true, 8, 400));
  ASSERT_EQ(insert("A", std::string(300, 'a')), 0);
  ASSERT_EQ(insert("B", std::string(300, 'b')), 0);
  // The records after A take up the room in the block, so A can shrink in place but cannot grow to
  // 400 bytes there.
  ASSERT_EQ(insert("C", std::string(300, 'c')), 0);
  ReadRecord r;
  ASSERT_EQ(find("A", r), 0);
  const int32_t at = KVK_getpos(handle_);
  ASSERT_EQ(update("A", std::string(200, 'A')), 0);
  EXPECT_EQ(KVK_getpos(handle_), at) << "a smaller record stays in its slot";
  ASSERT_EQ(update("A", std::string(400, 'A')), 0);
  EXPECT_NE(KVK_getpos(handle_), at) << "the block has no room for it";
  EXPECT_EQ(dataOf("A"), std::string(400, 'A'));
  EXPECT_EQ(dataOf("B"), std::string(300, 'b'));
  EXPECT_EQ(checkTrees(), "");
}

// Files with kFlagBStoreReplacedAnew give every replaced record's storage
// back and store it again as a new one; its keys follow it.
TEST_F(RecordWrite, FilesThatStoreAnewGiveTheOldStorageBack) {
  for (bool dataBlocks : {true, false}) {
    create(alternateLayout(dataBlocks, true));
    // The file is closed before its header is patched, because an open file works from its own
    // copy of the header and would not see the changed byte.
    ASSERT_EQ(KVK_close(handle_), 0);
    handle_ = 0;
    // The flag is ORed into the byte read from disk, so the other flags create() set there
    // survive.
    patchFile(path_, kv::kHdrFlagsB, {static_cast<uint8_t>(fileBytes(path_, kv::kHdrFlagsB, 1)[0] | 0x08)});
    open();
    ASSERT_EQ(insert("A", "plum,1"), 0);
    ASSERT_EQ(insert("B", "kiwi,2"), 0);
    ASSERT_EQ(insert("C", "lime,3"), 0);
    ASSERT_EQ(update("B", "date," + std::string(80, 'x')), 0);
    ASSERT_EQ(write("A", "plum,again"), 0);
    EXPECT_EQ(update("C", "plum,clash"), 26) << "unique key 1 is checked before the old record goes";
    // The old data has to be read before its storage is given back: "lime,3" ends at byte 6, bytes
    // 6 and 7 become zero, and "LIME" fills 8 to 11.
    ASSERT_EQ(ext("C", "LIME", 0x0002, 8), 0);
    EXPECT_EQ(dataOf("B"), "date," + std::string(80, 'x'));
    // The length 12 is needed because the text contains zero bytes; without it the string would
    // end after "lime,3".
    EXPECT_EQ(dataOf("C"), std::string("lime,3\0\0LIME", 12));
    std::vector<ReadRecord> byFruit = scan(1);
    ASSERT_EQ(byFruit.size(), 3u);
    // Key 1 now holds "date" for B, "lime" for C and "plum" for A, which gives the order B, C, A.
    EXPECT_EQ(byFruit[0].key, keyArea("B"));
    EXPECT_EQ(byFruit[1].key, keyArea("C"));
    EXPECT_EQ(byFruit[2].key, keyArea("A"));
    EXPECT_EQ(recordCount(), 3);
    EXPECT_EQ(checkStructure(), "") << (dataBlocks ? "data blocks" : "direct records");
    TearDown();
  }
}

// A record that moves takes its kept lock and a position that stood on it
// with it.
TEST_F(RecordWrite, MovedRecordTakesItsKeptLockAndThePositionAlong) {
  create(writeLayout(true, 8, 400));
  ASSERT_EQ(ext("A", std::string(300, 'a'), 0x0001 | 0x1000), 0);
  const int32_t before = KVK_getpos(handle_);
  ASSERT_EQ(insert("B", std::string(300, 'b')), 0);
  ASSERT_EQ(insert("C", std::string(300, 'c')), 0);
  ReadRecord r;
  ASSERT_EQ(find("A", r), 0);
  // 0x0004 leaves the position on A, where the find put it, and 0x1000 asks again for the lock to
  // be kept. Both are tied to the record's address, which this write changes.
  ASSERT_EQ(ext("A", std::string(400, 'A'), 0x0002 | 0x0004 | 0x1000), 0);
  const int32_t after = KVK_getpos(handle_);
  EXPECT_NE(after, before) << "the block had no room: the record moved, and the position with it";
  // Both flags start at the opposite of what is expected, so the checks cannot pass unless the
  // callback has really run.
  bool oldKept = true;
  bool newKept = false;
  ASSERT_EQ(run([&](OpenFile& f) {
              oldKept = kv::isLockHeld(f, before);
              newKept = kv::isLockHeld(f, after);
            }),
            0);
  EXPECT_FALSE(oldKept);
  EXPECT_TRUE(newKept);
  ASSERT_EQ(read(1, r), 0);
  EXPECT_EQ(r.data, std::string(400, 'A'));
}

// A record kept locked by a read moves in a write that does not ask to keep
// its lock: the kept lock follows the record and goes at the end of the
// write, at neither address left behind.
TEST_F(RecordWrite, MovedRecordGivesUpALockKeptByARead) {
  create(writeLayout(true, 8, 400));
  ASSERT_EQ(insert("A", std::string(300, 'a')), 0);
  const int32_t before = KVK_getpos(handle_);
  ASSERT_EQ(insert("B", std::string(300, 'b')), 0);
  ASSERT_EQ(insert("C", std::string(300, 'c')), 0);
  ReadRecord r;
  ASSERT_EQ(find("A", r), 0);
  char buffer[512];
  // This read keeps a lock at the old address. The write after it leaves out 0x1000, so the lock
  // must end with that write although it was taken by an earlier call.
  ASSERT_GT(KVK_read(handle_, buffer, sizeof buffer, 0x1001), 0);
  ASSERT_EQ(ext("A", std::string(400, 'A'), 0x0002 | 0x0004), 0);
  const int32_t after = KVK_getpos(handle_);
  ASSERT_NE(after, before) << "the block had no room: the record moved";
  // Both start as true because neither address may still be locked. Checking only the new one
  // would miss a lock left behind at the place the record moved from.
  bool oldKept = true;
  bool newKept = true;
  ASSERT_EQ(run([&](OpenFile& f) {
              oldKept = kv::isLockHeld(f, before);
              newKept = kv::isLockHeld(f, after);
            }),
            0);
  EXPECT_FALSE(oldKept);
  EXPECT_FALSE(newKept);
}

}  // namespace
}  // namespace kvtest
