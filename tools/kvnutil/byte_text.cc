/*
 * Converts byte strings to UTF-8, hex, JSON values or escaped text and back, one byte or one
 * character at a time. In both directions the characters come from one table, kHighControls, so
 * what codePoint turns into a character byteOfCodePoint turns back into the same byte. isTextByte
 * decides which bytes may appear as characters; the JSON and escape writers ask it and fall back
 * to hex digits for the rest. The readers fill a string of the caller's and return false at the
 * first bad input, when that string may hold only the part decoded so far.
 */
#include "tools/kvnutil/byte_text.h"

#include <cstdio>

namespace kvnutil {

namespace {

// Unicode code points of the Windows-1252 bytes 0x80..0x9F; 0 marks the
// five bytes the code page leaves undefined.
const uint16_t kHighControls[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Bytes from 0xA0 up all pass, and of 0x80 to 0x9F only those with a table entry: 0x80 is text,
// 0x81 is not. Line feeds and carriage returns are not text either, so escaped text never spans
// lines.
bool isTextByte(uint8_t b) {
  if (b == '\t') return true;
  if (b < 0x20 || b == 0x7F) return false;
  if (b >= 0x80 && b < 0xA0) return kHighControls[b - 0x80] != 0;
  return true;
}

// An undefined byte falls through to its own number, so 0x81 gives U+0081, which byteOfCodePoint
// maps back to 0x81.
uint32_t codePoint(uint8_t b) {
  if (b >= 0x80 && b < 0xA0 && kHighControls[b - 0x80] != 0) return kHighControls[b - 0x80];
  return b;
}

// Three bytes are the longest form needed, because the callers pass only results of codePoint, all
// below 0x10000. U+20AC becomes E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one UTF-8 character at text[i]; advances i. False for a bad
// sequence.
bool nextCodePoint(const std::string& text, size_t& i, uint32_t& cp) {
  const uint8_t b0 = static_cast<uint8_t>(text[i]);
  int extra;
  if (b0 < 0x80) {
    cp = b0;
    extra = 0;
  } else if ((b0 & 0xE0) == 0xC0) {
    cp = b0 & 0x1F;
    extra = 1;
  } else if ((b0 & 0xF0) == 0xE0) {
    cp = b0 & 0x0F;
    extra = 2;
  } else if ((b0 & 0xF8) == 0xF0) {
    cp = b0 & 0x07;
    extra = 3;
  } else {
    return false;
  }
  // Checked before the loop so that a character cut off at the end of the text is not read past
  // it. The subtraction cannot wrap, as callers pass an i below the size.
  if (text.size() - i - 1 < static_cast<size_t>(extra)) return false;
  for (int k = 1; k <= extra; ++k) {
    const uint8_t b = static_cast<uint8_t>(text[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms are refused, as the standard asks.
  static const uint32_t kMinimum[4] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[extra] || cp > 0x10FFFF) return false;
  // i moves only on success, so after a failure it still names the first byte of the bad sequence.
  i += 1 + extra;
  return true;
}

bool byteOfCodePoint(uint32_t cp, uint8_t& b) {
  if (cp <= 0xFF) {
    b = static_cast<uint8_t>(cp);
    return true;
  }
  // Only code points above 0xFF get here, so the zeros that mark undefined bytes cannot match.
  // U+20AC is found at k = 0 and gives 0x80.
  for (int k = 0; k < 32; ++k) {
    if (kHighControls[k] == cp) {
      b = static_cast<uint8_t>(0x80 + k);
      return true;
    }
  }
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string describeCodePoint(uint32_t cp) {
  char name[16];
  std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(cp));
  return name;
}

}  // namespace

bool isText(const std::string& bytes) {
  for (char c : bytes) {
    if (!isTextByte(static_cast<uint8_t>(c))) return false;
  }
  return true;
}

std::string toUtf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) appendUtf8(out, codePoint(static_cast<uint8_t>(c)));
  return out;
}

// Decodes the UTF-8 character at text[i], moving i past it, and appends its
// Windows-1252 byte; false (with the error) when there is none.
static bool takeWindows1252Byte(const std::string& text, size_t& i, std::string& bytes, std::string& error) {
  const size_t at = i;
  uint32_t cp;
  if (!nextCodePoint(text, i, cp)) {
    error = "invalid UTF-8 at byte " + std::to_string(at + 1);
    return false;
  }
  uint8_t b;
  if (!byteOfCodePoint(cp, b)) {
    error = "character " + describeCodePoint(cp) + " has no Windows-1252 byte";
    return false;
  }
  bytes.push_back(static_cast<char>(b));
  return true;
}

bool fromUtf8(const std::string& text, std::string& bytes, std::string& error) {
  bytes.clear();
  bytes.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!takeWindows1252Byte(text, i, bytes, error)) return false;
  }
  return true;
}

std::string toHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const uint8_t b = static_cast<uint8_t>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

bool fromHex(const std::string& hex, std::string& bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes.clear();
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    // The even length checked above guarantees a second digit. "1f" gives 1 * 16 + 15 = 31.
    const int hi = hexValue(hex[i]);
    const int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

nlohmann::ordered_json bytesToJson(const std::string& bytes) {
  // One byte that is not text turns the whole value into hex, so a reader never has to tell mixed
  // content apart.
  if (isText(bytes)) return toUtf8(bytes);
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["hex"] = toHex(bytes);
  return object;
}

bool bytesFromJson(const nlohmann::ordered_json& value, std::string& bytes, std::string& error) {
  if (value.is_string()) return fromUtf8(value.get_ref<const std::string&>(), bytes, error);
  // The test for "hex" must come before value["hex"]: indexing a const JSON object by a missing
  // key is undefined.
  if (value.is_object() && value.size() == 1 && value.contains("hex") && value["hex"].is_string()) {
    if (fromHex(value["hex"].get_ref<const std::string&>(), bytes)) return true;
    error = "\"hex\" needs an even number of hex digits";
    return false;
  }
  error = "expected a text or {\"hex\": \"...\"}";
  return false;
}

std::string escapeBytes(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const uint8_t b = static_cast<uint8_t>(c);
    if (b == '\\') {
      out += "\\\\";
    } else if (isTextByte(b)) {
      appendUtf8(out, codePoint(b));
    } else {
      // Four characters, such as \x00, and the terminating null.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", b);
      out += escape;
    }
  }
  return out;
}

bool unescapeBytes(const std::string& text, std::string& bytes, std::string& error) {
  bytes.clear();
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\\') {
      if (i + 1 < text.size() && text[i + 1] == '\\') {
        bytes.push_back('\\');
        i += 2;
        continue;
      }
      // Both digits must lie inside the text, hence i + 3. Only a small x is accepted, and a lone
      // backslash at the end falls through to the error.
      if (i + 3 < text.size() && text[i + 1] == 'x' && hexValue(text[i + 2]) >= 0 &&
          hexValue(text[i + 3]) >= 0) {
        bytes.push_back(static_cast<char>(hexValue(text[i + 2]) * 16 + hexValue(text[i + 3])));
        i += 4;
        continue;
      }
      error = "unknown escape at character " + std::to_string(i + 1) + " (use \\\\ or \\xNN)";
      return false;
    }
    if (!takeWindows1252Byte(text, i, bytes, error)) return false;
  }
  return true;
}

}  // namespace kvnutil
