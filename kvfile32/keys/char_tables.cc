// The tables are built at compile time from the ranges of the code page, so
// that each rule reads as one line and the array cannot be mistyped.
#include "kvfile32/keys/char_tables.h"

#include <array>

namespace kv {

namespace {

using Table = std::array<uint8_t, 256>;

constexpr Table identity() {
  Table t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
  return t;
}

// Maps `first`..`last` to `to`, `to` + 1, ...
constexpr void shiftRange(Table& t, int first, int last, int to) {
  for (int i = first; i <= last; ++i) t[i] = static_cast<uint8_t>(to + (i - first));
}

// Maps `first`..`last` all to `to`.
constexpr void fillRange(Table& t, int first, int last, int to) {
  for (int i = first; i <= last; ++i) t[i] = static_cast<uint8_t>(to);
}

constexpr Table makeUpper() {
  Table t = identity();
  shiftRange(t, 0x61, 0x7A, 0x41);
  t[0x9A] = 0x8A;
  t[0x9C] = 0x8C;
  t[0xFF] = 0x9F;
  shiftRange(t, 0xE0, 0xFE, 0xC0);
  t[0xF7] = 0xF7;  // division sign
  return t;
}

constexpr Table makeLower() {
  Table t = identity();
  shiftRange(t, 0x41, 0x5A, 0x61);
  t[0x8A] = 0x9A;
  t[0x8C] = 0x9C;
  t[0x9F] = 0xFF;
  shiftRange(t, 0xC0, 0xDE, 0xE0);
  t[0xD7] = 0xD7;  // multiplication sign
  return t;
}

constexpr Table makeFold() {
  Table t = identity();
  fillRange(t, 0xC0, 0xC6, 'A');
  t[0xC7] = 'C';
  fillRange(t, 0xC8, 0xCB, 'E');
  fillRange(t, 0xCC, 0xCF, 'I');
  t[0xD1] = 'N';
  fillRange(t, 0xD2, 0xD6, 'O');
  fillRange(t, 0xD9, 0xDC, 'U');
  t[0xDD] = 'Y';
  fillRange(t, 0xE0, 0xE6, 'a');
  t[0xE7] = 'c';
  fillRange(t, 0xE8, 0xEB, 'e');
  fillRange(t, 0xEC, 0xEF, 'i');
  t[0xF1] = 'n';
  fillRange(t, 0xF2, 0xF6, 'o');
  fillRange(t, 0xF9, 0xFC, 'u');
  t[0xFD] = 'y';
  t[0xFF] = 'y';
  t[0x8A] = 'S';
  t[0x9A] = 's';
  t[0x9F] = 'Y';
  return t;
}

}  // namespace

// Constant-initialised from the builders: no start-up order to worry about.
extern const Table kUpperCaseTable = makeUpper();
extern const Table kLowerCaseTable = makeLower();
extern const Table kAccentFoldTable = makeFold();

}  // namespace kv
