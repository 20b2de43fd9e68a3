/*
 * Adds the flag for the icon to MB_OK and shows a box without owner; the call returns only once it
 * is dismissed.
 */
#include <windows.h>

#include "server/message_box.h"

namespace kvsrv {

void showMessageBox(const char* text, const char* caption, MessageIcon icon) {
  UINT style = MB_OK;
  switch (icon) {
    case MessageIcon::Warning: style |= MB_ICONWARNING; break;
    case MessageIcon::Error: style |= MB_ICONERROR; break;
    case MessageIcon::Information: style |= MB_ICONINFORMATION; break;
  }
  MessageBoxA(nullptr, text, caption, style);
}

}  // namespace kvsrv
