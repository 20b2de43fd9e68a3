// The server's service-mode diagnostics: debugger output only (the server
// writes no log file).
#pragma once

namespace kvsrv {

// Formats `format` with its one integer placeholder and passes the text (at
// most 1024 bytes) to the debugger output; a format of 1000 characters or
// more writes nothing.
void debugString(const char* format, long value);

}  // namespace kvsrv
