// A thin layer over the Win32 property sheet: a page object owns its
// PROPSHEETPAGEA and receives the page's messages as virtual calls. The page
// object outlives its window (the sheet deletes pages after PropertySheetA
// returns).
#pragma once
#include <windows.h>
#include <commctrl.h>
#include <string>

namespace kvw {

HINSTANCE moduleInstance();
void setModuleInstance(HINSTANCE instance);
// String resource `id` of the applet ("" when missing).
std::string loadText(UINT id);

class CPropertyPage {
 public:
  explicit CPropertyPage(UINT templateId);
  virtual ~CPropertyPage() = default;
  HPROPSHEETPAGE create();
  HWND hwnd() const { return hwnd_; }

 protected:
  virtual void onInitDialog() {}
  virtual void onCommand(int /*id*/, int /*code*/) {}
  // WM_NOTIFY from a child control; returns the message's result.
  virtual LRESULT onNotify(NMHDR* /*header*/) { return 0; }
  virtual void onSetActive() {}
  // OK or Apply: false keeps the sheet open on this page.
  virtual bool onApply() { return true; }
  virtual void onDestroy() {}
  // Colour requests of static controls; nullptr for the default handling.
  virtual HBRUSH onCtlColorStatic(HDC /*dc*/, HWND /*control*/) { return nullptr; }

  void setModified();
  std::string itemText(int id, size_t limit = 2048) const;
  void setItemText(int id, const std::string& text);
  void enableItem(int id, bool enabled);
  bool checked(int id) const;
  void setChecked(int id, bool on);
  int messageBox(const std::string& text, UINT flags);

 private:
  static INT_PTR CALLBACK dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  PROPSHEETPAGEA page_{};
  HWND hwnd_ = nullptr;
};

}  // namespace kvw
