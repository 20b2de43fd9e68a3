/*
 * Routes the window messages of a property page to the virtual methods of a C++ object and wraps
 * the common control calls. The object's address travels in the page structure's lParam, is stored
 * in the dialog's user data at WM_INITDIALOG and is read from there for each later message until
 * WM_DESTROY clears it. The module instance is shared by all pages and must be set before they are
 * constructed.
 */
#include "cpanel/win/property_page.h"

#include <vector>

#include "cpanel/model/outcome.h"

namespace kvw {

namespace {
HINSTANCE gInstance = nullptr;
}

HINSTANCE moduleInstance() { return gInstance; }
void setModuleInstance(HINSTANCE instance) { gInstance = instance; }

std::string loadText(UINT id) {
  char buffer[1024];
  // Returns 0 for a missing string; a longer one is cut to 1023 characters plus the terminator.
  int n = LoadStringA(gInstance, id, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

CPropertyPage::CPropertyPage(UINT templateId) {
  page_.dwSize = sizeof page_;
  page_.dwFlags = PSP_DEFAULT;
  page_.hInstance = gInstance;
  page_.pszTemplate = MAKEINTRESOURCEA(templateId);
  page_.pfnDlgProc = &CPropertyPage::dialogProc;
  // The dialog procedure gets the object back from this address, so the object must not move or be
  // copied.
  page_.lParam = reinterpret_cast<LPARAM>(this);
}

HPROPSHEETPAGE CPropertyPage::create() { return CreatePropertySheetPageA(&page_); }

INT_PTR CALLBACK CPropertyPage::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CPropertyPage* self;
  if (message == WM_INITDIALOG) {
    self = reinterpret_cast<CPropertyPage*>(reinterpret_cast<PROPSHEETPAGEA*>(lParam)->lParam);
    // The pointer and hwnd_ are set before onInitDialog(), because filling controls there can send
    // notifications back through this procedure.
    SetWindowLongPtrA(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
    self->hwnd_ = hwnd;
    self->onInitDialog();
    return TRUE;
  }
  self = reinterpret_cast<CPropertyPage*>(GetWindowLongPtrA(hwnd, DWLP_USER));
  // Some messages arrive before WM_INITDIALOG or after WM_DESTROY, when no object is attached.
  if (self == nullptr) return FALSE;
  switch (message) {
    case WM_COMMAND:
      self->onCommand(LOWORD(wParam), HIWORD(wParam));
      return TRUE;
    case WM_NOTIFY: {
      NMHDR* header = reinterpret_cast<NMHDR*>(lParam);
      LRESULT result = 0;
      // Notifications from the sheet come from the parent window; the rest come from the page's
      // own controls.
      if (header->hwndFrom == GetParent(hwnd)) {
        if (header->code == PSN_SETACTIVE) {
          self->onSetActive();
        } else if (header->code == PSN_APPLY) {
          result = self->onApply() ? PSNRET_NOERROR : PSNRET_INVALID_NOCHANGEPAGE;
        } else if (header->code == PSN_KILLACTIVE) {
          // FALSE allows the page to lose the activation.
          result = FALSE;
        }
      } else {
        result = self->onNotify(header);
      }
      // A dialog procedure's return value only says that the message was handled; the actual
      // result has to go through DWLP_MSGRESULT.
      SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, result);
      return TRUE;
    }
    case WM_CTLCOLORSTATIC: {
      HBRUSH brush = self->onCtlColorStatic(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
      // This message is an exception: the brush is returned directly, and a null one means default
      // handling.
      return reinterpret_cast<INT_PTR>(brush);
    }
    case WM_DESTROY:
      // Runs while hwnd_ is still set, so the override can still read its controls.
      self->onDestroy();
      self->hwnd_ = nullptr;
      SetWindowLongPtrA(hwnd, DWLP_USER, 0);
      return FALSE;
    default:
      return FALSE;
  }
}

void CPropertyPage::setModified() { SendMessageA(GetParent(hwnd_), PSM_CHANGED, reinterpret_cast<WPARAM>(hwnd_), 0); }

std::string CPropertyPage::itemText(int id, size_t limit) const {
  // One extra byte for the terminator: limit 5 gives a buffer of 6 and at most 5 characters, and
  // longer text is cut.
  std::vector<char> buffer(limit + 1, '\0');
  int n = GetDlgItemTextA(hwnd_, id, buffer.data(), static_cast<int>(buffer.size()));
  return std::string(buffer.data(), n > 0 ? static_cast<size_t>(n) : 0);
}

void CPropertyPage::setItemText(int id, const std::string& text) { SetDlgItemTextA(hwnd_, id, text.c_str()); }
void CPropertyPage::enableItem(int id, bool enabled) { EnableWindow(GetDlgItem(hwnd_, id), enabled ? TRUE : FALSE); }
bool CPropertyPage::checked(int id) const { return IsDlgButtonChecked(hwnd_, id) == BST_CHECKED; }
void CPropertyPage::setChecked(int id, bool on) { CheckDlgButton(hwnd_, id, on ? BST_CHECKED : BST_UNCHECKED); }

int CPropertyPage::messageBox(const std::string& text, UINT flags) {
  return MessageBoxA(hwnd_, text.c_str(), kvc::kMessageCaption, flags);
}

}  // namespace kvw
