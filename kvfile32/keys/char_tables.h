// Character maps of the Windows-1252 code page used in keys.
//
// Key segments can ask for their bytes to be folded to plain letters, to
// upper case or to lower case before they are stored, so that keys compare
// without regard to accents or letter case. Each table is indexed by byte
// value and maps a byte to itself unless the code page gives it another
// form. The tables are constant and may be read from any thread.
#pragma once

#include <array>
#include <cstdint>

namespace kv {

// Lower-case letters to capitals: a-z, s with caron (0x9A), oe
// (0x9C), y with diaeresis (0xFF) and the accented small letters 0xE0-0xFE
// except the division sign 0xF7. The sharp s (0xDF) has no capital and stays.
extern const std::array<uint8_t, 256> kUpperCaseTable;

// Capitals to lower case: A-Z, 0x8A, 0x8C, 0x9F and 0xC0-0xDE except the
// multiplication sign 0xD7.
extern const std::array<uint8_t, 256> kLowerCaseTable;

// Accented letters to their plain ASCII letter, keeping case (AE folds to
// A, S with caron to S, Y with diaeresis to Y). OE (0x8C,
// 0x9C), eth, thorn, the slashed O, the sharp s and the signs 0xD7 and 0xF7
// have no plain form and stay as they are.
extern const std::array<uint8_t, 256> kAccentFoldTable;

inline uint8_t toUpperKey(uint8_t b) { return kUpperCaseTable[b]; }
inline uint8_t toLowerKey(uint8_t b) { return kLowerCaseTable[b]; }
inline uint8_t foldAccentKey(uint8_t b) { return kAccentFoldTable[b]; }

}  // namespace kv
