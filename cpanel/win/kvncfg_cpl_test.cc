// kvncfg.cpl loaded as the Control Panel loads it: CPlApplet called with the
// Control Panel's messages, the sheet run on a thread of its own and its
// pages driven by window messages; the registry and the service manager are
// checked afterwards. Every wait is bounded.
#include <windows.h>
#include <commctrl.h>
#include <cpl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cpanel/model/service_page.h"
#include "cpanel/win/resource.h"
#include "gtest/gtest.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "server/server_settings.h"

namespace {

using AppletProc = LONG(APIENTRY*)(HWND, UINT, LPARAM, LPARAM);
using HooksProc = void(APIENTRY*)(const char*, const char*, int);

constexpr DWORD kWaitMs = 20000;
constexpr const char* kCaption = "Korvane ODBC Server Settings";

// Search request and result in one record, since an enumeration callback gets a single LPARAM.
struct FoundWindow {
  const char* caption;
  HWND skip;
  HWND found;
};

BOOL CALLBACK findByCaption(HWND hwnd, LPARAM data) {
  FoundWindow* f = reinterpret_cast<FoundWindow*>(data);
  char text[256] = {0};
  GetWindowTextA(hwnd, text, sizeof text);
  if (hwnd != f->skip && std::string(text) == f->caption) {
    f->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

// A top-level window of `thread` with `caption` (other than `skip`), waited
// for at most 20 s.
HWND waitForWindow(DWORD thread, const char* caption, HWND skip = nullptr) {
  // Polls every 50 ms, at most 400 times. Searching one thread keeps windows of the same caption
  // elsewhere out, and it finds message boxes as well as the sheet.
  for (DWORD waited = 0; waited < kWaitMs; waited += 50) {
    FoundWindow f{caption, skip, nullptr};
    EnumThreadWindows(thread, findByCaption, reinterpret_cast<LPARAM>(&f));
    if (f.found != nullptr) return f.found;
    Sleep(50);
  }
  return nullptr;
}

// Waits for the window's thread to handle the message, but no longer than kWaitMs. A timeout or a
// dead window gives 0, which callers cannot tell from a real answer of 0. Messages that bring up a
// message box are posted instead, because this thread has to answer the box.
LRESULT send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  DWORD_PTR result = 0;
  SendMessageTimeoutA(hwnd, message, wParam, lParam, SMTO_NORMAL, kWaitMs, &result);
  return static_cast<LRESULT>(result);
}

std::string text(HWND hwnd) {
  char buffer[1024] = {0};
  send(hwnd, WM_GETTEXT, sizeof buffer, reinterpret_cast<LPARAM>(buffer));
  return buffer;
}

// Runs the applet's sheet on runner_ while the test's own thread drives it with messages; done_
// tells that the applet call has returned. A test calls initialise once, then open and close for
// each sheet. The registry root and the service name contain the process id, so parallel runs do
// not meet.
class CplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryA("kvncfg.cpl");
    ASSERT_NE(module_, nullptr) << "kvncfg.cpl not found beside the test";
    applet_ = reinterpret_cast<AppletProc>(reinterpret_cast<void*>(GetProcAddress(module_, "CPlApplet")));
    hooks_ = reinterpret_cast<HooksProc>(reinterpret_cast<void*>(GetProcAddress(module_, "KvncfgSetTestHooks")));
    ASSERT_NE(applet_, nullptr);
    ASSERT_NE(hooks_, nullptr);
    // Redirects the keys the test itself reads and writes; initialise hands the same root to the
    // library through its hook.
    kvs::setRegistryRootForTesting(root());
    ASSERT_EQ(kvp::regCreateKey(kvs::securityKey()), kvp::RegError::None);
    service_ = "KVNCFGW" + std::to_string(kvp::currentProcessId());
  }
  void TearDown() override {
    // A failed assertion can leave the sheet open. It has to be closed and its thread joined
    // before FreeLibrary, which would otherwise unload code still running, and before runner_ is
    // destroyed, since destroying a joinable thread ends the program.
    if (runner_.joinable()) close(PSBTN_CANCEL);
    if (applet_ != nullptr) applet_(nullptr, CPL_EXIT, 0, 0);
    // Removes a service left by a test that stopped halfway; the result is not checked, as there
    // is normally none.
    kvp::uninstallService(service_);
    kvp::regDeleteKey(root());
    kvs::setRegistryRootForTesting("");
    if (module_ != nullptr) FreeLibrary(module_);
  }
  static std::string root() { return "Software\\KvCpanelWinTest\\P" + std::to_string(kvp::currentProcessId()); }

  // Initialises the applet as the Control Panel does for Windows `major`.
  void initialise(int major) {
    // The hooks come first because CPL_INIT already runs the start migration.
    hooks_(root().c_str(), service_.c_str(), major);
    ASSERT_NE(applet_(nullptr, CPL_INIT, 0, 0), 0);
    ASSERT_EQ(applet_(nullptr, CPL_GETCOUNT, 0, 0), 1);
  }

  // Opens the sheet (double click, or with a parameter text) on a thread.
  HWND open(const char* parameter = nullptr) {
    // Cleared before the thread starts; a value left from an earlier sheet would make close() stop
    // waiting at once.
    done_ = false;
    std::atomic<DWORD> id{0};
    runner_ = std::thread([this, parameter, &id] {
      // `id` is a local of open(), which stays in its loop until this store; a thread id is not 0,
      // and the thread does not touch `id` again.
      id = GetCurrentThreadId();
      if (parameter == nullptr) {
        applet_(nullptr, CPL_DBLCLK, 0, 0);
      } else {
        applet_(nullptr, CPL_STARTWPARMS, 0, reinterpret_cast<LPARAM>(parameter));
      }
      done_ = true;
    });
    while (id == 0) Sleep(1);
    thread_ = id;
    sheet_ = waitForWindow(thread_, kCaption);
    if (sheet_ == nullptr) {
      ADD_FAILURE() << "no sheet appeared" << (done_ ? " (the applet returned)" : "");
      // Also joins the thread when the applet has already returned. sheet_ is null here, so no
      // button is pressed, and an applet that is still running gets one more wait before the
      // process is ended.
      close(PSBTN_CANCEL);
    }
    return sheet_;
  }

  // Presses OK (or Cancel) and waits for the sheet to close.
  bool close(int button = PSBTN_OK) {
    if (sheet_ != nullptr) PostMessageA(sheet_, PSM_PRESSBUTTON, button, 0);
    for (DWORD waited = 0; waited < kWaitMs && !done_; waited += 50) Sleep(50);
    if (!done_ && sheet_ != nullptr) {
      PostMessageA(sheet_, WM_COMMAND, IDCANCEL, 0);
      for (DWORD waited = 0; waited < kWaitMs && !done_; waited += 50) Sleep(50);
    }
    // A thread stuck in the applet can neither be joined nor have its library unloaded, so the
    // whole test process ends with code 3 and later tests do not run.
    if (!done_) {
      ADD_FAILURE() << "the sheet did not close";
      runner_.detach();
      TerminateProcess(GetCurrentProcess(), 3);
    }
    runner_.join();
    return true;
  }

  int pageCount() {
    HWND tabs = reinterpret_cast<HWND>(send(sheet_, PSM_GETTABCONTROL, 0, 0));
    return static_cast<int>(send(tabs, TCM_GETITEMCOUNT, 0, 0));
  }
  std::string pageTitle(int index) {
    HWND tabs = reinterpret_cast<HWND>(send(sheet_, PSM_GETTABCONTROL, 0, 0));
    char buffer[128] = {0};
    TCITEMA item{};
    item.mask = TCIF_TEXT;
    item.pszText = buffer;
    item.cchTextMax = sizeof buffer;
    send(tabs, TCM_GETITEMA, index, reinterpret_cast<LPARAM>(&item));
    return buffer;
  }
  // Selecting a page creates its window if it has not been shown before and activates it, so the
  // handle is asked for afterwards.
  HWND page(int index) {
    send(sheet_, PSM_SETCURSEL, index, 0);
    return reinterpret_cast<HWND>(send(sheet_, PSM_GETCURRENTPAGEHWND, 0, 0));
  }
  HWND current() { return reinterpret_cast<HWND>(send(sheet_, PSM_GETCURRENTPAGEHWND, 0, 0)); }

  // Sets the whole text at once, past any filter on typed characters, then sends both
  // notifications itself, so the page's handlers have run when it returns.
  static void type(HWND page, int id, const std::string& value) {
    HWND edit = GetDlgItem(page, id);
    send(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(value.c_str()));
    send(page, WM_COMMAND, MAKEWPARAM(id, EN_UPDATE), reinterpret_cast<LPARAM>(edit));
    send(page, WM_COMMAND, MAKEWPARAM(id, EN_CHANGE), reinterpret_cast<LPARAM>(edit));
  }
  // Returns after the button's handler has finished, so results can be checked at once.
  static void click(HWND page, int id) { send(GetDlgItem(page, id), BM_CLICK, 0, 0); }
  static bool enabled(HWND page, int id) { return IsWindowEnabled(GetDlgItem(page, id)) != FALSE; }
  static void leave(HWND page, int id) {
    send(page, WM_COMMAND, MAKEWPARAM(id, EN_KILLFOCUS), reinterpret_cast<LPARAM>(GetDlgItem(page, id)));
  }
  // Builds the notification a list view sends for a header click, so no mouse position is needed.
  static void clickHeader(HWND page, int column) {
    NMLISTVIEW view{};
    view.hdr.hwndFrom = GetDlgItem(page, IDC_ENTRIES);
    view.hdr.idFrom = IDC_ENTRIES;
    view.hdr.code = LVN_COLUMNCLICK;
    view.iItem = -1;
    view.iSubItem = column;
    send(page, WM_NOTIFY, IDC_ENTRIES, reinterpret_cast<LPARAM>(&view));
  }
  static std::string cell(HWND page, int row, int column) {
    char buffer[256] = {0};
    LVITEMA item{};
    item.iSubItem = column;
    item.pszText = buffer;
    item.cchTextMax = sizeof buffer;
    // The list view lives in the sheet's thread but this process: the
    // record can be passed by address.
    send(GetDlgItem(page, IDC_ENTRIES), LVM_GETITEMTEXTA, row, reinterpret_cast<LPARAM>(&item));
    return buffer;
  }
  static int rows(HWND page) { return static_cast<int>(send(GetDlgItem(page, IDC_ENTRIES), LVM_GETITEMCOUNT, 0, 0)); }

  // A failed read is reported with the value's name and gives an empty text.
  std::string registryText(const std::string& key, const std::string& name) {
    std::string value;
    EXPECT_EQ(kvp::regReadString(key, name, value), kvp::RegError::None) << name;
    return value;
  }

  HMODULE module_ = nullptr;
  AppletProc applet_ = nullptr;
  HooksProc hooks_ = nullptr;
  std::string service_;
  std::thread runner_;
  std::atomic<bool> done_{false};
  DWORD thread_ = 0;
  HWND sheet_ = nullptr;
};

TEST_F(CplTest, AnswersTheControlPanelsMessages) {
  initialise(5);
  EXPECT_NE(applet_(nullptr, CPL_INQUIRE, 0, 0), 0);  // refused: the new inquiry is used
  NEWCPLINFOA info{};
  EXPECT_EQ(applet_(nullptr, CPL_NEWINQUIRE, 0, reinterpret_cast<LPARAM>(&info)), 0);
  // The 32-bit layout of NEWCPLINFOA: five 4-byte fields make 20, the texts of 32, 64 and 128
  // characters make 224, together 244.
  EXPECT_EQ(info.dwSize, 244u);
  EXPECT_EQ(info.dwFlags, 0u);
  EXPECT_EQ(info.dwHelpContext, 0u);
  EXPECT_NE(info.hIcon, nullptr);
  EXPECT_STREQ(info.szName, "Korvane ODBC Server Settings");
  EXPECT_STREQ(info.szInfo, "Configure Korvane ODBC Server Settings");
  EXPECT_STREQ(info.szHelpFile, "");
  EXPECT_EQ(applet_(nullptr, CPL_SELECT, 0, 0), 0);
  EXPECT_EQ(applet_(nullptr, CPL_STOP, 0, 0), 0);
  EXPECT_EQ(applet_(nullptr, 77, 0, 0), 1);
}

TEST_F(CplTest, PageSetFollowsTheWindowsVersion) {
  struct Case {
    int major;
    std::vector<std::string> titles;
  };
  const Case cases[] = {
      {5, {"&Port", "&Permissions", "&NT Service", "&About"}},
      {6, {"&Port", "&Permissions", "&About"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.major);
    initialise(c.major);
    ASSERT_NE(open(), nullptr) << "no sheet appeared";
    ASSERT_EQ(pageCount(), static_cast<int>(c.titles.size()));
    for (size_t i = 0; i < c.titles.size(); ++i) EXPECT_EQ(pageTitle(static_cast<int>(i)), c.titles[i]);
    close(PSBTN_CANCEL);
    // Drops the item, so the next round's CPL_INIT starts from an empty list again.
    applet_(nullptr, CPL_EXIT, 0, 0);
  }
}

TEST_F(CplTest, ParameterTextOpensThatPage) {
  initialise(6);
  ASSERT_NE(open("1"), nullptr);
  EXPECT_NE(GetDlgItem(current(), IDC_ENTRIES), nullptr);  // the Permissions page
  close(PSBTN_CANCEL);
}

TEST_F(CplTest, PortTypedAndAppliedIsStored) {
  initialise(6);
  ASSERT_EQ(kvp::regWriteString(kvs::serverKey(), "Port", "3000"), kvp::RegError::None);
  ASSERT_NE(open(), nullptr);
  HWND port = page(0);
  EXPECT_EQ(text(GetDlgItem(port, IDC_PORT)), "3000");
  type(port, IDC_PORT, "4711");
  // Sent, not posted: the port is stored by the time the call returns.
  send(sheet_, PSM_APPLY, 0, 0);
  EXPECT_EQ(registryText(kvs::serverKey(), "Port"), "4711");

  // A port outside 1..65535 is refused with a message and not stored.
  type(port, IDC_PORT, "70000");
  // Posted, because the handler stays in the refusal message until this thread answers it.
  PostMessageA(sheet_, PSM_APPLY, 0, 0);
  HWND refusal = waitForWindow(thread_, "Korvane ODBC Server");
  ASSERT_NE(refusal, nullptr) << "no message appeared";
  PostMessageA(refusal, WM_COMMAND, IDOK, 0);
  for (DWORD waited = 0; waited < kWaitMs && IsWindow(refusal); waited += 50) Sleep(50);
  EXPECT_EQ(registryText(kvs::serverKey(), "Port"), "4711");
  // Replaces the refused text; with 70000 still there, OK would be refused again and the sheet
  // would stay open.
  type(port, IDC_PORT, "");
  close();
  EXPECT_EQ(registryText(kvs::serverKey(), "Port"), "");  // the server's default port
}

TEST_F(CplTest, PermissionsStoreLookUpSortAndRemove) {
  ASSERT_EQ(kvp::regWriteString(kvs::securityKey(), "SecurityDefault", "FALSE"), kvp::RegError::None);
  ASSERT_EQ(kvp::regWriteString(kvs::securityKey(), "ANN/ACME", "[A][RW][*][*]"), kvp::RegError::None);
  ASSERT_EQ(kvp::regWriteDword(kvs::serverKey(), "WidthColumn2", 77), kvp::RegError::None);
  initialise(5);
  ASSERT_NE(open(), nullptr);
  HWND p = page(1);
  ASSERT_EQ(rows(p), 1);  // SecurityDefault is not listed
  EXPECT_EQ(send(GetDlgItem(p, IDC_ENTRIES), LVM_GETCOLUMNWIDTH, 2, 0), 77);

  type(p, IDC_USER, "JOE");
  type(p, IDC_COMPANY, "ACME");
  EXPECT_TRUE(enabled(p, IDC_ADD));
  EXPECT_FALSE(enabled(p, IDC_UPDATE));
  click(p, IDC_READONLY);
  type(p, IDC_DICTIONARIES, "C:\\DD");
  // Leaving the empty field has to turn it into a star, which then forms the last part of the
  // stored value.
  type(p, IDC_SETTINGS, "");
  leave(p, IDC_SETTINGS);
  EXPECT_EQ(text(GetDlgItem(p, IDC_SETTINGS)), "*");
  click(p, IDC_ADD);
  EXPECT_EQ(registryText(kvs::securityKey(), "JOE/ACME"), "[A][R][C:\\DD][*]");
  ASSERT_EQ(rows(p), 2);
  EXPECT_FALSE(enabled(p, IDC_ADD));
  EXPECT_TRUE(enabled(p, IDC_UPDATE));
  EXPECT_TRUE(enabled(p, IDC_REMOVE));

  clickHeader(p, 2);  // descending first
  EXPECT_EQ(cell(p, 0, 2), "JOE");
  clickHeader(p, 2);
  EXPECT_EQ(cell(p, 0, 2), "ANN");

  // Remove, answering the confirmation with OK.
  PostMessageA(GetDlgItem(p, IDC_REMOVE), BM_CLICK, 0, 0);
  HWND question = waitForWindow(thread_, "Korvane ODBC Server");
  ASSERT_NE(question, nullptr) << "no confirmation appeared";
  PostMessageA(question, WM_COMMAND, IDOK, 0);
  // The removal runs on the sheet's thread after the posted OK, so the row count is polled until
  // only ANN is left.
  for (DWORD waited = 0; waited < kWaitMs && rows(p) != 1; waited += 50) Sleep(50);
  EXPECT_EQ(rows(p), 1);
  std::string gone;
  EXPECT_EQ(kvp::regReadString(kvs::securityKey(), "JOE/ACME", gone), kvp::RegError::NotFound);
  EXPECT_EQ(text(GetDlgItem(p, IDC_USER)), "");

  send(GetDlgItem(p, IDC_ENTRIES), LVM_SETCOLUMNWIDTH, 3, 123);
  // Column widths are saved even when the sheet is cancelled.
  close(PSBTN_CANCEL);
  uint32_t width = 0;
  EXPECT_EQ(kvp::regReadDword(kvs::serverKey(), "WidthColumn3", width), kvp::RegError::None);
  EXPECT_EQ(width, 123u);
}

TEST_F(CplTest, ServicePageInstallsAndUninstalls) {
  ASSERT_EQ(kvp::regWriteString(kvs::serverKey(), "InstallPath", "C:\\kvnsrv32.exe"), kvp::RegError::None);
  initialise(5);
  ASSERT_NE(open(), nullptr);
  HWND p = page(2);
  EXPECT_TRUE(enabled(p, IDC_INSTALL));
  EXPECT_FALSE(enabled(p, IDC_UNINSTALL));
  EXPECT_EQ(text(GetDlgItem(p, IDC_STATUS)), "");
  click(p, IDC_INSTALL);
  EXPECT_EQ(text(GetDlgItem(p, IDC_STATUS)), kvc::kStatusInstalled);
  EXPECT_FALSE(enabled(p, IDC_INSTALL));
  EXPECT_TRUE(enabled(p, IDC_UNINSTALL));
  kvp::ServiceState state = kvp::ServiceState::NotInstalled;
  // Asks the service manager directly, so the result does not rest on the page's own text.
  // Installing does not start the service.
  EXPECT_EQ(kvp::queryServiceState(service_, state), kvp::ServiceError::None);
  EXPECT_EQ(state, kvp::ServiceState::Stopped);

  page(0);
  p = page(2);  // read again on activation
  EXPECT_EQ(text(GetDlgItem(p, IDC_STATUS)), kvc::kStatusInstalled);

  click(p, IDC_UNINSTALL);
  EXPECT_EQ(text(GetDlgItem(p, IDC_STATUS)), kvc::kStatusUninstalled);
  EXPECT_TRUE(enabled(p, IDC_INSTALL));
  EXPECT_EQ(kvp::queryServiceState(service_, state), kvp::ServiceError::None);
  EXPECT_EQ(state, kvp::ServiceState::NotInstalled);
  close();
}

TEST_F(CplTest, AboutPageShowsLinks) {
  initialise(6);
  ASSERT_NE(open(), nullptr);
  // Index 2 is the About page here, because the set for version 6 has no service page.
  HWND p = page(2);
  EXPECT_EQ(text(GetDlgItem(p, IDC_MAKER)), "Ostrel Ltd.");
  // A plain static control answers HTTRANSPARENT and gets no clicks; HTCLIENT shows that the link
  // can be clicked.
  EXPECT_EQ(send(GetDlgItem(p, IDC_MAKER), WM_NCHITTEST, 0, 0), HTCLIENT);
  EXPECT_EQ(text(GetDlgItem(p, IDC_SERVER_VERSION)), "");  // no InstallPath
  close();

  // The version is read from the program InstallPath names (here the applet
  // itself, which carries version information).
  char path[MAX_PATH] = {0};
  GetModuleFileNameA(module_, path, sizeof path);
  ASSERT_EQ(kvp::regWriteString(kvs::serverKey(), "InstallPath", path), kvp::RegError::None);
  // No second CPL_INIT is needed: the item lives until CPL_EXIT, and a new sheet reads InstallPath
  // again.
  ASSERT_NE(open(), nullptr);
  p = page(2);
  EXPECT_EQ(text(GetDlgItem(p, IDC_SERVER_VERSION)), "3.33.1000");
  close();
}

}  // namespace
