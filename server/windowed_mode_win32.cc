// The windowed mode on Windows: a small modeless dialog that says the server
// is running until the user presses Shutdown (or Escape, or the close box).
#include <windows.h>

#include "server/message_box.h"
#include "server/startup.h"

namespace kvsrv {
namespace {

INT_PTR CALLBACK serverDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG: {
      HINSTANCE instance = GetModuleHandleA(nullptr);
      HANDLE small = LoadImageA(instance, "OSTREL_ODBC", IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                GetSystemMetrics(SM_CYSMICON), LR_SHARED);
      HANDLE large = LoadImageA(instance, "OSTREL_ODBC", IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                GetSystemMetrics(SM_CYICON), LR_SHARED);
      if (small != nullptr) SendMessageA(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
      if (large != nullptr) SendMessageA(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(large));
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wParam) == IDCANCEL) {
        DestroyWindow(window);
        return TRUE;
      }
      return FALSE;
    case WM_DESTROY:
      PostQuitMessage(2);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

int runWindowedMode(const std::string& portCopy) {
  serverPort.store(resolvePort(portFromSwitch(portCopy)));
  ListenerOptions options = readListenerOptions(true);
  options.routine = serveConnection;
  setListenerOptions(options);
  int started = startServer();
  HWND dialog = nullptr;
  if (started == 0) {
    dialog = CreateDialogParamA(GetModuleHandleA(nullptr), "DlgServer", nullptr, serverDialogProc, 0);
    if (dialog == nullptr) stopServer();
  }
  if (dialog == nullptr) {
    showMessageBox("Unable to start ODBC Network Server", "Korvane ODBC Server", MessageIcon::Warning);
    return started != 0 ? started : -1;
  }
  ShowWindow(dialog, SW_SHOWDEFAULT);

  // A timer message now and then, so that a listener lost while nobody
  // touches the window still closes it.
  const UINT_PTR timer = SetTimer(nullptr, 0, 500, nullptr);
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    if (!IsDialogMessageA(dialog, &message)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    if (listenSocket.load() == kvp::kInvalidSocket && IsWindow(dialog)) DestroyWindow(dialog);
  }
  if (timer != 0) KillTimer(nullptr, timer);
  if (IsWindow(dialog)) DestroyWindow(dialog);
  stopServer();
  return 0;
}

}  // namespace kvsrv
