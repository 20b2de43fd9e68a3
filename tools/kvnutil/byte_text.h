// Record bytes as text and back, for the dump formats and the layout files.
//
// Data files hold Windows-1252 byte strings; JSON, CSV and the terminal want
// UTF-8. Bytes that are text (printable Windows-1252 characters and the tab)
// are shown as those characters; anything else is shown so that the bytes
// come back exactly: as {"hex": "..."} in JSON, as \xNN escapes in CSV cells
// and on the command line. Byte strings travel in std::string.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kvnutil {

// Whether every byte is a printable Windows-1252 character or a tab (the
// empty string is text).
bool isText(const std::string& bytes);

// Windows-1252 bytes as UTF-8. The five bytes that Windows-1252 leaves
// undefined become the control characters of the same number.
std::string toUtf8(const std::string& bytes);

// UTF-8 text as Windows-1252 bytes. Code points up to U+00FF stand for the
// byte of the same value; the others must be characters of Windows-1252.
// False, with `error` saying which character, for invalid UTF-8 or a
// character Windows-1252 has not.
bool fromUtf8(const std::string& text, std::string& bytes, std::string& error);

// Lower-case hex digits, two per byte.
std::string toHex(const std::string& bytes);
// Hex digits (either case, an even number) as bytes; false otherwise.
bool fromHex(const std::string& hex, std::string& bytes);

// A JSON value for bytes: a string when they are text, else {"hex": "..."}.
nlohmann::ordered_json bytesToJson(const std::string& bytes);
// The bytes of such a value (a string, or an object with only "hex"). False
// with `error` for anything else.
bool bytesFromJson(const nlohmann::ordered_json& value, std::string& bytes, std::string& error);

// Escaped text: text bytes as UTF-8, a backslash as two, every other byte
// as \xNN. Used for CSV cells and for key values on the command line.
std::string escapeBytes(const std::string& bytes);
// The bytes of escaped text: \\ and \xNN escapes, other characters as for
// fromUtf8. False with `error` for an unknown escape or bad UTF-8.
bool unescapeBytes(const std::string& text, std::string& bytes, std::string& error);

}  // namespace kvnutil
