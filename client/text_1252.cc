/*
 * Converts text between UTF-8 and Windows-1252 through one table, kHigh, which is searched by
 * character on the way out and indexed by byte on the way in. Outgoing text is decoded one
 * sequence at a time and each character mapped by byteFor. Incoming bytes go straight to a
 * printable line, with appendUtf8 encoding the characters. Neither direction reports an error:
 * what cannot be mapped becomes a question mark.
 */
#include "client/text_1252.h"

#include <cstdio>

namespace kvc {
namespace {

// Windows-1252 bytes 0x80..0x9F; 0 where the code page has no character.
const uint16_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                            0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                            0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                            0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

uint8_t byteFor(uint32_t code) {
  // ASCII and 0xA0..0xFF have the same numbers in Unicode and Windows-1252; only 0x80..0x9F needs
  // the table.
  if (code < 0x80 || (code >= 0xA0 && code <= 0xFF)) return static_cast<uint8_t>(code);
  for (int i = 0; i < 32; ++i) {
    if (kHigh[i] != 0 && kHigh[i] == code) return static_cast<uint8_t>(0x80 + i);
  }
  return '?';
}

void appendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    // Three bytes are enough here: the largest code displayText passes is 0x2122, from kHigh.
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

std::vector<uint8_t> toWindows1252(const std::string& text) {
  std::vector<uint8_t> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const uint8_t lead = s[i];
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text costs one '?' per byte, since its continuation
    // bytes are no valid leads either.
    if (length == 0 || i + length > n) {
      out.push_back('?');
      ++i;
      continue;
    }
    // The mask keeps the lead's payload bits. For E2 82 AC it gives 2, then 0x82, then 0x20AC,
    // which byteFor turns into 0x80.
    uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    bool valid = true;
    for (size_t k = 1; k < length; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (s[i + k] & 0x3F);
    }
    out.push_back(valid ? byteFor(code) : static_cast<uint8_t>('?'));
    // After a bad sequence only the lead is skipped, so C3 41 gives "?A" and the 'A' is not lost.
    i += valid ? length : 1;
  }
  return out;
}

std::string displayText(const uint8_t* bytes, size_t count, int32_t separator) {
  while (count > 0 && bytes[count - 1] == 0) --count;
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = bytes[i];
    // Tested before the control bytes, so that a control byte can serve as the separator.
    if (separator >= 0 && b == static_cast<uint8_t>(separator)) {
      out += " | ";
    } else if (b < 0x20 || b == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
      out += escaped;
    } else if (b >= 0x80 && b < 0xA0) {
      appendUtf8(out, kHigh[b - 0x80] != 0 ? kHigh[b - 0x80] : '?');
    } else {
      appendUtf8(out, b);
    }
  }
  return out;
}

}  // namespace kvc
