// CStaticLink: a static text control that behaves as a hyperlink. It is
// attached to a dialog's control by subclassing; the page forwards its
// WM_CTLCOLORSTATIC for the control to colour().
#pragma once
#include <windows.h>
#include <string>

namespace kvw {

class CStaticLink {
 public:
  ~CStaticLink();
  void attach(HWND control);
  HWND hwnd() const { return hwnd_; }
  bool followed() const { return followed_; }
  HBRUSH colour(HDC dc);
  // The target opened on a click: the string resource named by the control's
  // identifier, else the control's text.
  std::string target();

 private:
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void follow();
  HWND hwnd_ = nullptr;
  WNDPROC previous_ = nullptr;
  std::string target_;
  bool followed_ = false;
  HFONT underlined_ = nullptr;
};

}  // namespace kvw
