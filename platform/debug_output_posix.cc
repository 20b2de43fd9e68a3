// Debugger output on a POSIX host: there is no debugger channel, so the text
// goes to standard error, one line per call.
#include "platform/debug_output.h"

#include <cstdio>
#include <cstring>

namespace kvp {

void debugOutput(const char* text) {
  if (text == nullptr) return;
  size_t length = std::strlen(text);
  flockfile(stderr);  // keep the text and its line end together between threads
  std::fwrite(text, 1, length, stderr);
  if (length == 0 || text[length - 1] != '\n') std::fputc('\n', stderr);
  funlockfile(stderr);
}

}  // namespace kvp
