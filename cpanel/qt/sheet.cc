// The Qt settings sheet.
#include "cpanel/qt/sheet.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "cpanel/model/about_page.h"
#include "cpanel/model/applet_start.h"
#include "cpanel/model/outcome.h"
#include "cpanel/model/port_page.h"
#include "cpanel/model/service_page.h"
#include "cpanel/qt/pages.h"

namespace kvcqt {

// Returns a reference to one shared object, so replacing its warn or confirm changes what all
// pages use from then on.
Prompter& prompter() {
  static Prompter p{
      [](const QString& text) {
        QMessageBox::warning(nullptr, QString::fromLatin1(kvc::kMessageCaption), text);
      },
      [](const QString& text) {
        // Closing the box without choosing counts as Cancel, so the answer is false.
        return QMessageBox::warning(nullptr, QString::fromLatin1(kvc::kMessageCaption), text,
                                    QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
      }};
  return p;
}

Sheet::Sheet(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromLatin1(kvc::kSheetCaption));
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  layout->addWidget(tabs_);
  buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
  layout->addWidget(buttons_);
  QPushButton* applyButton = buttons_->button(QDialogButtonBox::Apply);
  applyButton->setEnabled(false);

  // Each page goes into pages_ and tabs_ in the same turn, so a tab index is also the index for
  // page().
  for (kvc::PageId id : kvc::sheetPages(true)) {
    SheetPage* page = nullptr;
    const char* title = "";
    switch (id) {
      case kvc::PageId::Port: page = new PortPage(this); title = kvc::kPortPageTitle; break;
      case kvc::PageId::Permissions: page = new PermissionsPage(this); title = kvc::kPermissionsPageTitle; break;
      case kvc::PageId::Service: page = new ServicePage(this); title = kvc::kServicePageTitle; break;
      case kvc::PageId::About: page = new AboutPage(this); title = kvc::kAboutPageTitle; break;
    }
    // Set after construction, so onModified is still empty while a page's constructor runs; the
    // pages test it before calling.
    page->onModified = [applyButton] { applyButton->setEnabled(true); };
    pages_.push_back(page);
    tabs_->addTab(page, QString::fromLatin1(title));
  }
  // Connected after the tabs are added, so adding the first one does not activate it. The index is
  // -1 when no tab is left.
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    if (index >= 0) page(index)->activate();
  });
  connect(applyButton, &QPushButton::clicked, this, [this, applyButton] {
    if (applyAll()) applyButton->setEnabled(false);
  });
  connect(buttons_, &QDialogButtonBox::accepted, this, [this] {
    // If a page refuses, the dialog stays open.
    if (applyAll()) accept();
  });
  connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

bool Sheet::applyAll() {
  // Stops at the first refusal in tab order. Pages before it have already stored their settings,
  // and nothing is rolled back.
  for (SheetPage* p : pages_) {
    if (!p->apply()) return false;
  }
  return true;
}

int runSheet(int argc, char** argv) {
  QApplication app(argc, argv);
  // Must come before the sheet is built, because the page constructors already load the stored
  // settings. QApplication comes first of all, as widgets need it.
  kvc::runStartMigration();
  Sheet sheet;
  sheet.exec();
  // The status is 0 whether the sheet was closed with OK or Cancel.
  return 0;
}

}  // namespace kvcqt
