// Letter case of Windows-1252 text (see text_case.h).
#include "platform/text_case.h"

namespace kvp {

unsigned char upperWindows1252(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 0x20);
  // Lower and upper case lie 0x20 apart here too: 0xE9 gives 0xC9. Without the exception 0xF7
  // would become 0xD7, the multiplication sign.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<unsigned char>(c - 0x20);
  switch (c) {
    case 0x9A:
      return 0x8A;
    case 0x9C:
      return 0x8C;
    case 0x9E:
      return 0x8E;
    case 0xFF:
      return 0x9F;
    default:
      return c;
  }
}

bool sameTextIgnoringCase(const std::string& a, const std::string& b) {
  // Upper-casing maps one byte to one byte, so texts of different lengths cannot be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (upperWindows1252(static_cast<unsigned char>(a[i])) != upperWindows1252(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace kvp
