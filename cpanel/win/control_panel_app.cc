/*
 * Answers the Control Panel's messages and turns them into one item and its property sheet.
 * CPlApplet passes every message to a single application object, which creates the item on
 * CPL_INIT, finds it by index for inquiries and starts, and drops it on CPL_EXIT; outside that
 * span the lookup finds nothing and those messages are answered as not handled. DllMain stores the
 * library's instance at load, before an icon is loaded. Tests call the hook function before
 * CPL_INIT, which runs the start migration.
 */
#include "cpanel/win/control_panel_app.h"

#include <commctrl.h>

#include <string>

#include "cpanel/model/applet_start.h"
#include "cpanel/model/service_page.h"
#include "cpanel/win/nt_family.h"
#include "cpanel/win/prop_sheet.h"
#include "cpanel/win/property_page.h"
#include "cpanel/win/resource.h"
#include "server/server_settings.h"

namespace kvw {

namespace {

// Copies the newline-separated part number `part`, counted from 0, cut to fit with its terminator.
// For "a\nb", part 1 is "b" and part 2 is empty, because the search for a second newline fails.
void copyPart(const std::string& text, size_t part, char* out, size_t size) {
  size_t begin = 0;
  for (size_t i = 0; i < part && begin != std::string::npos; ++i) {
    begin = text.find('\n', begin);
    if (begin != std::string::npos) ++begin;
  }
  std::string piece;
  // In the last part the second find returns npos; the count is then larger than the rest of the
  // text, and substr stops at the end.
  if (begin != std::string::npos) piece = text.substr(begin, text.find('\n', begin) - begin);
  lstrcpynA(out, piece.c_str(), static_cast<int>(size));
}

}  // namespace

CMyControlPanelApp& theApp() {
  // Built on the first call, not while the library is being loaded.
  static CMyControlPanelApp app;
  return app;
}

LONG CCPApplet::newInquire(NEWCPLINFOA* info) {
  ZeroMemory(info, sizeof *info);
  info->dwSize = sizeof *info;
  info->lData = reinterpret_cast<LONG_PTR>(this);
  info->hIcon = LoadIconA(moduleInstance(), MAKEINTRESOURCEA(resourceId_));
  std::string text = loadText(resourceId_);
  copyPart(text, 0, info->szName, sizeof info->szName);
  copyPart(text, 1, info->szInfo, sizeof info->szInfo);
  copyPart(text, 2, info->szHelpFile, sizeof info->szHelpFile);
  return 0;
}

LONG CCPApplet::run(HWND parent, const char* parameter) {
  CKvnPropSheet sheet;
  if (parameter != nullptr) sheet.setActivePage(kvc::startPageIndex(parameter, sheet.pageCount()));
  sheet.doModal(parent);
  return 0;
}

CCPApplet* CControlPanelApp::item(LPARAM index) {
  if (index < 0 || static_cast<size_t>(index) >= applets_.size()) return nullptr;
  return applets_[static_cast<size_t>(index)].get();
}

LONG CControlPanelApp::onMessage(HWND hwnd, UINT message, LPARAM lParam1, LPARAM lParam2) {
  switch (message) {
    case CPL_INIT: {
      INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
      InitCommonControlsEx(&controls);
      kvc::runStartMigration();
      // A repeated CPL_INIT keeps the existing item instead of adding a second.
      if (applets_.empty()) applets_.emplace_back(new CCPApplet(IDS_APPLET));
      return applets_.empty() ? 0 : 1;
    }
    case CPL_GETCOUNT:
      return static_cast<LONG>(applets_.size());
    case CPL_INQUIRE:
      return 1;
    case CPL_NEWINQUIRE: {
      CCPApplet* applet = item(lParam1);
      if (applet == nullptr || lParam2 == 0) return 1;
      return applet->newInquire(reinterpret_cast<NEWCPLINFOA*>(lParam2));
    }
    case CPL_SELECT:
    case CPL_STOP:
      return 0;
    case CPL_DBLCLK: {
      CCPApplet* applet = item(lParam1);
      return applet == nullptr ? 1 : applet->run(hwnd, nullptr);
    }
    case CPL_STARTWPARMSA: {
      CCPApplet* applet = item(lParam1);
      if (applet == nullptr) return FALSE;
      applet->run(hwnd, reinterpret_cast<const char*>(lParam2));
      return TRUE;
    }
    case CPL_STARTWPARMSW: {
      // The wide form of the start with a parameter text: Wine's control.exe
      // sends it first (with a null text when it has none) and shows nothing
      // when the answer is "handled" without a sheet having been run.
      CCPApplet* applet = item(lParam1);
      if (applet == nullptr) return FALSE;
      const wchar_t* wide = reinterpret_cast<const wchar_t*>(lParam2);
      std::string parameter;
      if (wide != nullptr) {
        // The length -1 makes both calls include the terminating null: L"1" gives size 2, and the
        // last resize cuts the text back to one character. If the size query fails, the parameter
        // stays empty.
        int size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
        if (size > 0) {
          parameter.resize(static_cast<size_t>(size));
          WideCharToMultiByte(CP_ACP, 0, wide, -1, &parameter[0], size, nullptr, nullptr);
          parameter.resize(static_cast<size_t>(size - 1));
        }
      }
      // Null stays null, so a start without a parameter leaves the sheet's initial page alone, as
      // a double click does.
      applet->run(hwnd, wide != nullptr ? parameter.c_str() : nullptr);
      return TRUE;
    }
    case CPL_EXIT:
      applets_.clear();
      return 0;
    default:
      return 1;
  }
}

}  // namespace kvw

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) kvw::setModuleInstance(instance);
  return TRUE;
}

LONG APIENTRY CPlApplet(HWND hwnd, UINT message, LPARAM lParam1, LPARAM lParam2) {
  return kvw::theApp().onMessage(hwnd, message, lParam1, lParam2);
}

// Tests: keys below `registryRoot` instead of HKEY_LOCAL_MACHINE's (null or
// empty: the real ones), a service name of their own, and the Windows major
// version the page set is chosen by (0: the system's).
void APIENTRY KvncfgSetTestHooks(const char* registryRoot, const char* serviceName, int windowsMajor) {
  kvs::setRegistryRootForTesting(registryRoot != nullptr ? registryRoot : "");
  kvc::setServiceNameForTesting(serviceName != nullptr ? serviceName : "");
  kvw::setWindowsMajorForTesting(windowsMajor);
}

}  // extern "C"
