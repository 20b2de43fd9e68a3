/*
 * Checks the three key character maps against a hand-written list of byte pairs and against
 * properties of whole tables. The list pins single bytes, above all the ends of each mapped range,
 * while the count test walks all 256 bytes and would notice a byte that moves without being
 * listed. The last test ties the two case maps to each other. The tables are constant, so the
 * tests share no changing state and can run in any order.
 */
#include "kvfile32/keys/char_tables.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace kv {
namespace {

// One expected mapping: `table` must turn byte `from` into byte `to`. Equal values state that the
// byte stays as it is.
struct MapCase {
  const char* name;
  // Pointing at the table lets one list cover all three maps without copying 256 bytes into each
  // row.
  const std::array<uint8_t, 256>* table;
  uint8_t from;
  uint8_t to;
};

// The listed mappings, the ends of every range, and the bytes the listing
// names as staying.
const MapCase kCases[] = {
    {"upper a", &kUpperCaseTable, 0x61, 0x41},
    {"upper z", &kUpperCaseTable, 0x7A, 0x5A},
    {"upper s caron", &kUpperCaseTable, 0x9A, 0x8A},
    {"upper oe", &kUpperCaseTable, 0x9C, 0x8C},
    {"upper y diaeresis", &kUpperCaseTable, 0xFF, 0x9F},
    {"upper a grave", &kUpperCaseTable, 0xE0, 0xC0},
    {"upper e acute", &kUpperCaseTable, 0xE9, 0xC9},
    {"upper thorn", &kUpperCaseTable, 0xFE, 0xDE},
    {"upper division sign stays", &kUpperCaseTable, 0xF7, 0xF7},
    {"upper sharp s stays", &kUpperCaseTable, 0xDF, 0xDF},
    {"upper capital stays", &kUpperCaseTable, 0x41, 0x41},
    {"upper backtick stays", &kUpperCaseTable, 0x60, 0x60},
    {"upper brace stays", &kUpperCaseTable, 0x7B, 0x7B},
    {"lower A", &kLowerCaseTable, 0x41, 0x61},
    {"lower Z", &kLowerCaseTable, 0x5A, 0x7A},
    {"lower S caron", &kLowerCaseTable, 0x8A, 0x9A},
    {"lower OE", &kLowerCaseTable, 0x8C, 0x9C},
    {"lower Y diaeresis", &kLowerCaseTable, 0x9F, 0xFF},
    {"lower A grave", &kLowerCaseTable, 0xC0, 0xE0},
    {"lower THORN", &kLowerCaseTable, 0xDE, 0xFE},
    {"lower multiplication sign stays", &kLowerCaseTable, 0xD7, 0xD7},
    {"lower sharp s stays", &kLowerCaseTable, 0xDF, 0xDF},
    {"lower small stays", &kLowerCaseTable, 0x61, 0x61},
    {"fold A grave", &kAccentFoldTable, 0xC0, 'A'},
    {"fold AE", &kAccentFoldTable, 0xC6, 'A'},
    {"fold C cedilla", &kAccentFoldTable, 0xC7, 'C'},
    {"fold E grave", &kAccentFoldTable, 0xC8, 'E'},
    {"fold E acute", &kAccentFoldTable, 0xC9, 'E'},
    {"fold E diaeresis", &kAccentFoldTable, 0xCB, 'E'},
    {"fold I grave", &kAccentFoldTable, 0xCC, 'I'},
    {"fold I diaeresis", &kAccentFoldTable, 0xCF, 'I'},
    {"fold N tilde", &kAccentFoldTable, 0xD1, 'N'},
    {"fold O grave", &kAccentFoldTable, 0xD2, 'O'},
    {"fold O diaeresis", &kAccentFoldTable, 0xD6, 'O'},
    {"fold U grave", &kAccentFoldTable, 0xD9, 'U'},
    {"fold U diaeresis", &kAccentFoldTable, 0xDC, 'U'},
    {"fold Y acute", &kAccentFoldTable, 0xDD, 'Y'},
    {"fold a grave", &kAccentFoldTable, 0xE0, 'a'},
    {"fold ae", &kAccentFoldTable, 0xE6, 'a'},
    {"fold c cedilla", &kAccentFoldTable, 0xE7, 'c'},
    {"fold e grave", &kAccentFoldTable, 0xE8, 'e'},
    {"fold e diaeresis", &kAccentFoldTable, 0xEB, 'e'},
    {"fold i grave", &kAccentFoldTable, 0xEC, 'i'},
    {"fold i diaeresis", &kAccentFoldTable, 0xEF, 'i'},
    {"fold n tilde", &kAccentFoldTable, 0xF1, 'n'},
    {"fold o grave", &kAccentFoldTable, 0xF2, 'o'},
    {"fold o diaeresis", &kAccentFoldTable, 0xF6, 'o'},
    {"fold u grave", &kAccentFoldTable, 0xF9, 'u'},
    {"fold u diaeresis", &kAccentFoldTable, 0xFC, 'u'},
    {"fold y acute", &kAccentFoldTable, 0xFD, 'y'},
    {"fold y diaeresis", &kAccentFoldTable, 0xFF, 'y'},
    {"fold S caron", &kAccentFoldTable, 0x8A, 'S'},
    {"fold s caron", &kAccentFoldTable, 0x9A, 's'},
    {"fold Y diaeresis", &kAccentFoldTable, 0x9F, 'Y'},
    {"fold OE stays", &kAccentFoldTable, 0x8C, 0x8C},
    {"fold oe stays", &kAccentFoldTable, 0x9C, 0x9C},
    {"fold ETH stays", &kAccentFoldTable, 0xD0, 0xD0},
    {"fold multiplication stays", &kAccentFoldTable, 0xD7, 0xD7},
    {"fold O slash stays", &kAccentFoldTable, 0xD8, 0xD8},
    {"fold THORN stays", &kAccentFoldTable, 0xDE, 0xDE},
    {"fold sharp s stays", &kAccentFoldTable, 0xDF, 0xDF},
    {"fold eth stays", &kAccentFoldTable, 0xF0, 0xF0},
    {"fold division stays", &kAccentFoldTable, 0xF7, 0xF7},
    {"fold o slash stays", &kAccentFoldTable, 0xF8, 0xF8},
    {"fold thorn stays", &kAccentFoldTable, 0xFE, 0xFE},
    {"fold plain letter stays", &kAccentFoldTable, 'e', 'e'},
};

// The check does not stop at the first mismatch, so one run reports every wrong row. The name is
// printed because the byte values alone do not tell which table failed.
TEST(CharTables, ListedMappings) {
  for (const MapCase& c : kCases) {
    EXPECT_EQ((*c.table)[c.from], c.to) << c.name;
  }
}

// Outside the listed ranges every byte maps to itself; counting the bytes
// that move catches a range one too long or too short at either end.
TEST(CharTables, OnlyListedBytesMove) {
  int upper = 0, lower = 0, fold = 0;
  for (int b = 0; b < 256; ++b) {
    // The comparison yields 0 or 1, so each sum is the number of bytes its table changes.
    upper += kUpperCaseTable[b] != b;
    lower += kLowerCaseTable[b] != b;
    fold += kAccentFoldTable[b] != b;
  }
  EXPECT_EQ(upper, 26 + 3 + 31 - 1);  // a-z, 9A 9C FF, E0-FE without F7
  EXPECT_EQ(lower, 26 + 3 + 31 - 1);  // A-Z, 8A 8C 9F, C0-DE without D7
  // The terms follow the ranges in byte order: 27 capitals from C0 to DD, then 28 small letters
  // from E0 to FF, then 8A, 9A and 9F, 58 in all. A letter added to the fold table needs its term
  // here.
  EXPECT_EQ(fold, 7 + 1 + 4 + 4 + 1 + 5 + 4 + 1 + 7 + 1 + 4 + 4 + 1 + 5 + 4 + 2 + 3);
}

// The case maps undo each other on every letter that has both forms.
TEST(CharTables, CaseMapsAreInverseOnLetters) {
  for (int b = 0; b < 256; ++b) {
    const uint8_t up = kUpperCaseTable[b];
    // Bytes that stay must be skipped: 0x41 is its own capital, but its lower case is 0x61, so the
    // check below would fail for it. Going one way is enough, because 59 different capitals lead
    // back to their small letters here and the count test allows the lower-case table just 59
    // moving bytes.
    if (up != b) {
      EXPECT_EQ(kLowerCaseTable[up], b) << "byte " << b;
    }
  }
}

}  // namespace
}  // namespace kv
