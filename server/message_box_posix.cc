/*
 * Writes the message to standard error as one line behind its caption; the icon is ignored.
 */
#include <cstdio>

#include "server/message_box.h"

namespace kvsrv {

void showMessageBox(const char* text, const char* caption, MessageIcon) {
  std::fprintf(stderr, "%s: %s\n", caption, text);
  std::fflush(stderr);
}

}  // namespace kvsrv
