/*
 * Checks the file head functions largely against literal bytes and offsets, so that a changed
 * constant or byte order shows up as a failure. Several tests run a table of cases through a loop
 * and put the case's name or value into the failure message. Headers are built in local 256-byte
 * arrays, some filled with a known pattern first, which lets a test prove which bytes a function
 * leaves alone. Only the last test touches a real file, in a temporary directory.
 */
#include "kvfile32/storage/file_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kvfile32/error.h"
#include "platform/file.h"
#include "testing/temp_dir.h"

namespace kv {
namespace {

// The length is given separately from the text, so a case can hold a complete magic and still
// claim fewer bytes than it has.
struct KindCase {
  const char* bytes;
  size_t length;
  FileKind kind;
};

// A lower-case letter, a missing bracket or a length of 7 must each spoil the match, while the
// first four bytes of a link mark may be anything.
TEST(FileHeaderTest, RecognizesFileKindsFromTheFirstEightBytes) {
  const KindCase cases[] = {
      {"[Kvnkey]", 8, FileKind::Keyed},    {"[Qrtkey]", 8, FileKind::Keyed},
      {"[Kvnind]", 8, FileKind::Indexed},  {"[Qrtind]", 8, FileKind::Indexed},
      {"[Kvnseg]", 8, FileKind::Segment},  {"[Qrtseg]", 8, FileKind::Segment},
      {"[Kvnlnk]", 8, FileKind::Link},     {"XXXXlnk]", 8, FileKind::Link},
      {"[kvnkey]", 8, FileKind::Unknown},  {"[Kvnkey ", 8, FileKind::Unknown},
      {"[Kvnkey]", 7, FileKind::Unknown},  {"\0\0\0\0\0\0\0\0", 8, FileKind::Unknown},
  };
  for (const KindCase& c : cases) {
    // The explicit length of 8 keeps the all-zero case at 8 bytes in the message; built from the
    // pointer alone, the string would end at its first zero.
    EXPECT_EQ(recognizeFileKind(reinterpret_cast<const uint8_t*>(c.bytes), c.length), c.kind)
        << std::string(c.bytes, 8) << " length " << c.length;
  }
  // Null must be caught before the bytes are read, even when the length is sufficient.
  EXPECT_EQ(recognizeFileKind(nullptr, 8), FileKind::Unknown);
}

// Covers both ends of the code range and the first values beyond them: 127 gives 128 x 1024 =
// 131072, while 128 and -1 give 0.
TEST(FileHeaderTest, BlockSizeCodes) {
  const struct {
    int32_t code;
    int32_t size;
  } cases[] = {{0, 1024}, {1, 2048}, {7, 8192}, {127, 131072}, {128, 0}, {255, 0}, {-1, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(blockSizeFromCode(c.code), c.size) << c.code;
    // Size 0 is the answer for every refused code (128, 255 and -1 here), so there is no single
    // code to convert it back to.
    if (c.size != 0) {
      EXPECT_EQ(blockSizeCode(c.size), c.code);
    }
  }
  // 132096 is 129 x 1024, an exact multiple that fails only on the upper limit; 0 and -1024 are
  // multiples too and fail on the lower one.
  for (int32_t bad : {0, 512, 1000, 1536, 132096, -1024}) EXPECT_EQ(blockSizeCode(bad), -1) << bad;
}

// Each field: how to set it, and the bytes it must produce at its offset.
struct FieldCase {
  const char* name;
  std::function<void(KeyedHeader&)> set;
  // Checks the value after decoding. The raw bytes are compared as well, because an encoder and a
  // decoder sharing one mistake would still agree with each other.
  std::function<bool(const KeyedHeader&)> decoded;
  int32_t offset;
  std::vector<uint8_t> bytes;
};

// Values such as 0x01020304 have four different bytes, so a wrong byte order cannot pass:
// big-endian gives 1 2 3 4, the change counter 4 3 2 1. keyRoot[15] lies at 40 + 4 x 15 = 100, the
// last root before the descriptors at 104.
TEST(FileHeaderTest, EveryFieldEncodesAtItsOffsetAndDecodesBack) {
  const std::vector<FieldCase> cases = {
      {"maxRecordLength", [](KeyedHeader& f) { f.maxRecordLength = 0x1234; },
       [](const KeyedHeader& f) { return f.maxRecordLength == 0x1234; }, 8, {0x12, 0x34}},
      {"maxRecords", [](KeyedHeader& f) { f.maxRecords = 0x01020304; },
       [](const KeyedHeader& f) { return f.maxRecords == 0x01020304; }, 10, {1, 2, 3, 4}},
      {"recordCount", [](KeyedHeader& f) { f.recordCount = 0xA1B2C3D4; },
       [](const KeyedHeader& f) { return f.recordCount == 0xA1B2C3D4; }, 14, {0xA1, 0xB2, 0xC3, 0xD4}},
      {"keyLength", [](KeyedHeader& f) { f.keyLength = 0x0102; },
       [](const KeyedHeader& f) { return f.keyLength == 0x0102; }, 18, {1, 2}},
      {"freeRecordHint", [](KeyedHeader& f) { f.freeRecordHint = 0x00000A00; },
       [](const KeyedHeader& f) { return f.freeRecordHint == 0xA00; }, 24, {0, 0, 0x0A, 0}},
      {"freeBlockHint", [](KeyedHeader& f) { f.freeBlockHint = 0x11223344; },
       [](const KeyedHeader& f) { return f.freeBlockHint == 0x11223344; }, 28, {0x11, 0x22, 0x33, 0x44}},
      {"endAddress", [](KeyedHeader& f) { f.endAddress = 0x00010200; },
       [](const KeyedHeader& f) { return f.endAddress == 0x10200; }, 32, {0, 1, 2, 0}},
      // The change counter is the one little-endian field.
      {"changeCounter", [](KeyedHeader& f) { f.changeCounter = 0x01020304; },
       [](const KeyedHeader& f) { return f.changeCounter == 0x01020304; }, 36, {4, 3, 2, 1}},
      {"keyRoot[0]", [](KeyedHeader& f) { f.keyRoot[0] = 0x00000600; },
       [](const KeyedHeader& f) { return f.keyRoot[0] == 0x600; }, 40, {0, 0, 6, 0}},
      {"keyRoot[15]", [](KeyedHeader& f) { f.keyRoot[15] = 0x0A0B0C00; },
       [](const KeyedHeader& f) { return f.keyRoot[15] == 0x0A0B0C00; }, 100, {0x0A, 0x0B, 0x0C, 0}},
      {"protectionInput", [](KeyedHeader& f) { std::memcpy(f.protectionInput, "\x9\x8\x7\x6", 4); },
       [](const KeyedHeader& f) { return std::memcmp(f.protectionInput, "\x9\x8\x7\x6", 4) == 0; }, 232,
       {9, 8, 7, 6}},
      {"blockSizeCode", [](KeyedHeader& f) { f.blockSizeCode = 7; },
       [](const KeyedHeader& f) { return f.blockSizeCode == 7; }, 240, {7}},
      {"flagsA", [](KeyedHeader& f) { f.flagsA = 0x5D; }, [](const KeyedHeader& f) { return f.flagsA == 0x5D; },
       241, {0x5D}},
      {"fillPercent", [](KeyedHeader& f) { f.fillPercent = 25; },
       [](const KeyedHeader& f) { return f.fillPercent == 25; }, 242, {25}},
      {"dictionaryRoot", [](KeyedHeader& f) { f.dictionaryRoot = 0x00000A03; },
       [](const KeyedHeader& f) { return dictionaryLinkBlock(f.dictionaryRoot) == 0xA00 &&
                                         dictionaryLinkSlot(f.dictionaryRoot) == 3; },
       243, {0, 0, 0x0A, 3}},
      {"separator", [](KeyedHeader& f) { f.separator = ';'; }, [](const KeyedHeader& f) { return f.separator == ';'; },
       247, {';'}},
      {"lastSegment", [](KeyedHeader& f) { f.lastSegment = 3; },
       [](const KeyedHeader& f) { return f.lastSegment == 3; }, 248, {3}},
      {"duplicateCounter", [](KeyedHeader& f) { f.duplicateCounter = 0x00ABCDEF; },
       [](const KeyedHeader& f) { return f.duplicateCounter == 0xABCDEF; }, 249, {0, 0xAB, 0xCD, 0xEF}},
      {"counterCheck1", [](KeyedHeader& f) { f.counterCheck1 = 0x42; },
       [](const KeyedHeader& f) { return f.counterCheck1 == 0x42; }, 253, {0x42}},
      {"counterCheck2", [](KeyedHeader& f) { f.counterCheck2 = 0x24; },
       [](const KeyedHeader& f) { return f.counterCheck2 == 0x24; }, 254, {0x24}},
      {"flagsB", [](KeyedHeader& f) { f.flagsB = 0x29; }, [](const KeyedHeader& f) { return f.flagsB == 0x29; },
       255, {0x29}},
  };
  // One field is set per round and the others stay 0, so a later field that overlapped it would
  // blank its bytes and fail the comparison.
  for (const FieldCase& c : cases) {
    uint8_t h[kHeaderSize];
    std::memset(h, 0xEE, sizeof h);  // what encode must leave alone stays 0xEE
    KeyedHeader f;
    c.set(f);
    encodeKeyedHeader(f, h);
    EXPECT_EQ(std::memcmp(h, "[Kvnkey]", 8), 0) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(h + c.offset, h + c.offset + c.bytes.size()), c.bytes) << c.name;
    EXPECT_TRUE(c.decoded(decodeKeyedHeader(h))) << c.name;
    // Foreign bytes and the descriptor bytes are never written by encode.
    for (int32_t i : {20, 23, 104, 200, 231, 236, 239}) EXPECT_EQ(h[i], 0xEE) << c.name << " byte " << i;
  }
}

TEST(FileHeaderTest, QrtMagicDecodesLikeKvn) {
  // Both arrays start zeroed because encodeKeyedHeader skips some bytes, and the comparison of
  // bytes 8..255 below takes in those as well.
  uint8_t kvn[kHeaderSize] = {};
  uint8_t qrt[kHeaderSize] = {};
  KeyedHeader f;
  f.maxRecordLength = 300;
  f.keyLength = 12;
  f.endAddress = 1536;
  encodeKeyedHeader(f, kvn);
  f.qrtMagic = true;
  encodeKeyedHeader(f, qrt);
  EXPECT_EQ(std::memcmp(qrt, "[Qrtkey]", 8), 0);
  EXPECT_EQ(std::memcmp(kvn + 8, qrt + 8, kHeaderSize - 8), 0);
  EXPECT_EQ(recognizeFileKind(qrt, kHeaderSize), FileKind::Keyed);
  const KeyedHeader d = decodeKeyedHeader(qrt);
  EXPECT_TRUE(d.qrtMagic);
  EXPECT_EQ(d.maxRecordLength, 300);
  EXPECT_FALSE(decodeKeyedHeader(kvn).qrtMagic);
}

// Record length 0x0190 (400) must appear as 01 90, and 0x00010002 as 00 01 00 02 in bytes 14..17.
// Byte 18 is the first one behind the fields.
TEST(FileHeaderTest, IndexedHeaderFields) {
  uint8_t h[kHeaderSize];
  std::memset(h, 0xEE, sizeof h);
  IndexedHeader f;
  f.recordLength = 0x0190;
  f.maxRecords = 1000;
  f.highestRecord = 0x00010002;
  encodeIndexedHeader(f, h);
  EXPECT_EQ(std::memcmp(h, "[Kvnind]", 8), 0);
  EXPECT_EQ(h[8], 0x01);
  EXPECT_EQ(h[9], 0x90);
  EXPECT_EQ(h[14], 0x00);
  EXPECT_EQ(h[15], 0x01);
  EXPECT_EQ(h[17], 0x02);
  EXPECT_EQ(h[18], 0xEE);  // the rest is not ours
  const IndexedHeader d = decodeIndexedHeader(h);
  EXPECT_EQ(d.recordLength, 0x190);
  EXPECT_EQ(d.maxRecords, 1000u);
  EXPECT_EQ(d.highestRecord, 0x10002u);
}

// A header with the given flags A, change counter bytes and check bytes.
void makeCheckHeader(uint8_t* h, uint8_t flagsA, const uint8_t counter[4], uint8_t check1, uint8_t check2) {
  // The magic stays zero too, since neither counterCheckInForce nor prepareHeaderWrite looks at
  // it.
  std::memset(h, 0, kHeaderSize);
  h[kHdrFlagsA] = flagsA;
  std::memcpy(h + kHdrChangeCounter, counter, 4);
  h[kHdrCounterCheck1] = check1;
  h[kHdrCounterCheck2] = check2;
}

// The check holds only with bit 6 set and both bytes right; one flipped bit in either byte
// switches it off. Two zero check bytes fail as well, because this counter calls for 0x44 and
// 0x4C.
TEST(FileHeaderTest, CounterCheckStaysInForceOnlyWhenItMatches) {
  const uint8_t counter[4] = {0x12, 0x34, 0x56, 0x78};
  const uint8_t c1 = 0x12 ^ 0x56, c2 = 0x34 ^ 0x78;
  const struct {
    const char* name;
    uint8_t flagsA;
    uint8_t check1, check2;
    bool inForce;
  } cases[] = {
      {"bit 6 clear", 0x01, c1, c2, false},
      {"bit 6 set, matching", 0x41, c1, c2, true},
      {"byte 253 changed", 0x41, static_cast<uint8_t>(c1 ^ 1), c2, false},
      {"byte 254 changed", 0x41, c1, static_cast<uint8_t>(c2 ^ 0x80), false},
      {"both zero", 0x40, 0, 0, false},
  };
  for (const auto& c : cases) {
    uint8_t h[kHeaderSize];
    makeCheckHeader(h, c.flagsA, counter, c.check1, c.check2);
    EXPECT_EQ(counterCheckInForce(h), c.inForce) << c.name;
  }
  // A new header (counter 0, checks 0) with bit 6 is consistent.
  uint8_t h[kHeaderSize];
  // With all counter bytes 0 both XORs are 0, which is what the zero check bytes hold.
  const uint8_t zero[4] = {};
  makeCheckHeader(h, 0x40, zero, 0, 0);
  EXPECT_TRUE(counterCheckInForce(h));
}

// The counter values make the carry run out of one byte, out of three and out of all four;
// 0xFFFFFFFF wraps to 0 without an error.
TEST(FileHeaderTest, PrepareHeaderWriteAdvancesTheCounterAndSetsTheCheck) {
  const struct {
    uint32_t before;
    uint32_t after;
  } counters[] = {{0, 1}, {0x000000FF, 0x00000100}, {0x00FFFFFF, 0x01000000}, {0xFFFFFFFF, 0}};
  for (const auto& c : counters) {
    for (bool check : {true, false}) {
      uint8_t h[kHeaderSize];
      // Since 7 is odd, i * 7 + 3 modulo 256 gives each of the 256 bytes a different value, so a
      // shifted or stray write shows up in the comparison below.
      for (int i = 0; i < kHeaderSize; ++i) h[i] = static_cast<uint8_t>(i * 7 + 3);
      h[kHdrFlagsA] = check ? 0x01 : 0x41;  // the call decides, not the old bit
      // Decoding and encoding again replaces just the magic and the counter; the other fields
      // return to their places unchanged.
      KeyedHeader f = decodeKeyedHeader(h);
      f.changeCounter = c.before;
      encodeKeyedHeader(f, h);
      // Copied after the counter is set, so that it holds the exact input of the call under test.
      uint8_t original[kHeaderSize];
      std::memcpy(original, h, sizeof h);

      prepareHeaderWrite(h, 0x0A0B0C0D, check);

      EXPECT_EQ(decodeKeyedHeader(h).changeCounter, c.after) << c.before;
      EXPECT_EQ(decodeKeyedHeader(h).duplicateCounter, 0x0A0B0C0Du);
      EXPECT_EQ((h[kHdrFlagsA] & kFlagACounterCheck) != 0, check);
      EXPECT_EQ(h[kHdrFlagsA] & ~kFlagACounterCheck, original[kHdrFlagsA] & ~kFlagACounterCheck);
      if (check) {
        EXPECT_EQ(h[253], h[36] ^ h[38]);
        EXPECT_EQ(h[254], h[37] ^ h[39]);
        EXPECT_TRUE(counterCheckInForce(h));
      } else {
        EXPECT_EQ(h[253], 0);
        EXPECT_EQ(h[254], 0);
      }
      for (int i = 0; i < kHeaderSize; ++i) {
        // The bytes the call may alter are the counter (36..39), the duplicate counter with both
        // checks (249..254) and flags A (241). Byte 255, flags B, already counts as untouchable.
        const bool changed = (i >= 36 && i < 40) || (i >= 249 && i < 255) || i == kHdrFlagsA;
        if (!changed) {
          EXPECT_EQ(h[i], original[i]) << "byte " << i;
        }
      }
    }
  }
}

// Follows a header from the check to the next write. Counter 5 calls for check bytes 5 and 0, not
// 0x99, so the check is not in force. Passing that result on turns flags 0x41 into 0x01 and zeroes
// the check bytes, while the counter still advances to 6.
TEST(FileHeaderTest, MismatchedCheckIsClearedByTheNextWrite) {
  const uint8_t counter[4] = {5, 0, 0, 0};
  uint8_t h[kHeaderSize];
  makeCheckHeader(h, 0x41, counter, 0x99, 0x99);
  const bool inForce = counterCheckInForce(h);
  EXPECT_FALSE(inForce);
  prepareHeaderWrite(h, 0, inForce);
  EXPECT_EQ(h[kHdrFlagsA], 0x01);
  EXPECT_EQ(h[253], 0);
  EXPECT_EQ(h[254], 0);
  EXPECT_EQ(h[36], 6);
}

TEST(FileHeaderTest, WriteHeaderBytesWritesAtOffsetZero) {
  kvtest::TempDir dir;
  const std::string path = dir.file("HEAD.DAT");
  const kvp::OpenResult created = kvp::createFileExclusive(path, kvp::Share::DenyNone);
  ASSERT_NE(created.fd, 0);
  // The file is made longer than the header, so the test can see that the bytes behind it and the
  // file length survive the write.
  std::vector<uint8_t> filler(1024, 0x55);
  ASSERT_EQ(kvp::writeAt(created.fd, 0, filler.data(), 1024), 1024);
  uint8_t h[kHeaderSize];
  for (int i = 0; i < kHeaderSize; ++i) h[i] = static_cast<uint8_t>(i);
  writeHeaderBytes(created.fd, h);
  // Takes in the 256 header bytes and 44 bytes of the filler behind them.
  uint8_t back[300];
  ASSERT_EQ(kvp::readAt(created.fd, 0, back, sizeof back), 300);
  EXPECT_EQ(std::memcmp(back, h, kHeaderSize), 0);
  EXPECT_EQ(back[256], 0x55);  // nothing written past the header
  EXPECT_EQ(kvp::fileLength(created.fd), 1024);
  kvp::closeFile(created.fd);

  // Stays 0 if nothing is raised, which fails the comparison at the end.
  int32_t raised = 0;
  try {
    writeHeaderBytes(created.fd, h);  // closed descriptor
  } catch (const KvError& e) {
    raised = e.number;
  }
  EXPECT_EQ(raised, kErrWrite);
}

}  // namespace
}  // namespace kv
