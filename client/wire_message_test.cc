// The client's field codec: encodings and the bounds of reply fields.
#include "client/wire_message.h"

#include <gtest/gtest.h>

namespace {

// The empty string still takes five bytes: the length 1 and its zero.
TEST(RequestWriterTest, FieldsAreBigEndianWithoutGaps) {
  kvc::RequestWriter out(38);
  out.putShort(-1);
  out.putLong(-2);
  out.putString("");
  out.putString("ab");
  out.putBlock("xy", 2);
  const std::vector<uint8_t> expected = {38,   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 1, 0,
                                         0,    0,    0,    3,    'a',  'b',  0,    0, 0, 0, 2, 'x', 'y'};
  EXPECT_EQ(out.body, expected);
}

// After the short, the length 5 is read and only 2 bytes are left. getBlock returns to offset 2,
// so six bytes remain, yet getByte fails because the failed state is kept.
TEST(ReplyReaderTest, FieldsThatRunPastTheBodyFailAndStayFailed) {
  const std::vector<uint8_t> body = {0xFF, 0xFE, 0, 0, 0, 5, 'a', 'b'};
  kvc::ReplyReader in(body);
  int16_t s = 0;
  ASSERT_TRUE(in.getShort(s));
  EXPECT_EQ(s, -2);
  std::vector<uint8_t> block;
  EXPECT_FALSE(in.getBlock(block));  // announces 5, holds 2
  EXPECT_FALSE(in.ok());
  uint8_t b = 0;
  EXPECT_FALSE(in.getByte(b));
}

TEST(ReplyReaderTest, NegativeBlockLengthsAndStringsWithoutZero) {
  // The length reads as -3 and must be refused, not taken as a huge unsigned count.
  const std::vector<uint8_t> negative = {0xFF, 0xFF, 0xFF, 0xFD};
  kvc::ReplyReader bad(negative);
  std::vector<uint8_t> block;
  EXPECT_FALSE(bad.getBlock(block));

  // The first block holds 'a', 0, 'b'. The 'b' is dropped from the text but still consumed, or the
  // second string's length would be read one byte early.
  const std::vector<uint8_t> text = {0, 0, 0, 3, 'a', 0, 'b', 0, 0, 0, 2, 'c', 'd'};
  kvc::ReplyReader in(text);
  std::string s;
  ASSERT_TRUE(in.getString(s));
  EXPECT_EQ(s, "a");  // cut at its zero
  ASSERT_TRUE(in.getString(s));
  EXPECT_EQ(s, "cd");  // no zero: the whole block
  EXPECT_TRUE(in.atEnd());
}

}  // namespace
