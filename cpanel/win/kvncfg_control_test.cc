// kvncfg.cpl opened by the Control Panel program itself: control.exe started
// with the applet's full path, as a user opens it. The sheet must appear
// among the top-level windows of that process with its pages, and close on
// Cancel; the process must then end. The applet runs there on the
// machine's own keys, so the sheet is only looked at and cancelled. Every
// wait is bounded and the child is killed on every failure path.
#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

#include "cpanel/win/resource.h"
#include "gtest/gtest.h"
#include "platform/process.h"

namespace {

constexpr DWORD kWaitMs = 20000;

struct SheetSearch {
  DWORD process;
  std::string caption;
  HWND found;
};

BOOL CALLBACK findSheet(HWND hwnd, LPARAM data) {
  SheetSearch* search = reinterpret_cast<SheetSearch*>(data);
  DWORD owner = 0;
  GetWindowThreadProcessId(hwnd, &owner);
  if (owner != search->process) return TRUE;
  char text[256] = {0};
  GetWindowTextA(hwnd, text, sizeof text);
  if (search->caption != text) return TRUE;
  search->found = hwnd;
  return FALSE;
}

LRESULT send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  DWORD_PTR result = 0;
  SendMessageTimeoutA(hwnd, message, wParam, lParam, SMTO_NORMAL, kWaitMs, &result);
  return static_cast<LRESULT>(result);
}

std::string windowText(HWND hwnd) {
  char buffer[256] = {0};
  send(hwnd, WM_GETTEXT, sizeof buffer, reinterpret_cast<LPARAM>(buffer));
  return buffer;
}

// The sheet's caption as the applet's string table holds it.
std::string captionOf(const std::string& cpl) {
  HMODULE module = LoadLibraryExA(cpl.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return "";
  char text[256] = {0};
  LoadStringA(module, IDS_CAPTION, text, sizeof text);
  FreeLibrary(module);
  return text;
}

bool servicePageExpected() {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (!GetVersionExA(&version)) return false;
  return version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion < 6;
}

// control.exe as a child: killed and waited for unless it ended by itself.
class ControlProcess {
 public:
  explicit ControlProcess(const std::string& cpl) {
    char system[MAX_PATH] = {0};
    GetSystemDirectoryA(system, sizeof system);
    process_ = kvp::startProcess(std::string(system) + "\\control.exe", {cpl});
  }
  ~ControlProcess() {
    if (process_.handle == 0) return;
    if (!ended(0)) kvp::killProcess(process_);
    kvp::waitProcess(process_);
  }
  ControlProcess(const ControlProcess&) = delete;
  ControlProcess& operator=(const ControlProcess&) = delete;

  bool started() const { return process_.handle != 0; }
  DWORD id() const { return GetProcessId(handle()); }
  bool ended(DWORD waitMs) const { return WaitForSingleObject(handle(), waitMs) == WAIT_OBJECT_0; }

  // A top-level window of the process with `caption`, waited for at most
  // 20 s (null when the process ends first or nothing appears).
  HWND waitForWindow(const std::string& caption) const {
    for (DWORD waited = 0; waited < kWaitMs; waited += 50) {
      SheetSearch search{id(), caption, nullptr};
      EnumWindows(findSheet, reinterpret_cast<LPARAM>(&search));
      if (search.found != nullptr) return search.found;
      if (ended(0)) return nullptr;
      Sleep(50);
    }
    return nullptr;
  }

 private:
  HANDLE handle() const { return reinterpret_cast<HANDLE>(process_.handle); }
  kvp::Process process_;
};

TEST(ControlPanelTest, ControlExeOpensTheSheetWithItsPages) {
  const std::string cpl = kvp::executableDirectory() + "\\kvncfg.cpl";
  const std::string caption = captionOf(cpl);
  ASSERT_EQ(caption, "Korvane ODBC Server Settings") << cpl;

  ControlProcess control(cpl);
  ASSERT_TRUE(control.started());
  HWND sheet = control.waitForWindow(caption);
  ASSERT_NE(sheet, nullptr) << "no sheet appeared" << (control.ended(0) ? " (control.exe ended)" : "");

  // Each page by a control of its own; the messages carry no pointers, so
  // they work across the processes.
  struct Page {
    const char* title;
    int control;
  };
  std::vector<Page> pages = {{"&Port", IDC_PORT}, {"&Permissions", IDC_ENTRIES}};
  if (servicePageExpected()) pages.push_back({"&NT Service", IDC_STATUS});
  pages.push_back({"&About", IDC_SERVER_VERSION});
  HWND tabs = reinterpret_cast<HWND>(send(sheet, PSM_GETTABCONTROL, 0, 0));
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(send(tabs, TCM_GETITEMCOUNT, 0, 0), static_cast<LRESULT>(pages.size()));
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(pages[i].title);
    send(sheet, PSM_SETCURSEL, i, 0);
    HWND page = reinterpret_cast<HWND>(send(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(windowText(page), pages[i].title);
    EXPECT_NE(GetDlgItem(page, pages[i].control), nullptr);
  }

  PostMessageA(sheet, PSM_PRESSBUTTON, PSBTN_CANCEL, 0);
  if (!control.ended(kWaitMs)) {
    PostMessageA(sheet, WM_CLOSE, 0, 0);
    EXPECT_TRUE(control.ended(kWaitMs)) << "control.exe did not end after Cancel";
  }
}

}  // namespace
