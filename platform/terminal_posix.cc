// Terminals on POSIX: isatty of the stream's descriptor.
#include "platform/terminal.h"

#include <unistd.h>

namespace kvp {

bool isTerminal(StandardStream stream) {
  return isatty(stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

}  // namespace kvp
