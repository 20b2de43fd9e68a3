// Letter case of Windows-1252 text, as the registry and the file system of
// Windows compare names: without regard to case, for ASCII and for the
// accented letters of the code page alike.
#pragma once

#include <string>

namespace kvp {

// The upper case of one Windows-1252 byte: ASCII letters, the accented
// letters 0xE0-0xFE (except the division sign 0xF7), and the pairs
// š/Š, œ/Œ, ž/Ž, ÿ/Ÿ.
unsigned char upperWindows1252(unsigned char c);

// Equal without regard to case.
bool sameTextIgnoringCase(const std::string& a, const std::string& b);

}  // namespace kvp
