// The Control Panel side of kvncfg.cpl: the application object answering
// CPlApplet and its one item.
#pragma once
#include <windows.h>
#include <cpl.h>
#include <memory>
#include <vector>

namespace kvw {

// One Control Panel item: icon and strings of resource `resourceId`, shows a
// CKvnPropSheet. The old-style inquiry is refused so that the Control Panel
// asks with CPL_NEWINQUIRE.
class CCPApplet {
 public:
  explicit CCPApplet(UINT resourceId) : resourceId_(resourceId) {}
  LONG newInquire(NEWCPLINFOA* info);
  // Runs the sheet with `parent` as its owner; `parameter` (may be null) is
  // the index of the first page as text.
  LONG run(HWND parent, const char* parameter);

 private:
  UINT resourceId_;
};

class CControlPanelApp {
 public:
  LONG onMessage(HWND hwnd, UINT message, LPARAM lParam1, LPARAM lParam2);

 private:
  CCPApplet* item(LPARAM index);
  std::vector<std::unique_ptr<CCPApplet>> applets_;
};

// The library's one application object.
class CMyControlPanelApp : public CControlPanelApp {};
CMyControlPanelApp& theApp();

}  // namespace kvw
