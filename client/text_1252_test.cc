/*
 * Checks both directions of the conversion on mixed input: plain, accented, table-mapped and
 * unmappable characters one way, and a separator, a control byte and trailing zeros the other.
 */
#include "client/text_1252.h"

#include <gtest/gtest.h>

namespace {

TEST(Text1252Test, RoundTripsTheCodePageAndReplacesWhatItLacks) {
  const std::vector<uint8_t> bytes = kvc::toWindows1252("H\xC3\xA9l\xE2\x82\xAC\xE4\xB8\x80\xFF");
  const std::vector<uint8_t> expected = {'H', 0xE9, 'l', 0x80, '?', '?'};
  EXPECT_EQ(bytes, expected);
  const uint8_t record[] = {'L', 0xE9, 0x7C, 0x80, 0x01, 0, 0};
  EXPECT_EQ(kvc::displayText(record, sizeof record, 0x7C), "L\xC3\xA9 | \xE2\x82\xAC\\x01");
}

}  // namespace
