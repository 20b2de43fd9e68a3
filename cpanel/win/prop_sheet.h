// CKvnPropSheet: the settings sheet with its page set (the NT Service page
// only on systems of the NT family below version 6).
#pragma once
#include <windows.h>
#include <memory>
#include <vector>

#include "cpanel/win/property_page.h"

namespace kvw {

class CKvnPropSheet {
 public:
  CKvnPropSheet();
  size_t pageCount() const { return pages_.size(); }
  void setActivePage(size_t index) { startPage_ = index; }
  // Shows the sheet modally; returns PropertySheetA's result (-1: it could
  // not be created).
  INT_PTR doModal(HWND parent);

 private:
  static int CALLBACK sheetCallback(HWND hwnd, UINT message, LPARAM lParam);
  std::vector<std::unique_ptr<CPropertyPage>> pages_;
  size_t startPage_ = 0;
  HICON icon_ = nullptr;
};

}  // namespace kvw
