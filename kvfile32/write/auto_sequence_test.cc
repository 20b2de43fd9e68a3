// Automatic sequence values: numbers given to new records from the file's
// counter, in decimal and integer form, and what a record's own value does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvfile32/write/write_test_support.h"

namespace kvtest {
namespace {

// Key 0 on the key area (4 bytes); key 1 on data field 2 (fields separated
// by ','), `length` bytes with the automatic-sequence `flags`.
kv::FileLayout sequenceLayout(uint16_t flags, uint8_t length, bool dataBlocks = true) {
  kv::FileLayout l = writeLayout(dataBlocks, 4, 40);
  l.separator = kv::SeparatorKind::Byte;
  l.separatorByte = ',';
  kv::KeyLayout k0;
  k0.segments.push_back(kv::SegmentLayout{255, 0, 4, false, 0, 0});
  kv::KeyLayout k1;
  k1.segments.push_back(kv::SegmentLayout{2, 0, length, false, flags, 0});
  l.keys = {k0, k1};
  return l;
}

class AutoSequence : public WriteTest {
 protected:
  // Creates the file with its counter at `counter`.
  void createWithCounter(const kv::FileLayout& layout, uint32_t counter) {
    create(layout);
    ASSERT_EQ(KVK_close(handle_), 0);
    handle_ = 0;
    patchFile(path_, kv::kHdrDuplicateCounter,
              {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
               static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)});
    open();
  }
};

TEST_F(AutoSequence, DecimalSegments) {
  struct Case {
    const char* what;
    uint16_t flags;
    uint8_t length;
    uint32_t counter;
    std::string data;
    int32_t mode;
    int32_t error;
    std::string stored;     // the data as written, when there is no error
    uint32_t counterAfter;  // the header's counter afterwards
  } cases[] = {
      {"zeros get the next number", 0x0800, 5, 42, "x,00000", 1, 0, "x,00043", 43},
      {"blank-filled form", 0x1000, 5, 42, "x,00000", 1, 0, "x,   43", 43},
      {"blanks count as 0", 0x0800, 5, 42, "x,     ", 1, 0, "x,00043", 43},
      {"a value of its own is kept", 0x0800, 5, 42, "x,00050", 1, 0, "x,00050", 50},
      {"a smaller value is kept, the counter too", 0x0800, 5, 42, "x,00007", 1, 0, "x,00007", 42},
      {"no number at all is left alone", 0x0800, 5, 42, "x,ab c3", 1, 0, "x,ab c3", 42},
      {"digits after the number ended", 0x0800, 5, 42, "x,1 2  ", 1, 0, "x,1 2  ", 42},
      {"a short field is widened", 0x0800, 5, 42, "x,,rest", 1, 0, "x,00043,rest", 43},
      {"an empty last field is widened", 0x0800, 5, 42, "x,", 1, 0, "x,00043", 43},
      {"no such field", 0x0800, 5, 42, "x", 1, 7, "", 42},
      {"widening past the maximum", 0x0800, 5, 42, std::string("x,,") + std::string(36, 'y'), 1, 13, "", 42},
      {"numbers only for inserts", 0x0800, 5, 42, "x,00000", 3, 3, "", 42},
      {"more digits than the segment holds", 0x0800, 2, 99, "x,00", 1, 4, "", 99},
      {"the counter has run out", 0x0800, 5, 0xFFFFFFFF, "x,00000", 1, 4, "", 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    createWithCounter(sequenceLayout(c.flags, c.length), c.counter);
    EXPECT_EQ(ext("A", c.data, c.mode), c.error) << c.what;
    if (c.error == 0) {
      EXPECT_EQ(dataOf("A"), c.stored) << c.what;
    } else {
      EXPECT_EQ(recordCount(), 0) << c.what;
    }
    EXPECT_EQ(duplicateCounter(), c.counterAfter) << c.what;
    TearDown();
  }
}

TEST_F(AutoSequence, IntegerSegments) {
  struct Case {
    uint8_t length;
    uint32_t counter;
    int32_t error;
    std::string stored;  // the field's bytes, least significant first
  } cases[] = {
      {1, 41, 0, std::string("\x2A", 1)},
      {1, 254, 0, std::string("\xFF", 1)},
      {1, 255, 4, ""},
      {2, 0x1233, 0, std::string("\x34\x12", 2)},
      {2, 65535, 4, ""},
      {4, 0x01020304, 0, std::string("\x05\x03\x02\x01", 4)},
      {4, 0xFFFFFFFF, 4, ""},
      {3, 5, 7, ""},
  };
  for (const Case& c : cases) {
    createWithCounter(sequenceLayout(0x0200, c.length), c.counter);
    const std::string data = "x," + std::string(c.length, '\0');
    EXPECT_EQ(insert("A", data), c.error) << "length " << int(c.length) << " counter " << c.counter;
    if (c.error == 0) {
      EXPECT_EQ(dataOf("A"), "x," + c.stored);
    }
    TearDown();
  }
}

TEST_F(AutoSequence, EveryNewRecordAdvancesTheCounterOnce) {
  createWithCounter(sequenceLayout(0x0800, 4, false), 0);
  ASSERT_EQ(insert("A", "a,0000"), 0);
  ASSERT_EQ(insert("B", "b,0000"), 0);
  ASSERT_EQ(insert("C", "c,0010"), 0);  // its own number: the counter jumps to it
  ASSERT_EQ(insert("D", "d,0000"), 0);
  ASSERT_EQ(update("B", "b,0002,changed"), 0) << "a replace keeps its number";
  EXPECT_EQ(dataOf("A"), "a,0001");
  EXPECT_EQ(dataOf("B"), "b,0002,changed");
  EXPECT_EQ(dataOf("C"), "c,0010");
  EXPECT_EQ(dataOf("D"), "d,0011");
  EXPECT_EQ(duplicateCounter(), 11u);
  ReadRecord r;
  ASSERT_EQ(find("0011", r, 1), 0) << "the key is built from the number given";
  EXPECT_EQ(r.key, keyArea("D"));
  // A partial write that leaves the number alone is a replace like any other.
  ASSERT_EQ(ext("D", "X", 0x0002, 6), 0);
  EXPECT_EQ(dataOf("D"), "d,0011X");
  EXPECT_EQ(ext("D", "00", 0x0002, 4), 3) << "but it may not put a 0 there";
  EXPECT_EQ(dataOf("D"), "d,0011X");
}

}  // namespace
}  // namespace kvtest
