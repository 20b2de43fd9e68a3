// Terminals on Windows: a standard handle is a console when it has a console
// mode (files and pipes have none).
#include "platform/terminal.h"

#include <windows.h>

namespace kvp {

bool isTerminal(StandardStream stream) {
  HANDLE handle = GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

}  // namespace kvp
