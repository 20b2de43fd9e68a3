/*
 * Checks the CRC, the password scramble, the counting rule and the open decision on arrays in
 * memory, without opening a file. Most decision tests start from ProtectedFields, which holds a
 * header with a matching field 3 and field 4. They then vary the password or disturb one part, so
 * that a refusal has a single cause. Its decide() passes the fixture's own constants, so those
 * results do not depend on the constants in force; one test overrides the latter on purpose. The
 * last tests cover the effect of a decision on an OpenFile and the limits on building the fields.
 */
#include "kvfile32/storage/protection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kvfile32/storage/block_cipher.h"

namespace kv {
namespace {

// Gives the text as unsigned bytes without a length; callers pass the count themselves, so the
// terminating zero stays out of the CRC and the scramble.
const uint8_t* bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

TEST(ProtectionCrc, Crc16ArcKnownVectorAndContinuation) {
  EXPECT_EQ(crc16Arc(0, bytes("123456789"), 9), 0xBB3D);
  // Feeding the result for "1234" back in as the start value must equal one pass over the nine
  // characters. This works because no final exclusive or is applied between the parts.
  EXPECT_EQ(crc16Arc(crc16Arc(0, bytes("1234"), 4), bytes("56789"), 5), 0xBB3D);
  EXPECT_EQ(crc16Arc(0x1234, nullptr, 0), 0x1234);
}

TEST(ProtectionCrc, CheckValueCoversCountFieldAndHeaderBytes232To235) {
  uint8_t header[256];
  // Gives neighbouring bytes different values, so that reading from a wrong offset would show.
  // Bytes 232..235 become 91, 98, 105 and 112.
  for (int i = 0; i < 256; ++i) header[i] = static_cast<uint8_t>(i * 7 + 3);
  const uint8_t field3[] = {1, 0x41, 0x42, 0x43};

  // The leading 4 is the count byte, followed by the four bytes of field 3 and the four header
  // bytes, in the order the function takes them.
  std::vector<uint8_t> stream = {4, 1, 0x41, 0x42, 0x43, header[232], header[233], header[234],
                                 header[235]};
  const uint16_t value = protectionCheckValue(0x4B56, field3, 4, header);
  EXPECT_EQ(value, crc16Arc(0x4B56, stream.data(), stream.size()));
  EXPECT_NE(protectionCheckValue(0x4B57, field3, 4, header), value);
  // With a count of 3 both the count byte and the covered part of the field change.
  EXPECT_NE(protectionCheckValue(0x4B56, field3, 3, header), value);

  // 232 and 235 are the two ends of the covered range; 231 and 236 lie just outside it and must
  // have no influence.
  for (int offset : {231, 232, 235, 236}) {
    uint8_t changed[256];
    std::memcpy(changed, header, 256);
    changed[offset] ^= 0x01;
    const bool counts = offset >= 232 && offset <= 235;
    EXPECT_EQ(protectionCheckValue(0x4B56, field3, 4, changed) != value, counts) << offset;
  }
}

TEST(ProtectionCrc, ScrambleIsAnExclusiveOrWithTheScrambleByte) {
  uint8_t out[3];
  // The third character equals the scramble byte, so it becomes zero. The cipher key test below
  // depends on this effect.
  scramblePassword(bytes("ab\xA7"), 3, out, 0xA7);
  EXPECT_EQ(out[0], 'a' ^ 0xA7);
  EXPECT_EQ(out[1], 'b' ^ 0xA7);
  EXPECT_EQ(out[2], 0);
}

TEST(ProtectionCount, OnlyTheFirstTenBytesCountAndNineWhenLonger) {
  const struct {
    int32_t result;
    // The step from 10 to 11 is the one to watch: a field that fills the area counts in full,
    // while one byte more drops the count to 9. Negative results other than -2 count as not found.
    size_t count;
  } cases[] = {{-1, 0}, {-7, 0}, {0, 0}, {1, 1}, {9, 9}, {10, 10}, {11, 9}, {255, 9}, {-2, 9}};
  for (const auto& c : cases) EXPECT_EQ(protectionByteCount(c.result), c.count) << c.result;
}

// A protected file's dictionary fields, built as the file creator builds
// them, over a header whose bytes 232..235 are not zero.
struct ProtectedFields {
  // Members are copied along with the struct, so a test can alter a copy and keep the original
  // intact.
  LibraryConstants constants = defaultLibraryConstants();
  uint8_t header[256] = {};
  uint8_t field3[kProtectionField3Area] = {};
  // Until one of the make functions runs, both fields read as not found.
  int32_t field3Result = -1;
  uint8_t field4[2] = {};
  int32_t field4Result = -1;

  ProtectedFields() {
    header[232] = 0x11;
    header[233] = 0x22;
    header[234] = 0x33;
    header[235] = 0x44;
  }
  void make(uint8_t mode, const std::string& password) {
    size_t length = 0;
    ASSERT_TRUE(makeProtectionFields(mode, bytes(password.c_str()), password.size(), header,
                                     field3, &length, field4, constants));
    // Set after the assertion, which leaves the function on failure, so a failed build does not
    // pass for a readable field.
    field3Result = static_cast<int32_t>(length);
    field4Result = 2;
  }
  // Field 3 with its raw stored bytes (mode, then the stored password as
  // given), as the dictionary would return it into the 10-byte area, and a
  // check value over what the counting rule counts.
  void makeRaw(uint8_t mode, const std::vector<uint8_t>& stored) {
    std::vector<uint8_t> whole = {mode};
    whole.insert(whole.end(), stored.begin(), stored.end());
    // Clears what an earlier call left, since a test may build a second field in the same object.
    std::memset(field3, 0, sizeof field3);
    std::memcpy(field3, whole.data(), std::min(whole.size(), sizeof field3));
    // Imitates a read into the area. A 9-byte password gives 10 bytes in all and the result 10; a
    // 12-byte one gives 13, of which 10 are copied, and the result -2.
    field3Result = whole.size() > sizeof field3 ? -2 : static_cast<int32_t>(whole.size());
    // Uses the counted length and not the stored one, so the check value fits even an overlong
    // field and the tests reach the password comparison.
    const size_t n = protectionByteCount(field3Result);
    putCheck(protectionCheckValue(constants.crcInitialValue, field3, n, header));
  }
  void putCheck(uint16_t value) {
    field4[0] = static_cast<uint8_t>(value >> 8);
    field4[1] = static_cast<uint8_t>(value);
    field4Result = 2;
  }
  ProtectionDecision decide(const char* password) const {
    // The length ends at the first zero byte of the text; a null password is passed on as null
    // with length 0.
    const int32_t length = password ? static_cast<int32_t>(std::strlen(password)) : 0;
    return decideProtection(field3, field3Result, field4, field4Result, header,
                            password ? bytes(password) : nullptr, length, constants);
  }
};

std::vector<uint8_t> scrambled(const std::string& text, uint8_t scrambleByte) {
  std::vector<uint8_t> out(text.size());
  scramblePassword(bytes(text.c_str()), text.size(), out.data(), scrambleByte);
  return out;
}

TEST(ProtectionDecisionTable, ModesAgainstRightWrongAndMissingPasswords) {
  using O = ProtectionOutcome;
  // The stored password is "secret" in each row. "wrong!" has the same six characters in length
  // and so reaches the byte comparison, while "secre" and "secret1" already fail on length.
  // "SECRET" shows that case counts. Modes 4 and 255 stand for values without a restriction.
  const struct {
    uint8_t mode;
    const char* password;  // what the caller gives; nullptr = none
    O outcome;
    bool cipher;
  } cases[] = {
      {0, "secret", O::kOpen, false},         {0, "wrong!", O::kIncorrect, false},
      {0, nullptr, O::kIncorrect, false},     {0, "secre", O::kIncorrect, false},
      {0, "secret1", O::kIncorrect, false},   {0, "SECRET", O::kIncorrect, false},
      {1, "secret", O::kOpen, false},         {1, "wrong!", O::kReadOnly, false},
      {1, nullptr, O::kReadOnly, false},      {2, "secret", O::kOpen, true},
      {2, "wrong!", O::kIncorrect, false},    {2, nullptr, O::kIncorrect, false},
      {3, "secret", O::kOpen, true},          {3, "wrong!", O::kReadOnly, true},
      {3, nullptr, O::kReadOnly, true},       {4, "secret", O::kOpen, false},
      {4, nullptr, O::kOpen, false},          {255, "wrong!", O::kOpen, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " / " + (c.password ? c.password : "(none)"));
    ProtectedFields f;
    f.make(c.mode, "secret");
    const ProtectionDecision d = f.decide(c.password);
    EXPECT_TRUE(d.protectedFile);
    EXPECT_EQ(d.mode, c.mode);
    EXPECT_EQ(d.outcome, c.outcome);
    // For a refused open the cipher column is not compared, so its value in those rows has no
    // effect.
    if (d.outcome == O::kIncorrect) continue;
    EXPECT_EQ(d.cipher, c.cipher);
    if (c.cipher) {
      // The cipher key is the stored, scrambled password.
      const std::vector<uint8_t> key = scrambled("secret", f.constants.scrambleByte);
      // The length must agree before the bytes are compared, or the comparison could run past the
      // expected key.
      ASSERT_EQ(d.cipherKeyLength, key.size());
      EXPECT_EQ(0, std::memcmp(d.cipherKey, key.data(), key.size()));
    }
  }
}

TEST(ProtectionDecisionTable, CheckValueMismatchRefusesEvenTheRightPassword) {
  // Mode 9 sets no restriction on the password, yet its field 3 is still covered by the check
  // value and must be refused when that differs.
  for (uint8_t mode : {0, 1, 2, 3, 9}) {
    SCOPED_TRACE(static_cast<int>(mode));
    ProtectedFields f;
    f.make(mode, "secret");
    // Shows that the untouched fields are accepted, so the refusals below come from the edits.
    ASSERT_NE(f.decide("secret").outcome, ProtectionOutcome::kIncorrect);

    ProtectedFields edited = f;  // the header's check input was changed
    // Byte 234 goes from 0x33 to 0xB3; it is one of the four header bytes in the check value,
    // while fields 3 and 4 stay as built.
    edited.header[234] ^= 0x80;
    EXPECT_EQ(edited.decide("secret").outcome, ProtectionOutcome::kIncorrect);

    ProtectedFields wrongCheck = f;
    wrongCheck.field4[1] ^= 0x01;
    EXPECT_EQ(wrongCheck.decide("secret").outcome, ProtectionOutcome::kIncorrect);

    // A field 4 that is missing or too short to hold the value.
    for (int32_t result : {-1, 0, 1}) {
      ProtectedFields missing = f;
      // The bytes in field4 are still the right ones; the result alone says they may not be used.
      missing.field4Result = result;
      EXPECT_EQ(missing.decide("secret").outcome, ProtectionOutcome::kIncorrect) << result;
    }
    // Read into a 2-byte area, a longer field 4 still gives its first bytes.
    ProtectedFields longer = f;
    longer.field4Result = -2;
    EXPECT_NE(longer.decide("secret").outcome, ProtectionOutcome::kIncorrect);
  }
}

TEST(ProtectionDecisionTable, MissingOrEmptyField3LeavesTheFileUnprotected) {
  for (int32_t result : {-1, 0}) {
    ProtectedFields f;
    f.field3Result = result;
    // A missing field 4 must not matter here, because the decision returns before it looks at the
    // check value.
    f.field4Result = -1;
    const ProtectionDecision d = f.decide("anything");
    EXPECT_FALSE(d.protectedFile);
    EXPECT_EQ(d.outcome, ProtectionOutcome::kOpen);
    EXPECT_FALSE(d.cipher);
  }
  ProtectedFields f;
  f.make(0, "secret");
  // A null field 3 counts as absent even with a result of 7, so the valid field 4 and the missing
  // password play no part.
  const ProtectionDecision d = decideProtection(nullptr, 7, f.field4, 2, f.header, nullptr, 0);
  EXPECT_EQ(d.outcome, ProtectionOutcome::kOpen);
}

TEST(ProtectionDecisionTable, TenAndLongerFieldsFollowTheCountingRule) {
  const uint8_t s = defaultLibraryConstants().scrambleByte;

  // Ten bytes: mode and a 9-byte password, all counted. A 9-character
  // caller password is not a password (at most 8), so it never matches.
  {
    ProtectedFields f;
    // The stored length is 9. "ninechars" has that length but exceeds the limit of 8, and
    // "ninechar" is within the limit but one short.
    f.makeRaw(0, scrambled("ninechars", s));
    ASSERT_EQ(f.field3Result, 10);
    EXPECT_EQ(f.decide("ninechars").outcome, ProtectionOutcome::kIncorrect);
    EXPECT_EQ(f.decide("ninechar").outcome, ProtectionOutcome::kIncorrect);
    f.makeRaw(1, scrambled("ninechars", s));
    // The failed match has the usual effect of the mode, so in mode 1 the file still opens, marked
    // read-only.
    EXPECT_EQ(f.decide("ninechars").outcome, ProtectionOutcome::kReadOnly);
  }
  // Longer: only 9 bytes count, so the check covers mode and the first 8
  // stored characters, and those 8 are the password.
  {
    ProtectedFields f;
    f.makeRaw(0, scrambled("twelve chars", s));
    ASSERT_EQ(f.field3Result, -2);
    // The count of 9 leaves 8 characters after the mode byte, which are "twelve c" including the
    // space. The full text has 12 and "twelve" has 6, so both fail on length.
    EXPECT_EQ(f.decide("twelve c").outcome, ProtectionOutcome::kOpen);
    EXPECT_EQ(f.decide("twelve chars").outcome, ProtectionOutcome::kIncorrect);
    EXPECT_EQ(f.decide("twelve").outcome, ProtectionOutcome::kIncorrect);

    // A check value over all ten bytes read does not fit the rule.
    f.putCheck(protectionCheckValue(f.constants.crcInitialValue, f.field3, 10, f.header));
    EXPECT_EQ(f.decide("twelve c").outcome, ProtectionOutcome::kIncorrect);
  }
}

TEST(ProtectionDecisionTable, CipherKeyEndsAtTheFirstZeroByte) {
  ProtectedFields f;
  // A character equal to the scramble byte is stored as zero.
  const std::string password = std::string("ab") + static_cast<char>(f.constants.scrambleByte) + "cd";
  // The five stored bytes have a zero in third place. The password comparison covers all five and
  // matches, while the key stops after the first two.
  f.make(3, password);
  const ProtectionDecision d = f.decide(password.c_str());
  EXPECT_EQ(d.outcome, ProtectionOutcome::kOpen);
  ASSERT_TRUE(d.cipher);
  ASSERT_EQ(d.cipherKeyLength, 2u);
  EXPECT_EQ(d.cipherKey[0], 'a' ^ f.constants.scrambleByte);
  EXPECT_EQ(d.cipherKey[1], 'b' ^ f.constants.scrambleByte);
}

TEST(ProtectionDecisionTable, ConstantsInForceDecide) {
  ProtectedFields f;
  f.make(0, "secret");
  LibraryConstants other = f.constants;
  // Fields 3 and 4 were built with the fixture's initial value, so under this one the computed
  // check value differs from field 4.
  other.crcInitialValue ^= 0x0101;
  {
    // The inner block ends this override before the next one begins.
    LibraryConstantsOverride forced(f.constants);
    EXPECT_EQ(decideProtection(f.field3, f.field3Result, f.field4, f.field4Result, f.header,
                               bytes("secret"), 6)
                  .outcome,
              ProtectionOutcome::kOpen);
  }
  LibraryConstantsOverride forced(other);
  EXPECT_EQ(decideProtection(f.field3, f.field3Result, f.field4, f.field4Result, f.header,
                             bytes("secret"), 6)
                .outcome,
            ProtectionOutcome::kIncorrect);
  // Keeps the initial value the fields were built with and changes the scramble byte alone. The
  // check value therefore still fits, and the refusal comes from the password comparison.
  // Constants passed as an argument take precedence over the override still in force.
  LibraryConstants otherScramble = f.constants;
  otherScramble.scrambleByte ^= 0x20;
  EXPECT_EQ(decideProtection(f.field3, f.field3Result, f.field4, f.field4Result, f.header,
                             bytes("secret"), 6, otherScramble)
                .outcome,
            ProtectionOutcome::kIncorrect);
}

TEST(ProtectionApply, ReadOnlyFlagAndCipherFollowTheDecision) {
  ProtectedFields f;
  f.make(3, "secret");

  OpenFile file{};
  // This file starts at -1 and the expected one at 0, so equal values afterwards show that the key
  // schedule sets the member itself.
  file.cipherStart = -1;
  file.flags = kFileExclusive;
  // Mode 3 without a password gives both effects at once, the read-only mark and the cipher. The
  // exclusive flag set before must survive.
  const ProtectionDecision readOnly = f.decide(nullptr);
  applyProtection(file, readOnly, f.constants);
  EXPECT_EQ(file.flags, kFileExclusive | kFileReadOnly);

  OpenFile expected{};
  // Running the key schedule directly with the decision's key gives the state that applyProtection
  // must reach.
  keySchedule(expected, readOnly.cipherKey, readOnly.cipherKeyLength, f.constants);
  EXPECT_EQ(file.cipherStart, expected.cipherStart);
  EXPECT_EQ(file.cipherKeyByte, expected.cipherKeyByte);
  EXPECT_EQ(0, std::memcmp(file.cipherState, expected.cipherState, 8));
  ASSERT_NE(file.cipherTable, nullptr);
  EXPECT_EQ(0, std::memcmp(file.cipherTable, expected.cipherTable, 256));
  // Each file got a cipher table of its own from the key schedule, so each is released.
  freeCipher(file);
  freeCipher(expected);

  // Refusals and plain opens leave the file as it was.
  for (const char* password : {"wrong!", "secret"}) {
    ProtectedFields g;
    // Pairs "wrong!" with mode 0, which is a refusal, and "secret" with mode 1, which is a plain
    // open without a cipher. Neither may touch the flags or start the key schedule.
    g.make(password[0] == 'w' ? 0 : 1, "secret");
    OpenFile other{};
    other.cipherStart = -1;
    applyProtection(other, g.decide(password), g.constants);
    EXPECT_EQ(other.flags, 0);
    EXPECT_EQ(other.cipherStart, -1);
    EXPECT_EQ(other.cipherTable, nullptr);
  }
}

TEST(ProtectionFields, MakeRefusesPasswordsThatCouldNeverBeUsed) {
  uint8_t header[256] = {};
  uint8_t field3[1 + kMaxPasswordLength];
  uint8_t field4[2];
  size_t length = 0;
  const LibraryConstants c = defaultLibraryConstants();
  EXPECT_FALSE(makeProtectionFields(0, bytes("ninechars"), 9, header, field3, &length, field4, c));
  EXPECT_FALSE(makeProtectionFields(0, nullptr, 0, header, field3, &length, field4, c));
  EXPECT_FALSE(makeProtectionFields(2, nullptr, 0, header, field3, &length, field4, c));
  // Mode 1 permits an empty password, but a null pointer with a length of 3 is refused before it
  // is read.
  EXPECT_FALSE(makeProtectionFields(1, nullptr, 3, header, field3, &length, field4, c));

  // Mode 1 without a password: everyone reads, nobody writes.
  ASSERT_TRUE(makeProtectionFields(1, nullptr, 0, header, field3, &length, field4, c));
  // The field is the mode byte alone. The stored password then has length 0, which no caller's
  // password can equal.
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(decideProtection(field3, 1, field4, 2, header, nullptr, 0, c).outcome,
            ProtectionOutcome::kReadOnly);

  // Eight characters are the longest password accepted and fill the 9-byte field3 to its end.
  ASSERT_TRUE(makeProtectionFields(0, bytes("eightchr"), 8, header, field3, &length, field4, c));
  EXPECT_EQ(length, 9u);
  EXPECT_EQ(decideProtection(field3, 9, field4, 2, header, bytes("eightchr"), 8, c).outcome,
            ProtectionOutcome::kOpen);
}

}  // namespace
}  // namespace kv
