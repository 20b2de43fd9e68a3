// The library's fixed constants of file protection.
//
// The block cipher of protected files and the protection check of their
// dictionary depend on a few constants of the library: the 8-byte initial
// cipher state, the two multipliers of the substitution table, the byte that
// scrambles stored passwords and the initial value of the check CRC. They act
// as built-in keys: files written by one set of constants are readable only by
// a library that uses the same set. Each has a built-in default; an
// installation may replace any of them by a library setting (see
// platform/settings.h):
//
//   CipherInitialState   16 hexadecimal digits, the 8 state bytes in order
//   CipherMultiplier1    32-bit number, decimal or 0x hex
//   CipherMultiplier2    32-bit number, decimal or 0x hex
//   ScrambleByte         0..255, decimal or 0x hex
//   CrcInitialValue      0..65535, decimal or 0x hex
//
// The settings are read once, on the first call of libraryConstants(). A
// setting that cannot be parsed is ignored (the default stays in force) and
// reported once through the debugger output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kv {

struct LibraryConstants {
  uint8_t cipherInitialState[8];
  uint32_t cipherMultiplier1;  // M1 of the substitution table
  uint32_t cipherMultiplier2;  // M2 of the substitution table
  uint8_t scrambleByte;
  uint16_t crcInitialValue;
};

// The built-in values, before any setting is applied.
LibraryConstants defaultLibraryConstants();

// The constants in force. The first call reads the settings; later calls
// return the same record. Safe from any thread. While a test override is
// installed (below), that record is returned instead.
const LibraryConstants& libraryConstants();

// Reads the text of one setting; false when the setting is not present.
using SettingReader = std::function<bool(const std::string& name, std::string& value)>;
// Receives the text of one report line (no trailing newline).
using SettingReporter = std::function<void(const char* text)>;

// Builds a constants record from the defaults and the settings that `read`
// gives; each malformed setting is named once through `report`. Does not
// touch the record that libraryConstants() returns.
LibraryConstants loadLibraryConstants(const SettingReader& read, const SettingReporter& report);

// Parsers of the setting texts. Surrounding blanks are allowed; anything else
// that does not fit the form or the range gives false and leaves `out`
// unchanged.
//   parseSettingNumber: decimal digits, or "0x"/"0X" and hex digits; at most
//   `maximum`.
//   parseCipherState: exactly 16 hex digits, two per byte, first byte first.
bool parseSettingNumber(const std::string& text, uint32_t maximum, uint32_t& out);
bool parseCipherState(const std::string& text, uint8_t out[8]);

// For tests: makes libraryConstants() return `constants` until the override
// is removed (nullptr restores the loaded record). The record must outlive
// the override. Not to be changed while other threads use the library; files
// already open keep the cipher tables they were given at open.
void setLibraryConstantsOverride(const LibraryConstants* constants);

// Installs an override for its scope and restores the previous one after.
class LibraryConstantsOverride {
 public:
  explicit LibraryConstantsOverride(const LibraryConstants& constants);
  ~LibraryConstantsOverride();
  LibraryConstantsOverride(const LibraryConstantsOverride&) = delete;
  LibraryConstantsOverride& operator=(const LibraryConstantsOverride&) = delete;

 private:
  LibraryConstants constants_;
  const LibraryConstants* previous_;
};

}  // namespace kv
