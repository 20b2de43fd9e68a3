// Settings (INI) files read with the rules of GetPrivateProfileStringA, for
// hosts that do not have it (host_files_posix.cc); built everywhere so that
// the rules are checked against the real call on Windows.
//
// A file is lines (CRLF or LF); "[name]" starts a section (the name runs to
// the last "]" of the line and is trimmed of blanks); "key=value" lines
// belong to the section above them, the key and the value trimmed of blanks.
// Lines beginning with ';' are comments: a lookup finds them as keys, a key
// list leaves them out. Ignored: blank lines, lines without "=" or with
// an empty key, "[" lines without "]", and lines before the first section.
// Names compare without regard to case; the first section and the first key
// of a name count (a key list names every key line, repeats included). The
// key list of a section that is missing or has no keys is the default text
// as it stands; a lookup's default text loses its trailing blanks.
#pragma once

#include <cstdint>
#include <string>

namespace kvp {

// Reads a settings file whole (at most 16 MiB); false when it cannot be read.
bool readProfileFile(const std::string& hostPath, std::string& text);

// The lookup of GetPrivateProfileStringA on the text of a file (`text`
// nullptr: the file does not exist), with the results, cuts and counts that
// readProfileString in host_files.h describes.
uint32_t profileLookup(const std::string* text, const char* section, const char* key, const char* defaultText,
                       char* result, uint32_t size);

}  // namespace kvp
