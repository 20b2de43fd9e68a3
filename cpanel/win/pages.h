// The pages of the settings sheet, on the toolkit-free model of
// cpanel/model/.
#pragma once
#include <vector>

#include "cpanel/model/permission_entry.h"
#include "cpanel/model/permission_list.h"
#include "cpanel/model/service_page.h"
#include "cpanel/win/property_page.h"
#include "cpanel/win/static_link.h"

namespace kvw {

// Holds no copy of the port: the text is loaded into the edit field at the start and read back
// from it on Apply.
class PortPageDlg : public CPropertyPage {
 public:
  PortPageDlg();

 protected:
  void onInitDialog() override;
  void onCommand(int id, int code) override;
  bool onApply() override;
};

// Edits one entry at a time in the fields, while the list shows all loaded entries.
class SecurityPageDlg : public CPropertyPage {
 public:
  SecurityPageDlg();

 protected:
  void onInitDialog() override;
  void onCommand(int id, int code) override;
  LRESULT onNotify(NMHDR* header) override;
  bool onApply() override;
  void onDestroy() override;

 private:
  HWND list() const;
  void loadList();
  void fillList();
  void lookUp();
  void copySelectedRow();
  kvc::EntryInput input() const;
  // Stores the typed entry; false when it was refused or failed.
  bool store();
  void remove();
  // Element n belongs to list row n; whoever reorders or reloads it must call fillList().
  std::vector<kvc::PermissionEntry> entries_;
  kvc::ColumnSort sort_;
};

// Each action returns a complete page state, which show() copies to the controls.
class ServicesPageDlg : public CPropertyPage {
 public:
  ServicesPageDlg();

 protected:
  void onInitDialog() override;
  void onCommand(int id, int code) override;
  void onSetActive() override;

 private:
  void show(const kvc::ServicePageState& state);
};

class AboutPageDlg : public CPropertyPage {
 public:
  AboutPageDlg();

 protected:
  void onInitDialog() override;
  HBRUSH onCtlColorStatic(HDC dc, HWND control) override;

 private:
  // The control keeps a raw pointer to this object, so it has to live as long as the control's
  // window; the page object does.
  CStaticLink maker_;
  CStaticLink support_;
};

}  // namespace kvw
