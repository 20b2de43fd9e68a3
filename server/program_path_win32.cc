#include <windows.h>

#include "server/startup.h"

namespace kvsrv {

std::string programPath() {
  char path[MAX_PATH + 1] = {};
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return "kvnsrv32.exe";
  return std::string(path, length);
}

std::string programCommandLine(int, char**) {
  // The program name comes first, quoted or ending at the first blank.
  const char* text = GetCommandLineA();
  if (text == nullptr) return "";
  if (*text == '"') {
    ++text;
    while (*text != 0 && *text != '"') ++text;
    if (*text == '"') ++text;
  } else {
    while (*text != 0 && *text != ' ' && *text != '\t') ++text;
  }
  while (*text == ' ' || *text == '\t') ++text;
  return text;
}

}  // namespace kvsrv
