// Texts between a UTF-8 terminal and the server's Windows-1252 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvc {

// UTF-8 text as Windows-1252 bytes; a character that code page lacks (or a
// byte that is not valid UTF-8) becomes '?'.
std::vector<uint8_t> toWindows1252(const std::string& text);

// Windows-1252 bytes shown as UTF-8 on one line: trailing zero bytes are
// dropped, `separator` (0..255, or -1 for none) is shown as " | ", other
// control bytes as \xNN.
std::string displayText(const uint8_t* bytes, size_t count, int32_t separator);

}  // namespace kvc
