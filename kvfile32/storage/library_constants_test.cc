/*
 * Exercises the constants in three stages, each needing less isolation than the one after it. The
 * parsers are called directly with texts and a prefilled output, so that a refused text can be
 * seen to write nothing. The loader gets its settings from an in-memory map and its reports go
 * into a list, which keeps the host's real settings out of the result. The last test alone touches
 * the process-wide record, and compares addresses to tell that record from an equal copy.
 */
#include "kvfile32/storage/library_constants.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace kv {
namespace {

TEST(LibraryConstantsParse, Numbers) {
  const struct {
    const char* text;
    uint32_t maximum;
    bool ok;
    // Compared only in rows where ok is true; the zeros of the refused rows are fillers.
    uint32_t value;
  } cases[] = {
      {"0", 255, true, 0},
      {"255", 255, true, 255},
      {"0xff", 255, true, 255},
      {"0XFF", 255, true, 255},
      {"  17\t\r\n", 255, true, 17},
      {"010", 255, true, 10},  // decimal, not octal
      {"4294967295", 0xFFFFFFFFu, true, 0xFFFFFFFFu},
      {"0xFFFFFFFF", 0xFFFFFFFFu, true, 0xFFFFFFFFu},
      {"256", 255, false, 0},
      {"0x100", 255, false, 0},
      {"65536", 0xFFFF, false, 0},
      {"4294967296", 0xFFFFFFFFu, false, 0},
      {"0x100000000", 0xFFFFFFFFu, false, 0},
      {"99999999999999999999999", 0xFFFFFFFFu, false, 0},
      {"", 255, false, 0},
      {"   ", 255, false, 0},
      {"0x", 255, false, 0},
      {"-1", 255, false, 0},
      {"+1", 255, false, 0},
      {"12a", 255, false, 0},
      {"ff", 255, false, 0},
      {"1 2", 255, false, 0},
      {"0x1g", 255, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // 777 is no row's expected value, so a write shows up: "256" with maximum 255 must return
    // false and leave 777 here.
    uint32_t out = 777;
    EXPECT_EQ(parseSettingNumber(c.text, c.maximum, out), c.ok);
    EXPECT_EQ(out, c.ok ? c.value : 777u);
  }
}

TEST(LibraryConstantsParse, CipherState) {
  const uint8_t expected[8] = {0x00, 0x11, 0x22, 0x33, 0xAA, 0xBB, 0xCC, 0xFF};
  for (const char* good : {"00112233aabbccff", "00112233AABBCCFF", " 00112233aAbBcCfF\n"}) {
    uint8_t out[8] = {};
    EXPECT_TRUE(parseCipherState(good, out)) << good;
    EXPECT_EQ(0, std::memcmp(out, expected, 8)) << good;
  }
  // Some of these have the right length and fail on a character alone: "0x112233aabbccff" is 16
  // characters, but its x is no hex digit. "00112233aabbccfg" goes wrong only at the last digit,
  // so a parser storing bytes as it goes would already have changed seven of the nines below.
  for (const char* bad : {"", "00112233aabbccf", "00112233aabbccff0", "0x112233aabbccff",
                          "00112233aabbccfg", "0011 2233aabbccff", "0x00112233aabbccff"}) {
    uint8_t out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_FALSE(parseCipherState(bad, out)) << bad;
    for (uint8_t b : out) EXPECT_EQ(b, 9) << bad;
  }
}

// Stands in for the settings source and the report output. Reports add up over calls of load(), so
// a test that counts them needs a fresh object.
struct FakeSettings {
  std::map<std::string, std::string> values;
  std::vector<std::string> reports;
  LibraryConstants load() {
    return loadLibraryConstants(
        [this](const std::string& name, std::string& value) {
          auto it = values.find(name);
          if (it == values.end()) return false;
          value = it->second;
          return true;
        },
        [this](const char* text) { reports.push_back(text); });
  }
};

// Compares field by field, since a memcmp of the whole record could also compare padding bytes,
// whose values are not defined.
bool sameConstants(const LibraryConstants& a, const LibraryConstants& b) {
  return std::memcmp(a.cipherInitialState, b.cipherInitialState, 8) == 0 &&
         a.cipherMultiplier1 == b.cipherMultiplier1 && a.cipherMultiplier2 == b.cipherMultiplier2 &&
         a.scrambleByte == b.scrambleByte && a.crcInitialValue == b.crcInitialValue;
}

TEST(LibraryConstantsLoad, NoSettingsGiveTheDefaults) {
  FakeSettings s;
  EXPECT_TRUE(sameConstants(s.load(), defaultLibraryConstants()));
  EXPECT_TRUE(s.reports.empty());
}

TEST(LibraryConstantsLoad, GoodSettingsReplaceEachDefault) {
  FakeSettings s;
  // Mixes hex and decimal, and takes the CRC value at the top of its 16-bit range.
  s.values = {{"CipherInitialState", "0102030405060708"},
              {"CipherMultiplier1", "0x10001"},
              {"CipherMultiplier2", "1103515245"},
              {"ScrambleByte", "0x5c"},
              {"CrcInitialValue", "65535"}};
  const LibraryConstants c = s.load();
  const uint8_t state[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0, std::memcmp(c.cipherInitialState, state, 8));
  EXPECT_EQ(c.cipherMultiplier1, 0x10001u);
  EXPECT_EQ(c.cipherMultiplier2, 1103515245u);
  EXPECT_EQ(c.scrambleByte, 0x5C);
  EXPECT_EQ(c.crcInitialValue, 0xFFFF);
  EXPECT_TRUE(s.reports.empty());
}

TEST(LibraryConstantsLoad, MalformedSettingsKeepTheDefaultAndAreReportedOnce) {
  FakeSettings s;
  // Each bad text fails differently: too few digits, no number, one above the range, and a prefix
  // without digits.
  s.values = {{"CipherInitialState", "01020304"},
              {"CipherMultiplier1", "many"},
              {"CipherMultiplier2", "7"},  // good: applied next to the bad ones
              {"ScrambleByte", "256"},
              {"CrcInitialValue", "0x"}};
  const LibraryConstants c = s.load();
  LibraryConstants expected = defaultLibraryConstants();
  expected.cipherMultiplier2 = 7;
  EXPECT_TRUE(sameConstants(c, expected));

  ASSERT_EQ(s.reports.size(), 4u);
  const char* names[] = {"CipherInitialState", "CipherMultiplier1", "ScrambleByte", "CrcInitialValue"};
  for (const char* name : names) {
    int mentions = 0;
    // Adds 1 for each report containing the name. A setting reported twice would give 2, and a
    // forgotten one 0.
    for (const std::string& r : s.reports) mentions += r.find(name) != std::string::npos;
    EXPECT_EQ(mentions, 1) << name;
  }
}

TEST(LibraryConstantsOverrideTest, OverridesNestAndRestore) {
  const LibraryConstants& loaded = libraryConstants();
  EXPECT_EQ(&libraryConstants(), &loaded);  // read once, the same record after

  LibraryConstants first = defaultLibraryConstants();
  first.scrambleByte = 0x01;
  LibraryConstants second = first;
  second.scrambleByte = 0x02;
  {
    LibraryConstantsOverride outer(first);
    EXPECT_EQ(libraryConstants().scrambleByte, 0x01);
    {
      LibraryConstantsOverride inner(second);
      EXPECT_EQ(libraryConstants().scrambleByte, 0x02);
    }
    // The inner scope has ended, so its destructor must bring back the outer override and not the
    // loaded record.
    EXPECT_EQ(libraryConstants().scrambleByte, 0x01);
  }
  EXPECT_EQ(&libraryConstants(), &loaded);
}

}  // namespace
}  // namespace kv
