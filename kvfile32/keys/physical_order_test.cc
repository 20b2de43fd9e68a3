// Physical-order reading: record starts in block and slot order, across the
// segment files of a file with data blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kvfile32.h"
#include "kvfile32/keys/read_test_files.h"

namespace kvtest {
namespace {

int32_t seek(int32_t handle, const std::string& key, int32_t keyNumber = 1) {
  return KVK_seek(handle, key.data(), static_cast<int32_t>(key.size()), keyNumber);
}

TEST(PhysicalOrder, VisitsRecordStartsInBlockAndSlotOrderSkippingPiecesAndOtherBlocks) {
  TempDir dir;
  RecordFixture fixture(dir.file("raw.dat"), dataBlockLayout());
  ASSERT_TRUE(fixture.ok());
  fixture.setPiecesPerBlock(3);
  // Keys out of order, so that key order and physical order differ; every
  // third record in two pieces, which then spread over two blocks. Records
  // are placed in the order they are added.
  const int keys[] = {7, 3, 9, 0, 5, 1, 8, 2, 6, 4};
  std::vector<std::string> expected;
  for (size_t i = 0; i < 10; ++i) {
    FixtureRecord r;
    r.key = bytesOf(numberedKey(keys[i]));
    r.data = bytesOf("record " + std::to_string(keys[i]));
    if (i != 4) expected.push_back(numberedKey(keys[i]));
    r.pieces = i % 3 == 0 ? 2 : 1;
    fixture.addRecord(r);
  }
  fixture.finish(TreeShape{3, 2});
  // An emptied slot is passed over: record 4's slot word becomes 0.
  const int32_t gone = fixture.placement(4).address;
  fixture.patchBlock(gone & ~0xFF, 6 + 2 * (gone & 0xFF), {0, 0});

  OpenHandle h(fixture.path());
  ASSERT_EQ(KVK_seek(h, nullptr, 0, -1000), 0);
  EXPECT_EQ(KVK_getpos(h), 512);
  std::vector<std::string> forward = expected;
  forward.push_back("#4");
  EXPECT_EQ(readKeys(h, 2), forward);
  EXPECT_EQ(keyOf(readAt(h, 1).bytes), expected.back()) << "the end leaves the position on the last record";
  std::vector<std::string> backward(expected.rbegin() + 1, expected.rend());
  backward.push_back("#4");
  EXPECT_EQ(readKeys(h, 3), backward);

  // Whole records, pieces and all.
  ASSERT_EQ(KVK_seek(h, nullptr, 0, -1000), 0);
  EXPECT_EQ(readAt(h, 2).bytes, asRead(numberedKey(7), "record 7"));

  // The switch reports the state; a seek by key ends physical order.
  EXPECT_EQ(KVK_RawRead(h, 1), 1);
  ASSERT_EQ(seek(h, numberedKey(6)), 0);
  EXPECT_EQ(KVK_RawRead(h, 0), 0);
  EXPECT_EQ(keyOf(readAt(h, 2).bytes), numberedKey(7));
}

TEST(PhysicalOrder, GoesOnThroughEverySegmentFileAndEndsAfterTheLast) {
  TempDir dir;
  RecordFixture fixture(dir.file("segs.dat"), dataBlockLayout());
  ASSERT_TRUE(fixture.ok());
  fixture.setPiecesPerBlock(2);
  int n = 0;
  for (int segment = 0; segment < 3; ++segment) {
    if (segment > 0) {
      ASSERT_EQ(fixture.startSegment(), segment);
    }
    for (int i = 0; i < 3; ++i, ++n) fixture.addRecord(numberedKey(n), "in segment " + std::to_string(segment));
  }
  fixture.finish();
  ASSERT_EQ(((fixture.placement(8).address - 512) % 1024) / 256, 2) << "the last records are in segment 2";

  OpenHandle h(fixture.path());
  ASSERT_EQ(KVK_seek(h, nullptr, 0, -1000), 0);
  std::vector<std::string> forward;
  for (int i = 0; i < 9; ++i) forward.push_back(numberedKey(i));
  forward.push_back("#4");
  EXPECT_EQ(readKeys(h, 2), forward);
  std::vector<std::string> backward;
  for (int i = 7; i >= 0; --i) backward.push_back(numberedKey(i));
  backward.push_back("#4");
  EXPECT_EQ(readKeys(h, 3), backward);

  // In key order the same records, through the same segments.
  ASSERT_EQ(seek(h, ""), -1);
  EXPECT_EQ(readKeys(h, 2), forward);
  ASSERT_EQ(seek(h, numberedKey(7)), 0);
  EXPECT_EQ(readAt(h, 1).bytes, asRead(numberedKey(7), "in segment 2"));
}

TEST(PhysicalOrder, NeedsDataBlocksAndASlot) {
  TempDir dir;
  RecordFixture direct(dir.file("direct.dat"), directLayout());
  ASSERT_TRUE(direct.ok());
  direct.addRecord("A", "alpha");
  direct.finish();
  OpenHandle h(direct.path());
  EXPECT_EQ(KVK_seek(h, nullptr, 0, -1000), -1);
  EXPECT_EQ(KVK_geterrno(), 6);

  RecordFixture blocks(dir.file("blocks.dat"), dataBlockLayout());
  ASSERT_TRUE(blocks.ok());
  blocks.addRecord("A", "alpha");
  blocks.finish();
  OpenHandle b(blocks.path());
  ASSERT_EQ(KVK_seek(b, nullptr, 0, -1000), 0);
  EXPECT_EQ(readAt(b, 1).error, 3) << "the first block before its first slot holds no record";
  EXPECT_EQ(readAt(b, 3).error, 4);
  EXPECT_EQ(readAt(b, 2).bytes, asRead("A", "alpha"));
  EXPECT_EQ(readAt(b, 1).bytes, asRead("A", "alpha"));
}

}  // namespace
}  // namespace kvtest
