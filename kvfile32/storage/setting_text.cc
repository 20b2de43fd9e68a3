// The text of a library setting that an environment variable may override.
#include "kvfile32/storage/setting_text.h"

#include <cctype>
#include <cstdlib>

#include "platform/debug_output.h"
#include "platform/settings.h"

namespace kv {

bool readSettingText(const char* variable, const char* name, std::string& text) {
  const char* value = std::getenv(variable);
  // An empty variable counts as unset, so it cannot blank out the library setting. The text is
  // passed on untrimmed.
  if (value != nullptr && *value != '\0') {
    text = value;
    return true;
  }
  return kvp::readLibrarySetting(name, text);
}

std::string trimmedSetting(const char* text) {
  if (text == nullptr) return std::string();
  std::string t(text);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  size_t first = 0;
  while (first < t.size() && std::isspace(static_cast<unsigned char>(t[first]))) ++first;
  // For null or all-blank text the result is empty; first never exceeds t.size(), so substr cannot
  // throw.
  return t.substr(first);
}

// Only the text is lowered, so a word containing a capital never matches.
bool settingIsOneOf(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    size_t i = 0;
    while (i < text.size() && word[i] != '\0' &&
           std::tolower(static_cast<unsigned char>(text[i])) == static_cast<unsigned char>(word[i])) {
      ++i;
    }
    // Both must end together: "ON" matches "on" at i = 2, while "o" stops at i = 1 with 'n' left
    // over. Empty text matches only an empty word.
    if (i == text.size() && word[i] == '\0') return true;
  }
  return false;
}

void reportMalformedSetting(const char* name, const std::string& text, const std::string& kept) {
  const std::string line = std::string("kvfile32: setting ") + name + " has the malformed value \"" + text + "\"; " + kept;
  kvp::debugOutput(line.c_str());
}

}  // namespace kv
