// The server's own messages to the person who started it: a message box
// without owner on Windows (it waits for OK); standard error elsewhere.
#pragma once

namespace kvsrv {

enum class MessageIcon { Warning, Error, Information };

void showMessageBox(const char* text, const char* caption, MessageIcon icon);

}  // namespace kvsrv
