// The text of a library setting that an environment variable may override,
// and the words such settings are written in.
//
// The library's own settings (durability, header mapping, cache sizes) are
// read once, on first use: the variable wins where it is set and not empty,
// else the library setting of that name (platform/settings.h). A malformed
// value is reported in one line on the debug output and the default stays
// in force. Nothing here raises; every function may be called from any
// thread.
#pragma once

#include <initializer_list>
#include <string>

namespace kv {

// The setting's text: the variable `variable` when set and not empty, else
// the library setting `name`. False when neither is there.
bool readSettingText(const char* variable, const char* name, std::string& text);

// `text` without white space at either end.
std::string trimmedSetting(const char* text);

// Whether `text` (trimmed) is one of `words` (lower case), whatever its case.
bool settingIsOneOf(const std::string& text, std::initializer_list<const char*> words);

// Writes "kvfile32: setting NAME has the malformed value "TEXT"; KEPT" to
// the debug output.
void reportMalformedSetting(const char* name, const std::string& text, const std::string& kept);

}  // namespace kv
