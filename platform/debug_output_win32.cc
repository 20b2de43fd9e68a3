// Debugger output on Windows: OutputDebugStringA.
#include "platform/debug_output.h"

#include <windows.h>

namespace kvp {

void debugOutput(const char* text) {
  if (text != nullptr) OutputDebugStringA(text);
}

}  // namespace kvp
