// The dump formats and the byte escapes they rest on: every byte comes
// back, and text that breaks a format is refused with a reason.
#include <gtest/gtest.h>

#include <sstream>

#include "tools/kvnutil/byte_text.h"
#include "tools/kvnutil/record_format.h"

namespace kvnutil {
namespace {

// Appending byte by byte keeps the zero byte in the string; b is an int so that it can reach 256
// and end the loop.
std::string allBytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

// Used both as keys and as data below. The explicit length of 10 is needed because the literal
// starts with a zero byte, where a plain conversion would stop.
const std::string kSamples[] = {
    "",
    "plain text",
    "Agn\xE8s \x80 \x9F",      // Windows-1252 letters, euro sign, Y with diaeresis
    "a,b\"c\\d",               // what CSV and escapes must protect
    std::string("\x00\x01\x81\x8D\x8F\x90\x9D\x7F\n\r", 10),  // controls and undefined bytes
    allBytes(),
};

// Covers the three forms the record formats build on: JSON values, escaped text and hex digits.
// The string back is reused without clearing, so a decoder that appended to it instead of
// replacing it would fail the comparison.
TEST(ByteText, EveryByteStringComesBackFromEachForm) {
  for (const std::string& bytes : kSamples) {
    std::string back, error;
    ASSERT_TRUE(bytesFromJson(bytesToJson(bytes), back, error)) << error;
    EXPECT_EQ(back, bytes);
    ASSERT_TRUE(unescapeBytes(escapeBytes(bytes), back, error)) << error;
    EXPECT_EQ(back, bytes);
    ASSERT_TRUE(fromHex(toHex(bytes), back));
    EXPECT_EQ(back, bytes);
  }
}

// Text bytes are read as Windows-1252: FC becomes C3 BC in UTF-8 and 80 becomes the euro sign. In
// JSON a single zero or undefined byte turns the whole value into hex, so A and a zero give 4100;
// escaped text changes only the byte concerned and doubles a backslash.
TEST(ByteText, TextIsShownAsTextAndTheRestAsHex) {
  EXPECT_EQ(bytesToJson("Z\xFCrich").get<std::string>(), "Z\xC3\xBCrich");
  EXPECT_EQ(bytesToJson("\x80").get<std::string>(), "\xE2\x82\xAC");
  EXPECT_EQ(bytesToJson(std::string("A\0", 2)).dump(), "{\"hex\":\"4100\"}");
  EXPECT_EQ(bytesToJson("\x81").dump(), "{\"hex\":\"81\"}");
  EXPECT_EQ(escapeBytes(std::string("a\\\0", 3)), "a\\\\\\x00");
}

TEST(ByteText, RefusesWhatHasNoBytes) {
  const char* const kBad[] = {
      "\xC3",              // UTF-8 cut short
      "\xC0\x80",          // overlong
      "\xE2\x82\xAD",      // a character Windows-1252 has not (U+20AD)
      "\\q",               // unknown escape
      "\\x4",              // short escape
  };
  for (const char* text : kBad) {
    std::string bytes, error;
    EXPECT_FALSE(unescapeBytes(text, bytes, error)) << text;
    EXPECT_FALSE(error.empty());
  }
  std::string bytes, error;
  // The digits abc are odd in number, and 42 is neither a text nor an object with hex digits.
  EXPECT_FALSE(bytesFromJson(nlohmann::ordered_json::parse("{\"hex\":\"abc\"}"), bytes, error));
  EXPECT_FALSE(bytesFromJson(nlohmann::ordered_json::parse("42"), bytes, error));
}

// The name goes into the trace, so that a failure tells which shape it came from.
struct Shape {
  const char* name;
  RecordShape shape;
};

// The comma shape makes the field separator the same character as the one between CSV cells. Both
// separators occur in allBytes(), so fields are really split. A keys-only shape could not pass
// this round trip, as its JSON and CSV leave the data out.
const Shape kShapes[] = {
    {"fields", RecordShape{true, static_cast<char>(0x8A), false}},
    {"comma", RecordShape{true, ',', false}},
    {"data", RecordShape{false, 0, false}},
};

// Three shapes, three formats and six samples as key and as data make 324 records.
TEST(RecordFormat, EveryRecordComesBackInEveryFormat) {
  for (const Shape& s : kShapes) {
    for (Format format : {Format::JsonLines, Format::Csv, Format::Hex}) {
      for (const std::string& key : kSamples) {
        for (const std::string& data : kSamples) {
          SCOPED_TRACE(std::string(s.name) + " " + formatName(format));
          // Cutting at 20 shortens the allBytes() key to the bytes 0 to 19, which still include
          // the zero byte and both line end characters.
          Record record{key.substr(0, 20), data};
          const std::string text = formatRecord(record, format, s.shape);
          // RecordInput splits at newlines and skips empty lines, so a record that broke either of
          // these two checks could be cut or lost on load.
          EXPECT_EQ(text.find('\n'), std::string::npos);
          EXPECT_FALSE(text.empty());
          Record back;
          std::string error;
          ASSERT_TRUE(parseRecord(text, format, s.shape, back, error)) << error << ": " << text;
          EXPECT_EQ(back.key, record.key);
          EXPECT_EQ(back.data, record.data);
        }
      }
    }
  }
}

// Three separators make four fields, the third of them empty. The last check gives a keys-only
// file a record with data and expects just the key.
TEST(RecordFormat, FieldsAreSplitAtTheSeparator) {
  const RecordShape shape{true, '|', false};
  Record record{"K1", "a|b||c"};
  EXPECT_EQ(formatRecord(record, Format::JsonLines, shape), "{\"key\":\"K1\",\"fields\":[\"a\",\"b\",\"\",\"c\"]}");
  EXPECT_EQ(formatRecord(record, Format::Csv, shape), "K1,a,b,,c");
  EXPECT_EQ(formatRecord(Record{"K,2", "x\"y"}, Format::Csv, shape), "\"K,2\",\"x\"\"y\"");
  EXPECT_EQ(formatRecord(Record{"K", ""}, Format::Hex, shape), "4b -");
  EXPECT_EQ(formatRecord(Record{"K", "x"}, Format::JsonLines, RecordShape{false, 0, true}), "{\"key\":\"K\"}");
}

// The expected error is matched as a part of the message, so the wording around it may change.
struct BadText {
  Format format;
  RecordShape shape;
  const char* text;
  const char* error;  // part of the reason
};

// The shape's values are fields, separator and keysOnly, in that order. The key 414 fails for its
// odd count and the data 4x for a character that is no digit, though both get the same message.
const BadText kBadTexts[] = {
    {Format::JsonLines, {true, '|', false}, "{\"key\": \"a\"", "not valid JSON"},
    {Format::JsonLines, {true, '|', false}, "[\"a\"]", "expected an object"},
    {Format::JsonLines, {true, '|', false}, "{\"key\": \"a\", \"colour\": 1}", "unknown member \"colour\""},
    {Format::JsonLines, {true, '|', false}, "{\"key\": 1}", "key: expected a text"},
    {Format::JsonLines, {true, '|', false}, "{\"data\": \"a\", \"fields\": []}", "not both"},
    {Format::JsonLines, {true, '|', false}, "{\"fields\": [\"a|b\"]}", "fields[0]: holds the field separator"},
    {Format::JsonLines, {false, 0, false}, "{\"fields\": [\"a\"]}", "no field separator"},
    {Format::JsonLines, {false, 0, true}, "{\"key\": \"a\", \"data\": \"b\"}", "keys only"},
    {Format::Csv, {true, '|', false}, "a,\"b", "no closing quote"},
    {Format::Csv, {true, '|', false}, "a,\"b\"c", "after the closing quote"},
    {Format::Csv, {true, '|', false}, "a,b\"c", "a quote inside"},
    {Format::Csv, {true, '|', false}, "a,\\x4g", "cell 2: unknown escape"},
    {Format::Csv, {false, 0, false}, "a,b,c", "3 cells"},
    {Format::Hex, {false, 0, false}, "4142", "one blank"},
    {Format::Hex, {false, 0, false}, "414 42", "key: expected an even number"},
    {Format::Hex, {false, 0, false}, "41 4x", "data: expected an even number"},
};

// The record is not checked, because a refused text may have filled part of it: the keys-only row
// stores its key before the data is refused.
TEST(RecordFormat, TextThatBreaksTheFormatIsRefusedWithAReason) {
  for (const BadText& b : kBadTexts) {
    SCOPED_TRACE(b.text);
    Record record;
    std::string error;
    EXPECT_FALSE(parseRecord(b.text, b.format, b.shape, record, error));
    EXPECT_NE(error.find(b.error), std::string::npos) << error;
  }
}

TEST(RecordInput, CountsLinesSkipsEmptyOnesAndJoinsQuotedCsvCells) {
  std::istringstream in("a,1\r\n\nb,\"two\nlines\"\nc,3\n");
  RecordInput input(in, Format::Csv);
  std::string text;
  uint64_t line = 0;
  ASSERT_TRUE(input.next(text, line));
  EXPECT_EQ(text, "a,1");
  EXPECT_EQ(line, 1u);
  ASSERT_TRUE(input.next(text, line));
  EXPECT_EQ(text, "b,\"two\nlines\"");
  EXPECT_EQ(line, 3u);
  ASSERT_TRUE(input.next(text, line));
  EXPECT_EQ(line, 5u);
  EXPECT_FALSE(input.next(text, line));
  Record record;
  std::string error;
  // The joined text must parse as well, with the newline kept as a byte of the cell.
  ASSERT_TRUE(parseRecord("b,\"two\nlines\"", Format::Csv, RecordShape{false, 0, false}, record, error));
  EXPECT_EQ(record.data, "two\nlines");
}

}  // namespace
}  // namespace kvnutil
