#include "server/debug_string.h"

#include <cstdio>
#include <cstring>

#include "platform/debug_output.h"

namespace kvsrv {

void debugString(const char* format, long value) {
  if (format == nullptr || std::strlen(format) >= 1000) return;
  char text[1025];
  // The formats use %d or %ld; each gets the argument width it names.
  const char* conversion = std::strchr(format, '%');
  if (conversion != nullptr && conversion[1] == 'l') {
    std::snprintf(text, sizeof text, format, value);
  } else {
    std::snprintf(text, sizeof text, format, static_cast<int>(value));
  }
  kvp::debugOutput(text);
}

}  // namespace kvsrv
