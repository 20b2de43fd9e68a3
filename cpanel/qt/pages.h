// The pages of the Qt sheet.
#pragma once

#include <vector>

#include "cpanel/model/permission_list.h"
#include "cpanel/model/service_page.h"
#include "cpanel/qt/sheet.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace kvcqt {

class PortPage : public SheetPage {
 public:
  explicit PortPage(QWidget* parent = nullptr);
  bool apply() override;
  QLineEdit* port() const { return port_; }

 private:
  QLineEdit* port_;
  bool modified_ = false;
};

class PermissionsPage : public SheetPage {
 public:
  explicit PermissionsPage(QWidget* parent = nullptr);
  ~PermissionsPage() override;  // saves the column widths
  bool apply() override;        // stores the entry, as Add does

  // Reloads the list from the registry.
  void reload();
  // Copies the selected row into the edits (double click).
  void copySelectedRow();
  // A click on a column header.
  void sortBy(int column);
  // "&Remove": asks, then removes.
  void removeTyped();

  QLineEdit* user() const { return user_; }
  QLineEdit* company() const { return company_; }
  QLineEdit* dictionaries() const { return dictionaries_; }
  QLineEdit* settings() const { return settings_; }
  QCheckBox* readOnly() const { return readOnly_; }
  QCheckBox* denied() const { return denied_; }
  QPushButton* addButton() const { return add_; }
  QPushButton* updateButton() const { return update_; }
  QPushButton* removeButton() const { return remove_; }
  QTreeWidget* list() const { return list_; }

 private:
  kvc::EntryInput typed() const;
  bool store();
  void lookUp();
  void markModified();
  void fillList();

  QLineEdit* user_;
  QLineEdit* company_;
  QLineEdit* dictionaries_;
  QLineEdit* settings_;
  QCheckBox* readOnly_;
  QCheckBox* denied_;
  QPushButton* add_;
  QPushButton* update_;
  QPushButton* remove_;
  QTreeWidget* list_;
  std::vector<kvc::PermissionEntry> rows_;
  kvc::ColumnSort sort_;
  bool modified_ = false;
};

class ServicePage : public SheetPage {
 public:
  explicit ServicePage(QWidget* parent = nullptr);
  void activate() override;
  void install();
  void uninstall();

  QPushButton* installButton() const { return install_; }
  QPushButton* uninstallButton() const { return uninstall_; }
  QLabel* status() const { return status_; }

 private:
  void show(const kvc::ServicePageState& state);

  QPushButton* install_;
  QPushButton* uninstall_;
  QLabel* status_;
};

class AboutPage : public SheetPage {
 public:
  explicit AboutPage(QWidget* parent = nullptr);
  QLabel* serverVersion() const { return serverVersion_; }

 private:
  QLabel* serverVersion_;
};

// A page text as the label shows it: "\r\n" and "\r" become line feeds.
QString pageText(const char* text);

}  // namespace kvcqt
