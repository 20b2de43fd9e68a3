// The settings sheet on Linux: a Qt dialog with the pages Port,
// Permissions, Service and About over the applet's model (cpanel/model/),
// with OK, Cancel and Apply as a property sheet has them.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <vector>

class QDialogButtonBox;
class QTabWidget;

namespace kvcqt {

// How a page asks the user: a warning (OK only) or a question (OK and
// Cancel; true for OK). Tests replace it to answer without a window.
struct Prompter {
  std::function<void(const QString& text)> warn;
  std::function<bool(const QString& text)> confirm;
};
// The prompter the pages use; the default shows message boxes with the
// caption "Korvane ODBC Server" and a warning icon.
Prompter& prompter();

// One page of the sheet.
class SheetPage : public QWidget {
 public:
  explicit SheetPage(QWidget* parent = nullptr) : QWidget(parent) {}
  // OK or Apply: stores the page's settings; false keeps the sheet open.
  virtual bool apply() { return true; }
  // The page becomes the active page.
  virtual void activate() {}
  // Called by the page when the user changed something (enables Apply).
  std::function<void()> onModified;
};

class Sheet : public QDialog {
 public:
  explicit Sheet(QWidget* parent = nullptr);
  QTabWidget* tabs() const { return tabs_; }
  QDialogButtonBox* buttons() const { return buttons_; }
  SheetPage* page(int index) const { return pages_.at(static_cast<size_t>(index)); }
  // Applies every page (as Apply does); false when a page refused.
  bool applyAll();

 private:
  QTabWidget* tabs_;
  QDialogButtonBox* buttons_;
  std::vector<SheetPage*> pages_;
};

// The program's sheet: runs the migration, shows the sheet modally; the exit
// status of the program.
int runSheet(int argc, char** argv);

}  // namespace kvcqt
