// The protection constants: built-in defaults, settings and the test override.
#include "kvfile32/storage/library_constants.h"

#include <atomic>
#include <mutex>

#include "platform/debug_output.h"
#include "platform/settings.h"

namespace kv {

namespace {

// The defaults. Both multipliers are odd: M1 then spreads consecutive
// positions over the whole table and M2 keeps the running value from
// collapsing to zero.
constexpr uint8_t kDefaultCipherState[8] = {0x5A, 0x17, 0xC3, 0x8E, 0x61, 0xF4, 0x2B, 0x9D};
constexpr uint32_t kDefaultMultiplier1 = 0x9E3779B1u;
constexpr uint32_t kDefaultMultiplier2 = 0x41C64E6Du;
constexpr uint8_t kDefaultScrambleByte = 0xA7;
constexpr uint16_t kDefaultCrcInitialValue = 0x4B56;

// Guards the one write to `loaded`; after that the constants are only read, so no lock is needed.
std::once_flag loadOnce;
LibraryConstants loaded;
// Null means that the loaded settings apply. The pointer is not owned: the constants it names must
// live for as long as it is set and for as long as anyone uses a reference obtained through it.
std::atomic<const LibraryConstants*> overridden{nullptr};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text without surrounding blanks.
std::string trimmed(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && isBlank(text[first])) ++first;
  while (last > first && isBlank(text[last - 1])) --last;
  // For a text of blanks alone first has reached last, and the result is empty.
  return text.substr(first, last - first);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void reportMalformed(const SettingReporter& report, const char* name, const std::string& value) {
  if (!report) return;
  std::string line = "kvfile32: setting ";
  line += name;
  line += " has the malformed value \"";
  line += value;
  line += "\"; the built-in value stays in force";
  report(line.c_str());
}

// Reads one numeric setting into `target` when present and well formed.
template <typename T>
void applyNumber(const SettingReader& read, const SettingReporter& report, const char* name,
                 uint32_t maximum, T& target) {
  std::string value;
  if (!read(name, value)) return;
  uint32_t number = 0;
  if (parseSettingNumber(value, maximum, number)) {
    target = static_cast<T>(number);
  } else {
    reportMalformed(report, name, value);
  }
}

}  // namespace

LibraryConstants defaultLibraryConstants() {
  LibraryConstants c{};
  for (int i = 0; i < 8; ++i) c.cipherInitialState[i] = kDefaultCipherState[i];
  c.cipherMultiplier1 = kDefaultMultiplier1;
  c.cipherMultiplier2 = kDefaultMultiplier2;
  c.scrambleByte = kDefaultScrambleByte;
  c.crcInitialValue = kDefaultCrcInitialValue;
  return c;
}

bool parseSettingNumber(const std::string& text, uint32_t maximum, uint32_t& out) {
  const std::string t = trimmed(text);
  size_t pos = 0;
  unsigned base = 10;
  // Only 0x selects base 16; a leading zero does not mean octal, so 010 is ten.
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    pos = 2;
  }
  // Refuses an empty text and also a bare 0x, where pos is already at the end.
  if (pos >= t.size()) return false;
  uint64_t value = 0;
  for (; pos < t.size(); ++pos) {
    int digit = hexDigit(t[pos]);
    // hexDigit also accepts a to f, so the comparison with the base is what refuses "1a" as a
    // decimal number. A sign is no digit, so -1 is refused too.
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return false;
    value = value * base + static_cast<unsigned>(digit);
    if (value > maximum) return false;  // also keeps the accumulator from overflowing
  }
  out = static_cast<uint32_t>(value);
  return true;
}

bool parseCipherState(const std::string& text, uint8_t out[8]) {
  const std::string t = trimmed(text);
  if (t.size() != 16) return false;
  // Collected here first so that a bad digit late in the text leaves `out` untouched. The loader
  // depends on this, since its `out` already holds the defaults.
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) {
    int high = hexDigit(t[2 * i]);
    int low = hexDigit(t[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>((high << 4) | low);
  }
  for (int i = 0; i < 8; ++i) out[i] = bytes[i];
  return true;
}

LibraryConstants loadLibraryConstants(const SettingReader& read, const SettingReporter& report) {
  LibraryConstants c = defaultLibraryConstants();
  if (!read) return c;

  std::string value;
  // The parser runs only when the setting exists, so an absent one is not reported as malformed.
  if (read("CipherInitialState", value) && !parseCipherState(value, c.cipherInitialState)) {
    reportMalformed(report, "CipherInitialState", value);
  }
  // Each setting falls back on its own, so the result may mix configured and built-in values.
  applyNumber(read, report, "CipherMultiplier1", 0xFFFFFFFFu, c.cipherMultiplier1);
  applyNumber(read, report, "CipherMultiplier2", 0xFFFFFFFFu, c.cipherMultiplier2);
  applyNumber(read, report, "ScrambleByte", 0xFFu, c.scrambleByte);
  applyNumber(read, report, "CrcInitialValue", 0xFFFFu, c.crcInitialValue);
  return c;
}

const LibraryConstants& libraryConstants() {
  // Checked before the load, so while an override is set the settings are not read at all.
  const LibraryConstants* forced = overridden.load(std::memory_order_acquire);
  if (forced != nullptr) return *forced;
  // Threads that arrive during the load wait for it to finish. If it throws, the next caller tries
  // again.
  std::call_once(loadOnce, [] {
    loaded = loadLibraryConstants(
        [](const std::string& name, std::string& value) {
          return kvp::readLibrarySetting(name, value);
        },
        [](const char* text) { kvp::debugOutput(text); });
  });
  return loaded;
}

void setLibraryConstantsOverride(const LibraryConstants* constants) {
  // Pairs with the acquire load in libraryConstants(), so a thread that sees the pointer also sees
  // the constants written before it was set.
  overridden.store(constants, std::memory_order_release);
}

LibraryConstantsOverride::LibraryConstantsOverride(const LibraryConstants& constants)
    : constants_(constants), previous_(overridden.load(std::memory_order_acquire)) {
  // The earlier override was saved in the initializer list, before this store replaces it.
  setLibraryConstantsOverride(&constants_);
}

// Puts back what was in force at construction, so nested overrides must end in the reverse order
// of their creation.
LibraryConstantsOverride::~LibraryConstantsOverride() { setLibraryConstantsOverride(previous_); }

}  // namespace kv
