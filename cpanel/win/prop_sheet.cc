/*
 * Builds the page objects that suit the running system and shows them in a modal property sheet.
 * The constructor fixes the page set; each doModal() call then creates new page handles from those
 * objects and hands them to PropertySheetA. The page objects themselves stay in pages_.
 */
#include "cpanel/win/prop_sheet.h"

#include <string>

#include "cpanel/model/applet_start.h"
#include "cpanel/win/nt_family.h"
#include "cpanel/win/pages.h"
#include "cpanel/win/resource.h"

namespace kvw {

CKvnPropSheet::CKvnPropSheet() {
  icon_ = LoadIconA(moduleInstance(), MAKEINTRESOURCEA(IDI_APPLET));
  // The version is asked once, here, so a test override must be set before the sheet is
  // constructed.
  for (kvc::PageId id : kvc::sheetPages(ntFamilyBelowVersion6())) {
    switch (id) {
      case kvc::PageId::Port: pages_.emplace_back(new PortPageDlg()); break;
      case kvc::PageId::Permissions: pages_.emplace_back(new SecurityPageDlg()); break;
      case kvc::PageId::Service: pages_.emplace_back(new ServicesPageDlg()); break;
      case kvc::PageId::About: pages_.emplace_back(new AboutPageDlg()); break;
    }
  }
}

int CALLBACK CKvnPropSheet::sheetCallback(HWND hwnd, UINT message, LPARAM) {
  if (message == PSCB_INITIALIZED) {
    // A static callback cannot reach icon_, so the icon is loaded again; LoadIconA returns a
    // shared icon that needs no destroying.
    HICON icon = LoadIconA(moduleInstance(), MAKEINTRESOURCEA(IDI_APPLET));
    SendMessageA(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageA(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }
  return 0;
}

INT_PTR CKvnPropSheet::doModal(HWND parent) {
  std::vector<HPROPSHEETPAGE> handles;
  for (auto& page : pages_) {
    HPROPSHEETPAGE handle = page->create();
    if (handle == nullptr) {
      // No sheet has taken these handles over yet, so they are destroyed here.
      for (HPROPSHEETPAGE h : handles) DestroyPropertySheetPage(h);
      return -1;
    }
    handles.push_back(handle);
  }
  std::string caption = loadText(IDS_CAPTION);
  PROPSHEETHEADERA header{};
  header.dwSize = sizeof header;
  header.dwFlags = PSH_USEHICON | PSH_USECALLBACK;
  header.hwndParent = parent;
  header.hInstance = moduleInstance();
  header.hIcon = icon_;
  header.pszCaption = caption.c_str();
  header.nPages = static_cast<UINT>(handles.size());
  // An index past the end falls back to the first page: with 3 handles, index 3 opens page 0.
  header.nStartPage = startPage_ < handles.size() ? static_cast<UINT>(startPage_) : 0;
  header.phpage = handles.data();
  header.pfnCallback = &CKvnPropSheet::sheetCallback;
  return PropertySheetA(&header);
}

}  // namespace kvw
