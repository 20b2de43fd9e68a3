// Reading records of every organisation into buffers of every size, and the
// error numbers of damaged records.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kvfile32.h"
#include "kvfile32/keys/read_test_files.h"

namespace kvtest {
namespace {

// Passes the key as bytes and a length. Key number 1 is the default; the indexed test below also
// passes 0, and there 2 is refused with error 6.
int32_t seek(int32_t handle, const std::string& key, int32_t keyNumber = 1) {
  return KVK_seek(handle, key.data(), static_cast<int32_t>(key.size()), keyNumber);
}

// ---------------------------------------------------------------------------
// Every organisation of a keyed file reads the same records the same way.

enum class Organisation { DataBlocks, Compressed, MultiPiece, Direct, KeyOnly };

struct OrganisationCase {
  // Becomes the suffix of the generated test's name, so it has to be unique in the list and made
  // of characters gtest accepts there.
  const char* name;
  Organisation organisation;
};

class EveryOrganisation : public ::testing::TestWithParam<OrganisationCase> {};

// The records are added in the order B, A, C, so reading them in key order cannot succeed by
// following the order of storage. C has no data, so its read returns the key area alone.
const std::vector<std::pair<std::string, std::string>> kRecords = {
    {"B", "bravo,bbbbbbbbbbbbbbbbbbbbbb,2"},
    {"A", "alpha,aaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    {"C", ""},
};

// One body runs for every organisation; only the layout, the piece count and the expected data
// differ. The steps depend on each other, because each read starts from the position the one
// before it left.
TEST_P(EveryOrganisation, ReadsInKeyOrderAndByAddress) {
  const Organisation org = GetParam().organisation;
  TempDir dir;
  kv::FileLayout layout = dataBlockLayout();
  if (org == Organisation::Compressed) layout.compressed = true;
  if (org == Organisation::Direct) layout = directLayout();
  if (org == Organisation::KeyOnly) layout = keyOnlyLayout();
  const bool keyOnly = org == Organisation::KeyOnly;
  RecordFixture fixture(dir.file("org.dat"), layout);
  ASSERT_TRUE(fixture.ok());
  if (org == Organisation::MultiPiece) fixture.setPiecesPerBlock(2);
  for (const auto& r : kRecords) {
    FixtureRecord record;
    record.key = bytesOf(r.first);
    if (!keyOnly) record.data = bytesOf(r.second);
    if (org == Organisation::MultiPiece) record.pieces = 3;
    fixture.addRecord(record);
  }
  fixture.finish(TreeShape{2, 2});
  // Builds what a read should place: the key area followed by the data, or the key area alone in a
  // key-only file. An unknown key gives an empty string, which no successful read returns.
  auto expected = [&](const std::string& key) {
    for (const auto& r : kRecords) {
      if (r.first == key) return asRead(key, keyOnly ? std::string() : r.second);
    }
    return std::string();
  };

  OpenHandle h(fixture.path());
  // The empty key matches no entry, hence -1 and error 3, but the failed seek still leaves a
  // position from which the first step forward lands on A.
  EXPECT_EQ(seek(h, ""), -1);
  EXPECT_EQ(KVK_geterrno(), 3);
  for (const char* key : {"A", "B", "C"}) {
    const Read r = readAt(h, 2);
    EXPECT_EQ(r.bytes, expected(key)) << key;
    EXPECT_EQ(r.result, static_cast<int32_t>(expected(key).size()));
  }
  // The fourth step forward finds no entry after C and fails with error 4; the next line rereads
  // the current record to show that C is still the position.
  EXPECT_EQ(readAt(h, 2).error, 4);
  EXPECT_EQ(readAt(h, 1).bytes, expected("C")) << "a step past the end leaves the position";
  // Mode 3 steps backwards from C, giving B and A; the third step runs off the front and shows up
  // as #4, the error number.
  EXPECT_EQ(readKeys(h, 3), (std::vector<std::string>{"B", "A", "#4"}));

  // The size query counts the key area and every piece.
  ASSERT_EQ(seek(h, "A"), 0);
  EXPECT_EQ(readAt(h, 1, -1).result, static_cast<int32_t>(expected("A").size()));

  if (keyOnly) {
    // The address is not zero, so it is the absence of record data that makes readRecord raise 17,
    // before the address is looked at.
    EXPECT_EQ(readAt(h, 0x42, 300, 0, 512).error, 17) << "no records to read by address";
    return;
  }
  // Placements are numbered in the order of adding, and B was added first.
  const int32_t addressOfB = fixture.placement(0).address;
  const Read byAddress = readAt(h, 0x42, 300, 0, addressOfB);
  EXPECT_EQ(byAddress.bytes, expected("B"));
  EXPECT_EQ(KVK_getpos(h), addressOfB);
  // The seek above left the position on A. Had the read by address not moved it to B's entry, this
  // step forward would give B instead of C.
  EXPECT_EQ(keyOf(readAt(h, 2).bytes), "C") << "a read by address positions on its record's entry";
}

INSTANTIATE_TEST_SUITE_P(Organisations, EveryOrganisation,
                         ::testing::Values(OrganisationCase{"DataBlocks", Organisation::DataBlocks},
                                           OrganisationCase{"Compressed", Organisation::Compressed},
                                           OrganisationCase{"MultiPiece", Organisation::MultiPiece},
                                           OrganisationCase{"Direct", Organisation::Direct},
                                           OrganisationCase{"KeyOnly", Organisation::KeyOnly}),
                         [](const ::testing::TestParamInfo<OrganisationCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Buffers that end anywhere: what is placed and whether it all fitted.

struct FitCase {
  const char* record;
  int32_t size;    // -1: no buffer
  int32_t offset;
  int32_t result;
  // Compared as a prefix of what was read; what lies behind it is not checked.
  std::string bytes;
};

// All records have a key area of 4 bytes, so a size of 14 leaves 10 bytes for data. Each case
// seeks its record and reads it as the current one, once per combination of size and offset.
TEST(RecordRead, BuffersOfEverySizeGetWhatFitsAndMinusTwoWhenSomethingDidNot) {
  const std::string digits = "0123456789";
  const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
  TempDir dir;
  RecordFixture fixture(dir.file("fit.dat"), dataBlockLayout());
  ASSERT_TRUE(fixture.ok());
  fixture.addRecord("E", "");
  fixture.addRecord("O", "x");
  fixture.addRecord("D", digits);
  FixtureRecord multi;
  multi.key = bytesOf("M");
  multi.data = bytesOf(thirty);
  multi.pieces = 3;  // 10 bytes each
  fixture.setPiecesPerBlock(1);
  fixture.addRecord(multi);
  fixture.finish();

  const std::string keyE = asRead("E", "");
  const std::string keyD = asRead("D", "");
  const std::string keyM = asRead("M", "");
  // For M with offset 15, the first piece of 10 bytes is skipped whole, leaving 5 to skip in the
  // second; 5 bytes come from there and 10 from the third, so the result is 4 + 5 + 10 = 19. For D
  // with size 7 and offset 6, 3 bytes remain behind the key area while 4 data bytes follow, so the
  // result is -2. D with size 4 and offset 10 does fit, because nothing follows the offset.
  const std::vector<FitCase> cases = {
      {"E", 4, 0, 4, keyE},
      {"O", 4, 0, -2, asRead("O", "")},  // the buffer ends at the key area, a data byte follows
      {"O", 5, 0, 5, asRead("O", "x")},
      {"E", 2, 0, -2, keyE.substr(0, 2)},
      {"D", 0, 0, -2, ""},
      {"D", 14, 0, 14, keyD + digits},
      {"D", 13, 0, -2, keyD + digits.substr(0, 9)},
      {"D", 100, 20, 4, keyD},  // an offset beyond the data leaves the key area
      {"D", 100, 10, 4, keyD},
      {"D", 4, 10, 4, keyD},
      {"D", 8, 6, 8, keyD + "6789"},
      {"D", 7, 6, -2, keyD + "678"},
      {"M", 100, 0, 34, keyM + thirty},
      {"M", 34, 0, 34, keyM + thirty},
      {"M", 14, 0, -2, keyM + thirty.substr(0, 10)},  // full at the end of the first piece
      {"M", 20, 0, -2, keyM + thirty.substr(0, 16)},
      {"M", 100, 15, 19, keyM + thirty.substr(15)},  // the offset ends inside the second piece
      {"M", 100, 30, 4, keyM},
      {"M", 4, 0, -2, keyM},
      {"M", -1, 0, 34, ""},
      {"M", -1, 12, 34, ""},  // the size query ignores the offset
      {"E", -1, 0, 4, ""},
  };
  OpenHandle h(fixture.path());
  ASSERT_EQ(seek(h, "none"), -1);  // leaves error number 3 behind
  for (const FitCase& c : cases) {
    SCOPED_TRACE(std::string(c.record) + " size " + std::to_string(c.size) + " offset " + std::to_string(c.offset));
    ASSERT_EQ(seek(h, c.record), 0);
    const Read r = readAt(h, 1, c.size, c.offset);
    EXPECT_EQ(r.result, c.result);
    // The 3 left by the failed seek serves as a marker: neither the successful seek, nor a full
    // read, nor a result of -2 may overwrite it, since -2 is returned and not raised.
    EXPECT_EQ(r.error, 3) << "a record that does not fit is no failure";
    // A size query has no buffer to compare. Elsewhere only the expected prefix is compared, since
    // a result of -2 does not tell how many bytes were placed.
    if (c.size >= 0) {
      EXPECT_EQ(r.bytes.substr(0, c.bytes.size()), c.bytes);
    }
  }
}

// ---------------------------------------------------------------------------
// Worked examples of the stored forms of compressed pieces.

struct StoredCase {
  std::vector<uint8_t> stored;
  std::string data;  // expected data, or empty with error
  // Zero means the piece expands. This field, not an empty data string, marks a failure, because
  // an empty piece is valid and gives empty data.
  int32_t error;
};

// Each case becomes a record of one piece whose stored bytes are given to the fixture directly,
// which allows forms that are cut short or expand too far.
TEST(RecordRead, CompressedPiecesExpandOrFailWithThirty) {
  const std::vector<StoredCase> cases = {
      {{0xF0, 0x00}, std::string(111, '\0'), 0},
      {{0x83, 0x41}, "AAA", 0},
      {{0x02, 0x41, 0x42}, "AB", 0},
      {{}, "", 0},
      {{0xF1, 0x41, 0x42, 0x43}, "ABC", 0},
      {{0x01, 0x5A, 0x84, 0x20, 0xF0, 0x02}, "Z    " + std::string(113, '\0'), 0},
      {{0xF3}, "", 30},
      {{0x05, 0x41}, "", 30},        // a literal cut off by the end of the piece
      {{0xF0, 0xFF}, "", 30},        // 366 bytes do not fit 200
      {{0x82, 0x41, 0xF2, 0x00}, "", 30},
  };
  TempDir dir;
  kv::FileLayout layout = dataBlockLayout();
  layout.compressed = true;
  RecordFixture fixture(dir.file("packed.dat"), layout);
  ASSERT_TRUE(fixture.ok());
  for (size_t i = 0; i < cases.size(); ++i) {
    FixtureRecord record;
    record.key = bytesOf(numberedKey(static_cast<int>(i)));
    record.storedPieces = {cases[i].stored};
    fixture.addRecord(record);
  }
  fixture.finish();
  OpenHandle h(fixture.path());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    // Reading by address makes each case independent of the position, so a piece that fails does
    // not disturb the next one. The buffer of 300 holds the longest result, 4 key bytes and 118
    // data bytes.
    const Read r = readAt(h, 0x42, 300, 0, fixture.placement(i).address);
    if (cases[i].error != 0) {
      EXPECT_EQ(r.result, -1);
      EXPECT_EQ(r.error, cases[i].error);
    } else {
      EXPECT_EQ(r.bytes, asRead(numberedKey(static_cast<int>(i)), cases[i].data));
    }
  }
}

TEST(RecordRead, CompressedRecordsInSeveralPiecesReadBackWhole) {
  std::string data;
  // The runs are 1 to 7 bytes long in turn: five full rounds of 28 bytes and a last one of 15 make
  // 155 bytes, more than the 120 given to the layout below.
  for (int i = 0; i < 40; ++i) data += std::string(static_cast<size_t>(i % 7 + 1), static_cast<char>('a' + i % 26));
  TempDir dir;
  kv::FileLayout layout = dataBlockLayout(4, 120);
  layout.compressed = true;
  RecordFixture fixture(dir.file("pieces.dat"), layout);
  ASSERT_TRUE(fixture.ok());
  FixtureRecord record;
  record.key = bytesOf("P");
  record.data = bytesOf(data);
  record.pieces = 3;
  fixture.addRecord(record);
  fixture.finish();
  OpenHandle h(fixture.path());
  ASSERT_EQ(seek(h, "P"), 0);
  EXPECT_EQ(readAt(h, 1, 400).bytes, asRead("P", data));
  // The size query adds up the expanded length of each piece, not the stored one: 4 + 155 = 159.
  EXPECT_EQ(readAt(h, 1, -1).result, static_cast<int32_t>(4 + data.size()));
}

// ---------------------------------------------------------------------------
// Damaged data blocks, slot words and length words.

struct Damage {
  RecordFixture& fixture;
  int32_t block;  // the data block of records A, B, C (slots 1, 2, 3)
  int32_t b;      // record B's address
};

struct DamageCase {
  const char* name;
  // Runs before the file is opened. An address is the block's address with the slot number in its
  // low byte, so a case can also name a bad slot without patching anything.
  std::function<int32_t(Damage&)> damage;  // returns the address to read
  int32_t error;
};

// Block offset of area offset `o`.
int32_t area(int32_t o) { return 6 + o; }

// Encodes a 16-bit value with the high byte first, as slot and length words are stored: 1000
// becomes 0x03, 0xE8.
std::vector<uint8_t> word(int32_t v) {
  return {static_cast<uint8_t>((v >> 8) & 0xFF), static_cast<uint8_t>(v & 0xFF)};
}

TEST(RecordRead, DamagedDataBlocksGiveErrorNumbers) {
  // The word of slot n lies at area offset 2 * n, so area(4) is the slot word of record B in slot
  // 2. A record starts with its key length byte and 4 key bytes, so its length word is at offset 5
  // and its data at offset 7.
  const std::vector<DamageCase> cases = {
      {"slot word 0", [](Damage& d) { d.fixture.patchBlock(d.block, area(4), word(0)); return d.b; }, 3},
      {"slot above the count", [](Damage& d) { return d.block | 9; }, 3},
      {"slot 0", [](Damage& d) { return d.block; }, 3},
      {"not a data block", [](Damage& d) { return d.fixture.root(0) | 1; }, 3},
      {"negative slot word", [](Damage& d) { d.fixture.patchBlock(d.block, area(4), word(0x8000)); return d.b; }, 9},
      {"slot word beyond the area", [](Damage& d) { d.fixture.patchBlock(d.block, area(4), word(1019)); return d.b; },
       9},
      {"length word beyond the area",
       [](Damage& d) { d.fixture.patchBlock(d.block, area(4), word(1015)); return d.b; }, 9},
      {"record runs off the area",
       [](Damage& d) {
         // Moves B to area offset 1000, which puts its length word at 1005 and its 50 data bytes
         // at 1007 to 1056, past the end of the area.
         d.fixture.patchBlock(d.block, area(4), word(1000));
         d.fixture.patchBlock(d.block, area(1005), word(50));
         return d.b;
       },
       9},
      {"piece larger than the record buffer",
       [](Damage& d) {
         d.fixture.patchBlock(d.block, area(4), word(100));
         d.fixture.patchBlock(d.block, area(105), word(300));
         return d.b;
       },
       13},
      {"data longer than the records may be",
       [](Damage& d) {
         d.fixture.patchBlock(d.block, area(4), word(100));
         // Gives the moved record a valid key area, so that the length of 201, one more than the
         // 200 data bytes allowed, is what gets refused.
         d.fixture.patchBlock(d.block, area(100), {1, 'B'});
         d.fixture.patchBlock(d.block, area(105), word(201));
         return d.b;
       },
       13},
      {"key area length above the key area",
       [](Damage& d) {
         const std::vector<uint8_t> block = d.fixture.readBlock(d.block);
         // Finds B through its slot word; the first byte there is the key length, and 7 is more
         // than the 4 bytes of the key area.
         const int32_t o = (block[area(4)] << 8) | block[area(5)];
         d.fixture.patchBlock(d.block, area(o), {7});
         return d.b;
       },
       12},
      {"next piece beyond the area",
       [](Damage& d) {
         // Slot 1 is the record highest in the block: its continuation flag
         // points past the end of the area.
         const std::vector<uint8_t> block = d.fixture.readBlock(d.block);
         const int32_t o = (block[area(2)] << 8) | block[area(3)];
         // The flag is the top bit of the length word. Setting it with OR keeps the length of
         // alpha, 5, so the reader looks for a next address directly behind those 5 bytes.
         d.fixture.patchBlock(d.block, area(o + 5), {static_cast<uint8_t>(block[area(o + 5)] | 0x80)});
         return d.block | 1;
       },
       9},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a new directory and file, so that damage does not add up from one case to
    // the next.
    TempDir dir;
    RecordFixture fixture(dir.file("damaged.dat"), dataBlockLayout());
    ASSERT_TRUE(fixture.ok());
    fixture.addRecord("A", "alpha");
    fixture.addRecord("B", "bravo");
    fixture.addRecord("C", "charlie");
    fixture.finish();
    // Clearing the low byte of A's address removes the slot number and leaves the address of the
    // block that holds all three records.
    Damage d{fixture, fixture.placement(0).address & ~0xFF, fixture.placement(1).address};
    const int32_t address = c.damage(d);
    OpenHandle h(fixture.path());
    const Read r = readAt(h, 0x42, 300, 0, address);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, c.error);
  }
}

// The 12 data bytes are split into two pieces of 6, and the first piece's link is then pointed
// back at the first piece, the shortest possible circle.
TEST(RecordRead, PiecesThatRunInACircleAreRefused) {
  TempDir dir;
  RecordFixture fixture(dir.file("circle.dat"), dataBlockLayout());
  ASSERT_TRUE(fixture.ok());
  FixtureRecord record;
  record.key = bytesOf("R");
  record.data = bytesOf("first-second");
  record.pieces = 2;
  const FixturePlacement placed = fixture.addRecord(record);
  fixture.finish();
  // The first piece's next address (behind its 6 data bytes) names itself.
  const int32_t block = placed.pieces[0] & ~0xFF;
  const std::vector<uint8_t> bytes = fixture.readBlock(block);
  const int32_t slot = placed.pieces[0] & 0xFF;
  const int32_t o = (bytes[area(2 * slot)] << 8) | bytes[area(2 * slot + 1)];
  const int32_t first = placed.pieces[0];
  // The link lies behind 1 key length byte, 4 key bytes, 2 length bytes and 6 data bytes. It is
  // stored as 4 bytes, the highest first.
  fixture.patchBlock(block, area(o + 7 + 6),
                     {static_cast<uint8_t>(first >> 24), static_cast<uint8_t>(first >> 16),
                      static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first)});
  OpenHandle h(fixture.path());
  ASSERT_EQ(seek(h, "R"), 0);
  // After the first piece 10 of the 300 bytes are used, so the worker follows the link. PieceChain
  // starts with the first piece's address as its mark and meets it again at once. A buffer of
  // exactly 10 bytes would return -2 without following the link.
  EXPECT_EQ(readAt(h, 1, 300).error, 27);
  // The size query walks the same chain through recordSize, so it must stop at the circle as well.
  EXPECT_EQ(readAt(h, 1, -1).error, 27);
}

TEST(RecordRead, DamagedDirectRecordsGiveErrorNumbers) {
  struct DirectCase {
    const char* name;
    int32_t patchOffset;  // from the record's address; -1 none
    std::vector<uint8_t> bytes;
    int32_t address;  // 0: the record's own
    int32_t error;
  };
  // Byte 0 is the key length, or 255 for a deleted record, and bytes 5 and 6 are the length word.
  // The top bit that announces a further piece in a data block is an error here. The last two
  // cases leave the file intact and read a bad address instead.
  const std::vector<DirectCase> cases = {
      {"deleted record", 0, {255}, 0, 11},
      {"continuation flag", 5, {0x80, 0x01}, 0, 27},
      {"length word beyond the slot", 5, {0x00, 210}, 0, 27},
      {"key area length above the key area", 0, {6}, 0, 12},
      {"address in the file head", -1, {}, 256, 20},
      {"address beyond the end of the file", -1, {}, 0x100000, 15},
  };
  for (const DirectCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RecordFixture fixture(dir.file("direct.dat"), directLayout());
    ASSERT_TRUE(fixture.ok());
    fixture.addRecord("A", "alpha");
    fixture.finish();
    const int32_t record = fixture.placement(0).address;
    // The address of a direct record is used as a file offset here, with no slot number to remove.
    if (c.patchOffset >= 0) fixture.patchFile(record + c.patchOffset, c.bytes);
    OpenHandle h(fixture.path());
    const Read r = readAt(h, 0x42, 300, 0, c.address != 0 ? c.address : record);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(RecordRead, DamagedKeyBlockMetOnTheWayIsRefused) {
  TempDir dir;
  RecordFixture fixture(dir.file("tree.dat"), dataBlockLayout());
  ASSERT_TRUE(fixture.ok());
  for (int i = 0; i < 6; ++i) fixture.addRecord(numberedKey(i), "data");
  fixture.finish(TreeShape{3, 2});
  // Only the second leaf is damaged, so the seek to the last key of the first leaf still succeeds,
  // and the step forward is the first to meet the bad entry count.
  fixture.patchBlock(fixture.leaves(0)[1], 5, {250});  // more entries than the block holds
  OpenHandle h(fixture.path());
  ASSERT_EQ(seek(h, numberedKey(2)), 0);  // the last entry of the first leaf
  const Read r = readAt(h, 2);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.error, 11);
}

// ---------------------------------------------------------------------------
// Arguments.

TEST(RecordRead, BadArgumentsGiveErrorNumbers) {
  TempDir dir;
  RecordFixture fixture(dir.file("args.dat"), dataBlockLayout());
  ASSERT_TRUE(fixture.ok());
  fixture.addRecord("A", "alpha");
  fixture.finish();
  OpenHandle h(fixture.path());
  char buffer[64];
  struct ArgumentCase {
    const char* name;
    int32_t handle, size, flags, offset, address, error;
  };
  // Each case has one wrong argument, because readRecord checks the offset first, then the size,
  // then the mode, and reports only the first fault.
  const std::vector<ArgumentCase> cases = {
      {"read by address 0", h, 64, 0x00, 0, 0, 17},
      {"read mode 4 by address 0", h, 64, 0x04, 0, 0, 17},
      {"negative offset", h, 64, 1, -1, 0, 32},
      {"negative size", h, -5, 1, 0, 0, 7},
      {"handle 0", 0, 64, 1, 0, 0, 2},
      {"handle -1", -1, 64, 1, 0, 0, 2},
      {"a handle that names nothing", 0x12345678, 64, 1, 0, 0, 2},
  };
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Called directly with a real buffer, since a negative size is refused only when there is a
    // buffer; with a null one the call would be a size query.
    EXPECT_EQ(KVK_ExtReadDirect(c.handle, buffer, c.size, c.flags, c.offset, c.address), -1);
    EXPECT_EQ(KVK_geterrno(), c.error);
  }
}

// ---------------------------------------------------------------------------
// Indexed files.

TEST(IndexedRead, RecordNumbersSeekStepAndEnd) {
  TempDir dir;
  std::vector<std::vector<uint8_t>> records;
  // Record n holds rec followed by 100 + n, so the data shows which record was read: number 12
  // holds rec112. Numbers start at 0, so 49 is the last.
  for (int n = 0; n < 50; ++n) records.push_back(bytesOf("rec" + std::to_string(100 + n)));
  const std::string path = dir.file("numbers.idx");
  ASSERT_TRUE(createIndexedFixture(path, 6, records));
  OpenHandle h(path);

  EXPECT_EQ(seek(h, "12", 0), 0);
  EXPECT_EQ(KVK_getpos(h), 12);
  // The key area of an indexed record is its number as 8 digits with leading zeros.
  EXPECT_EQ(readAt(h, 1).bytes, "00000012rec112");
  EXPECT_EQ(readAt(h, 2).bytes, "00000013rec113");
  EXPECT_EQ(readAt(h, 3).bytes, "00000012rec112");
  // The offset is refused before the step is made, so this call does not move the position.
  EXPECT_EQ(readAt(h, 2, 300, 1).error, 32) << "no offsets in indexed files";
  EXPECT_EQ(readAt(h, 0x10, 300, 0, 512).error, 17);

  struct SeekCase {
    std::string key;
    int32_t keyNumber, error;
  };
  // In turn: a character that is not a digit, nine digits where a number has at most eight, and a
  // key number other than 0 or 1.
  for (const SeekCase& c : {SeekCase{"1a", 0, 6}, SeekCase{"123456789", 0, 7}, SeekCase{"1", 2, 6}}) {
    EXPECT_EQ(seek(h, c.key, c.keyNumber), -1) << c.key;
    EXPECT_EQ(KVK_geterrno(), c.error) << c.key;
  }

  ASSERT_EQ(seek(h, "49", 1), 0);
  EXPECT_EQ(readAt(h, 1).bytes, "00000049rec149");
  EXPECT_EQ(readAt(h, 2).error, 4) << "record count - 1 is the last";
  EXPECT_EQ(readAt(h, 1).bytes, "00000049rec149");
  // Unlike in the keyed files above, an empty key succeeds here and positions at the start, so a
  // step backwards finds nothing.
  ASSERT_EQ(seek(h, "", 0), 0);
  EXPECT_EQ(readAt(h, 3).error, 4);

  ASSERT_EQ(seek(h, "42", 0), 0);
  char key[6];
  EXPECT_EQ(KVK_GetKey(h, key, 6, -1), 6);
  // The 6 bytes come without a terminator, so the string is built with an explicit length. A
  // number shorter than the buffer is filled with zeros on the left.
  EXPECT_EQ(std::string(key, 6), "000042");
  EXPECT_EQ(KVK_GetKey(h, key, 1, 0), 1);
  EXPECT_EQ(key[0], '2') << "higher digits are dropped";
}

}  // namespace
}  // namespace kvtest
