/*
 * Checks that scheduling a key yields a usable cipher and that deciphering restores what
 * enciphering changed, for raw buffers and for whole blocks. A small owner struct holds an
 * OpenFile for each test and releases its tables at the end. A key must be scheduled before bytes
 * are transformed, since both directions read the tables, start index and key byte stored in the
 * file. One test pins exact bytes; the others compare results with each other, so they hold for
 * whichever constants are in force.
 */
#include "kvfile32/storage/block_cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace kv {
namespace {

// An OpenFile that owns only cipher tables; they are released at the end.
struct CipherFile {
  OpenFile file{};
  // ensureTable allocates only when a table pointer is null, so the value-initialised file must
  // start without tables. The start index of -1 marks the file as plain until a key is scheduled.
  CipherFile() { file.cipherStart = -1; }
  ~CipherFile() { freeCipher(file); }
  void schedule(const std::string& key) {
    keySchedule(file, reinterpret_cast<const uint8_t*>(key.data()), key.size());
  }
  void schedule(const std::string& key, const LibraryConstants& c) {
    keySchedule(file, reinterpret_cast<const uint8_t*>(key.data()), key.size(), c);
  }
};

// The standard fixes the output of mt19937, so a given seed yields the same bytes on every
// platform and a failure can be repeated.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

// All the keys are shorter than the 32 key rounds, so each one wraps round. Some hold bytes above
// 0x7F, and one starts with a zero byte, which needs the explicit length of 2 to survive.
const std::vector<std::string>& sampleKeys() {
  static const std::vector<std::string> keys = {
      "a", "ab", "abc", "SECRET", "Pass7", "12345678", "ZZZZZZZZ", "x\x01\xff", "\x80\x81\x82\x83\x84",
      "longer key text", std::string("\0k", 2), "nine char"};
  return keys;
}

TEST(BlockCipher, EmptyKeyLeavesTheFilePlain) {
  CipherFile f;
  f.schedule("");
  EXPECT_EQ(f.file.cipherStart, -1);
  EXPECT_EQ(f.file.cipherTable, nullptr);

  // A key followed by an empty one gives the tables back.
  f.schedule("Pass7");
  ASSERT_NE(f.file.cipherTable, nullptr);
  // The empty string above reaches the release path through its length of 0; this call also passes
  // a null key.
  keySchedule(f.file, nullptr, 0);
  EXPECT_EQ(f.file.cipherStart, -1);
  EXPECT_EQ(f.file.cipherTable, nullptr);
  EXPECT_EQ(f.file.cipherInverse, nullptr);
  EXPECT_FALSE(blockIsEnciphered(f.file, 254));

  // Without tables the transformations must not touch the bytes.
  std::vector<uint8_t> data = randomBytes(64, 1);
  std::vector<uint8_t> copy = data;
  encipher(f.file, data.data(), data.size());
  decipher(f.file, data.data(), data.size());
  EXPECT_EQ(data, copy);
}

// The table starts as the identity and is changed only by swaps, so each value must occur exactly
// once. Without that, two plain bytes would share one substitute and the inverse could not tell
// them apart.
TEST(BlockCipher, TablesArePermutationsWithTheirInverses) {
  for (const std::string& key : sampleKeys()) {
    SCOPED_TRACE(key);
    CipherFile f;
    f.schedule(key);
    ASSERT_GE(f.file.cipherStart, 0);
    ASSERT_LE(f.file.cipherStart, 7);
    std::vector<int> seen(256, 0);
    bool identity = true;
    for (int l = 0; l < 256; ++l) {
      ++seen[f.file.cipherTable[l]];
      EXPECT_EQ(f.file.cipherInverse[f.file.cipherTable[l]], l);
      if (f.file.cipherTable[l] != l) identity = false;
    }
    for (int v = 0; v < 256; ++v) EXPECT_EQ(seen[v], 1) << "value " << v;
    EXPECT_FALSE(identity);
  }
}

// Pins the transformation with constants of its own: a file enciphered by
// one build must be deciphered by the next. Multipliers with high bits set
// make sure no product is truncated.
TEST(BlockCipher, KnownVector) {
  LibraryConstants c{};
  const uint8_t state[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(c.cipherInitialState, state, 8);
  c.cipherMultiplier1 = 0xFFFFFF9Du;
  c.cipherMultiplier2 = 0xFEDCBA99u;

  CipherFile f;
  f.schedule("Pass7", c);
  EXPECT_EQ(f.file.cipherStart, 1);
  // 32 rounds over 5 characters make six full passes, which cancel under XOR, plus 'P' and 'a':
  // 0x50 ^ 0x61 = 0x31. The start index comes from state bytes 1 to 3: (0x31 + 0x32 + 0x3E) % 8 =
  // 161 % 8 = 1.
  EXPECT_EQ(f.file.cipherKeyByte, 0x31);
  const uint8_t expectedState[8] = {0x08, 0x31, 0x32, 0x3E, 0x72, 0x11, 0xF2, 0x19};
  EXPECT_EQ(0, std::memcmp(f.file.cipherState, expectedState, 8));
  const uint8_t expectedTable[16] = {0x32, 0x7B, 0x21, 0x5E, 0x56, 0x18, 0x68, 0x94,
                                     0x7A, 0x8C, 0x9F, 0x46, 0x43, 0xDE, 0x7D, 0xBA};
  EXPECT_EQ(0, std::memcmp(f.file.cipherTable, expectedTable, 16));

  // The array has room for the terminating zero of the literal, but only the 16 characters are
  // transformed.
  uint8_t data[17] = "Keyed block 0123";
  encipher(f.file, data, 16);
  // For the first byte, state[1] and the key byte are both 0x31 and cancel, so 0x15 is the table
  // entry for 'K' itself. The next index is (state[5] + 0x15) & 7 = (0x11 + 0x15) & 7 = 6.
  const uint8_t expected[16] = {0x15, 0x3B, 0xB6, 0x4E, 0xE9, 0x34, 0xEC, 0x03,
                                0x1A, 0x98, 0x72, 0x8C, 0x25, 0x5D, 0x8B, 0xB1};
  EXPECT_EQ(0, std::memcmp(data, expected, 16));
  decipher(f.file, data, 16);
  EXPECT_EQ(0, std::memcmp(data, "Keyed block 0123", 16));
}

TEST(BlockCipher, DecipherUndoesEncipherForManyKeysAndLengths) {
  // The lengths lie around the 8-byte state and the 256-entry table; 1019, 4091 and 8187 are 1024,
  // 4096 and 8192 less the 5 plain bytes.
  const size_t lengths[] = {0, 1, 2, 7, 8, 9, 255, 256, 1019, 4091, 8187};
  unsigned seed = 10;
  for (const std::string& key : sampleKeys()) {
    CipherFile f;
    f.schedule(key);
    for (size_t n : lengths) {
      SCOPED_TRACE(key + " / " + std::to_string(n));
      const std::vector<uint8_t> plain = randomBytes(n, ++seed);
      std::vector<uint8_t> data = plain;
      encipher(f.file, data.data(), n);
      // A very short buffer can encipher to itself by chance, and an empty one must, so a change
      // is demanded only from 16 bytes up.
      if (n >= 16) {
        EXPECT_NE(data, plain);
      }
      decipher(f.file, data.data(), n);
      EXPECT_EQ(data, plain);
    }
  }
}

TEST(BlockCipher, KeyAndConstantsBothChangeTheCipherText) {
  const std::vector<uint8_t> plain = randomBytes(256, 3);
  auto cipherText = [&](const std::string& key, const LibraryConstants& c) {
    CipherFile f;
    f.schedule(key, c);
    std::vector<uint8_t> data = plain;
    encipher(f.file, data.data(), data.size());
    return data;
  };
  const LibraryConstants base = defaultLibraryConstants();
  LibraryConstants otherState = base;
  // State byte 0 enters neither the start index nor the table, so this variant can show only
  // through the running state.
  otherState.cipherInitialState[0] ^= 0x40;
  LibraryConstants otherM1 = base;
  otherM1.cipherMultiplier1 += 2;
  LibraryConstants otherM2 = base;
  otherM2.cipherMultiplier2 += 2;

  const std::vector<uint8_t> reference = cipherText("Pass7", base);
  // The last character occurs six times in 32 rounds and cancels, so both keys give key byte 0x31
  // and the same table. Only the state, and the start index taken from it, can tell them apart.
  EXPECT_NE(cipherText("Pass8", base), reference);
  EXPECT_NE(cipherText("Pass7", otherState), reference);
  EXPECT_NE(cipherText("Pass7", otherM1), reference);
  EXPECT_NE(cipherText("Pass7", otherM2), reference);

  // The one-argument schedule takes the constants in force.
  LibraryConstantsOverride forced(otherState);
  CipherFile f;
  f.schedule("Pass7");
  std::vector<uint8_t> data = plain;
  encipher(f.file, data.data(), data.size());
  // cipherText passes its constants explicitly, so the expected bytes do not depend on the
  // override.
  EXPECT_EQ(data, cipherText("Pass7", otherState));
}

// Every block starts from the stored state: the result for one block does
// not depend on which blocks were transformed before it.
TEST(BlockCipher, BlocksAreIndependentOfOrder) {
  CipherFile f;
  f.schedule("orderkey");
  const std::vector<uint8_t> first = randomBytes(1019, 21);
  const std::vector<uint8_t> second = randomBytes(1019, 22);

  std::vector<uint8_t> a = first, b = second;
  encipher(f.file, a.data(), a.size());
  encipher(f.file, b.data(), b.size());

  // encipher changes a local copy of cipherState, never the file's, which is why the reversed
  // order must give the same bytes.
  std::vector<uint8_t> b2 = second, a2 = first;
  encipher(f.file, b2.data(), b2.size());
  encipher(f.file, a2.data(), a2.size());
  EXPECT_EQ(a, a2);
  EXPECT_EQ(b, b2);

  decipher(f.file, b.data(), b.size());
  decipher(f.file, a.data(), a.size());
  EXPECT_EQ(a, first);
  EXPECT_EQ(b, second);
}

TEST(BlockCipher, OnlyKeyAndDataBlocksOfAFileWithStartAboveZeroAreEnciphered) {
  // One key in eight gives start index 0; find one of each kind.
  CipherFile zero, positive;
  bool foundZero = false, foundPositive = false;
  // Which keys give 0 depends on the constants in force, so they are searched for instead of being
  // written down.
  for (int k = 0; k < 200 && !(foundZero && foundPositive); ++k) {
    CipherFile probe;
    const std::string key = "key" + std::to_string(k);
    probe.schedule(key);
    if (probe.file.cipherStart == 0 && !foundZero) {
      zero.schedule(key);
      foundZero = true;
    } else if (probe.file.cipherStart > 0 && !foundPositive) {
      positive.schedule(key);
      foundPositive = true;
    }
  }
  ASSERT_TRUE(foundZero);
  ASSERT_TRUE(foundPositive);

  struct Case {
    uint8_t type;
    bool enciphered;
  };
  const Case cases[] = {{254, true}, {128, true}, {0, false}, {251, false}, {252, false}, {1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    std::vector<uint8_t> block = randomBytes(1024, c.type);
    block[0] = c.type;
    const std::vector<uint8_t> plain = block;

    // A start index of 0 still comes with filled tables, and encipher itself would run; the
    // refusal comes from blockIsEnciphered.
    EXPECT_FALSE(blockIsEnciphered(zero.file, c.type));
    EXPECT_FALSE(encipherBlock(zero.file, block.data(), block.size()));
    EXPECT_EQ(block, plain);

    EXPECT_EQ(blockIsEnciphered(positive.file, c.type), c.enciphered);
    EXPECT_EQ(encipherBlock(positive.file, block.data(), block.size()), c.enciphered);
    // Type and own address stay plain in every case.
    EXPECT_EQ(0, std::memcmp(block.data(), plain.data(), kCipherFirstByte));
    EXPECT_EQ(block != plain, c.enciphered);
    // The type byte was left plain, so decipherBlock can reach the same decision from the
    // enciphered block.
    EXPECT_EQ(decipherBlock(positive.file, block.data(), block.size()), c.enciphered);
    EXPECT_EQ(block, plain);
  }

  // Blocks too small to hold content are left alone.
  uint8_t tiny[5] = {254, 1, 2, 3, 4};
  // A size of 5 leaves no byte after the plain ones; 6 is the smallest size that is transformed.
  EXPECT_FALSE(encipherBlock(positive.file, tiny, sizeof tiny));
  EXPECT_FALSE(encipherBlock(positive.file, nullptr, 1024));
}

TEST(BlockCipher, RescheduleReusesTheTablesAndFreeIsRepeatable) {
  CipherFile f;
  f.schedule("first");
  uint8_t* table = f.file.cipherTable;
  f.schedule("second");
  EXPECT_EQ(f.file.cipherTable, table);

  CipherFile fresh;
  fresh.schedule("second");
  // The reused table is reset to the identity before the swaps, so nothing of the first key may
  // remain.
  EXPECT_EQ(0, std::memcmp(f.file.cipherTable, fresh.file.cipherTable, 256));
  EXPECT_EQ(0, std::memcmp(f.file.cipherState, fresh.file.cipherState, 8));
  EXPECT_EQ(f.file.cipherStart, fresh.file.cipherStart);
  EXPECT_EQ(f.file.cipherKeyByte, fresh.file.cipherKeyByte);

  freeCipher(f.file);
  // The first call nulled both pointers, and delete[] on null does nothing.
  freeCipher(f.file);
  EXPECT_EQ(f.file.cipherTable, nullptr);
  EXPECT_EQ(f.file.cipherStart, -1);
}

}  // namespace
}  // namespace kv
