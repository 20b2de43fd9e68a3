/*
 * Makes a static control act as a link by replacing its window procedure. A window property leads
 * from the control to its object, so the new procedure can handle clicks and the cursor and pass
 * the rest to the previous one. A click opens the target; success marks the link as followed,
 * which changes the colour that colour() sets at the next repaint.
 */
#include "cpanel/win/static_link.h"

#include <shellapi.h>

#include "cpanel/win/property_page.h"

namespace kvw {

namespace {
const char* kLinkProperty = "KvncfgStaticLink";
}

CStaticLink::~CStaticLink() {
  if (underlined_ != nullptr) DeleteObject(underlined_);
}

void CStaticLink::attach(HWND control) {
  if (control == nullptr) return;
  hwnd_ = control;
  // Set before the procedure is replaced, so that windowProc() finds the object from its first
  // message on.
  SetPropA(control, kLinkProperty, this);
  previous_ = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(control, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CStaticLink::windowProc)));
}

HBRUSH CStaticLink::colour(HDC dc) {
  // The underlined copy of the control's font is made once and kept until the destructor; if that
  // fails, the text is drawn in the font already selected.
  if (underlined_ == nullptr) {
    HFONT font = reinterpret_cast<HFONT>(SendMessageA(hwnd_, WM_GETFONT, 0, 0));
    LOGFONTA face{};
    if (font != nullptr && GetObjectA(font, sizeof face, &face) != 0) {
      face.lfUnderline = TRUE;
      underlined_ = CreateFontIndirectA(&face);
    }
  }
  if (underlined_ != nullptr) SelectObject(dc, underlined_);
  SetTextColor(dc, followed_ ? RGB(128, 0, 128) : RGB(0, 0, 255));
  SetBkMode(dc, TRANSPARENT);
  // A null brush and transparent text let the dialog's background show through.
  return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
}

std::string CStaticLink::target() {
  if (target_.empty()) {
    target_ = loadText(static_cast<UINT>(GetDlgCtrlID(hwnd_)));
    if (target_.empty()) {
      char text[512] = {0};
      GetWindowTextA(hwnd_, text, sizeof text);
      target_ = text;
    }
  }
  return target_;
}

void CStaticLink::follow() {
  HINSTANCE result = ShellExecuteA(nullptr, "open", target().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // ShellExecuteA reports success with a value above 32.
  if (reinterpret_cast<INT_PTR>(result) <= 32) {
    MessageBeep(0xFFFFFFFF);
    return;
  }
  followed_ = true;
  // The repaint makes the control ask for its colours again.
  InvalidateRect(hwnd_, nullptr, TRUE);
}

LRESULT CALLBACK CStaticLink::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CStaticLink* self = static_cast<CStaticLink*>(GetPropA(hwnd, kLinkProperty));
  if (self == nullptr) return DefWindowProcA(hwnd, message, wParam, lParam);
  switch (message) {
    case WM_NCHITTEST:
      // A plain static control may report itself as transparent to the mouse; claiming the client
      // area makes clicks arrive here.
      return HTCLIENT;
    case WM_LBUTTONDOWN:
      self->follow();
      return 0;
    case WM_SETCURSOR: {
      // The system's hand cursor (loaded once; the default stays if missing).
      static HCURSOR hand = LoadCursorA(nullptr, MAKEINTRESOURCEA(32649));
      if (hand != nullptr) {
        SetCursor(hand);
        return TRUE;
      }
      break;
    }
    case WM_NCDESTROY: {
      // This is the window's last message: the link is undone first, then the previous procedure,
      // kept in a local, still receives the message for its own cleanup.
      WNDPROC previous = self->previous_;
      RemovePropA(hwnd, kLinkProperty);
      SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
      self->hwnd_ = nullptr;
      return CallWindowProcA(previous, hwnd, message, wParam, lParam);
    }
    default:
      break;
  }
  return CallWindowProcA(self->previous_, hwnd, message, wParam, lParam);
}

}  // namespace kvw
