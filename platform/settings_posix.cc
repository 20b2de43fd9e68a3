// Library settings on a POSIX host: the environment variable KVFILE32_<name>
// (as the name is spelled, then in capitals), else the line "name=value" of
// the settings file that KVFILE32_SETTINGS names, else the value of the
// registry key HKEY_LOCAL_MACHINE\SOFTWARE\Korvane\kvfile32 in the registry
// file (registry.h), as on Windows. Names are compared in the file without
// regard to case, as registry value names are.
#include "platform/settings.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/debug_output.h"
#include "platform/registry.h"

namespace kvp {
namespace {

// The settings file is a few lines; anything longer is not read past this.
constexpr size_t kMaxSettingsFile = 64 * 1024;

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool isNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

bool readFromFile(const char* fileName, const std::string& name, std::string& value) {
  std::FILE* file = std::fopen(fileName, "rb");
  if (file == nullptr) return false;
  std::string text(kMaxSettingsFile, '\0');
  text.resize(std::fread(&text[0], 1, text.size(), file));
  std::fclose(file);

  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t comment = line.find('#');
    if (comment != std::string::npos) line.resize(comment);
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    if (sameIgnoringCase(trim(line.substr(0, equals)), name)) {
      value = trim(line.substr(equals + 1));
      return true;
    }
  }
  return false;
}

// The registry's value as text: a text as it is, a number as its decimal
// text. A registry file that cannot be read is reported, since the defaults
// that then apply may not be the installation's.
bool readFromRegistry(const std::string& name, std::string& value) {
  RegValue stored;
  RegError error = regReadValue("SOFTWARE\\Korvane\\kvfile32", name, stored);
  if (error == RegError::None) {
    if (stored.type == RegType::String) {
      value = stored.text;
      return true;
    }
    if (stored.type == RegType::Dword) {
      value = std::to_string(stored.number);
      return true;
    }
    return false;
  }
  if (error != RegError::NotFound) {
    std::string message = "kvfile32: setting " + name + " not read: " + registryFailureMessage() + "\n";
    debugOutput(message.c_str());
  }
  return false;
}

}  // namespace

bool readLibrarySetting(const std::string& name, std::string& value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isNameCharacter(c)) return false;
  }
  std::string variable = "KVFILE32_" + name;
  const char* text = std::getenv(variable.c_str());
  if (text == nullptr) {
    for (char& c : variable) c = upper(c);
    text = std::getenv(variable.c_str());
  }
  if (text != nullptr) {
    value = text;
    return true;
  }
  const char* fileName = std::getenv("KVFILE32_SETTINGS");
  if (fileName != nullptr && *fileName != '\0' && readFromFile(fileName, name, value)) return true;
  return readFromRegistry(name, value);
}

}  // namespace kvp
