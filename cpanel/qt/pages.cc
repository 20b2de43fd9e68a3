// The pages of the Qt sheet, on the applet's model.
#include "cpanel/qt/pages.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QEvent>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "cpanel/model/about_page.h"
#include "cpanel/model/port_page.h"

namespace kvcqt {
namespace {

QString latin(const char* text) { return QString::fromLatin1(text); }
// Passes the length, so a zero byte inside the string does not cut the text short.
QString latin(const std::string& text) { return QString::fromLatin1(text.data(), static_cast<int>(text.size())); }
// The reverse of latin(): Latin-1 maps one byte to one character, so model text survives the round
// trip. Typed characters outside Latin-1 do not.
std::string bytes(const QString& text) { return text.toLatin1().toStdString(); }

// Shows a refused or failed result; true when it was Done.
bool shown(const kvc::Result& r) {
  if (r.ok()) return true;
  prompter().warn(latin(r.message));
  return false;
}

// An edit that loses the focus while empty gets "*".
class StarOnLeaving : public QObject {
 public:
  using QObject::QObject;
  // The cast holds only while this filter is installed on QLineEdit objects alone. Returning false
  // lets the edit handle the event as well.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::FocusOut) {
      auto* edit = static_cast<QLineEdit*>(watched);
      const std::string after = kvc::textAfterFocusLoss(bytes(edit->text()));
      // Setting an unchanged text would still drop the edit's selection and undo history, so it is
      // skipped.
      if (latin(after) != edit->text()) edit->setText(latin(after));
    }
    return false;
  }
};

}  // namespace

QString pageText(const char* text) {
  QString s = latin(text);
  // Pairs go first. "\r\nA" becomes "\nA"; with single carriage returns replaced first it would
  // become "\n\nA", with an extra empty line.
  s.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  s.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return s;
}

// ---- Port -------------------------------------------------------------------

PortPage::PortPage(QWidget* parent) : SheetPage(parent) {
  auto* layout = new QVBoxLayout(this);
  auto* row = new QHBoxLayout();
  auto* label = new QLabel(latin(kvc::kPortLabel), this);
  port_ = new QLineEdit(this);
  port_->setObjectName("port");
  port_->setMaxLength(static_cast<int>(kvc::kPortDigits));
  // Zero digits are allowed so that the user can clear the edit while typing. Whether the final
  // text is acceptable is left to storePort().
  port_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,5}"), port_));
  label->setBuddy(port_);
  row->addWidget(label);
  row->addWidget(port_);
  layout->addLayout(row);
  layout->addWidget(new QLabel(pageText(kvc::kPortExplanation), this));
  layout->addStretch();
  std::string text;
  kvc::Result r = kvc::loadPort(text);
  // Set before textChanged is connected below, so that loading the stored port does not mark the
  // page as modified.
  port_->setText(latin(text));
  if (!r.ok()) prompter().warn(latin(r.message));
  connect(port_, &QLineEdit::textChanged, this, [this] {
    modified_ = true;
    if (onModified) onModified();
  });
}

bool PortPage::apply() {
  // An untouched page writes nothing and raises no warning, even if the port could not be loaded.
  if (!modified_) return true;
  // On failure modified_ stays true, so the next OK or Apply tries to store the port again.
  if (!shown(kvc::storePort(bytes(port_->text())))) return false;
  modified_ = false;
  return true;
}

// ---- Permissions ---------------------------------------------------------------

PermissionsPage::PermissionsPage(QWidget* parent) : SheetPage(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(latin(kvc::kPermissionsHeading), this));
  auto* grid = new QGridLayout();
  auto edit = [this](const char* name, size_t limit) {
    auto* e = new QLineEdit(this);
    e->setObjectName(name);
    e->setMaxLength(static_cast<int>(limit));
    return e;
  };
  user_ = edit("user", kvc::kUserLimit);
  company_ = edit("company", kvc::kCompanyLimit);
  dictionaries_ = edit("dictionaries", kvc::kListLimit);
  settings_ = edit("settings", kvc::kListLimit);
  const std::pair<const char*, QLineEdit*> edits[] = {{kvc::kUserLabel, user_},
                                                      {kvc::kCompanyLabel, company_},
                                                      {kvc::kDictionaryLabel, dictionaries_},
                                                      {kvc::kSettingsLabel, settings_}};
  int r = 0;
  for (const auto& e : edits) {
    auto* label = new QLabel(latin(e.first), this);
    label->setBuddy(e.second);
    grid->addWidget(label, r, 0);
    grid->addWidget(e.second, r, 1);
    ++r;
  }
  readOnly_ = new QCheckBox(latin(kvc::kReadOnlyLabel), this);
  denied_ = new QCheckBox(latin(kvc::kDeniedLabel), this);
  readOnly_->setLayoutDirection(Qt::RightToLeft);  // the text left of the box
  denied_->setLayoutDirection(Qt::RightToLeft);
  grid->addWidget(readOnly_, 0, 2);
  grid->addWidget(denied_, 1, 2);
  add_ = new QPushButton(latin(kvc::kAddButton), this);
  update_ = new QPushButton(latin(kvc::kUpdateButton), this);
  remove_ = new QPushButton(latin(kvc::kRemoveButton), this);
  // The edits start empty, and the buttons stay off until lookUp() or copySelectedRow() enables
  // them.
  add_->setEnabled(false);
  update_->setEnabled(false);
  remove_->setEnabled(false);
  grid->addWidget(add_, 0, 3);
  grid->addWidget(update_, 1, 3);
  grid->addWidget(remove_, 2, 3);
  layout->addLayout(grid);

  list_ = new QTreeWidget(this);
  list_->setObjectName("entries");
  list_->setRootIsDecorated(false);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  // The widget must not sort by itself: copySelectedRow() uses an item's position as the index
  // into rows_, so sorting is done on rows_ and the list refilled.
  list_->setSortingEnabled(false);
  QStringList titles;
  for (const char* t : kvc::kColumnTitles) titles << latin(t);
  list_->setHeaderLabels(titles);
  // With the widget's own sorting off, header clicks still have to arrive as sectionClicked for
  // sortBy().
  list_->header()->setSectionsClickable(true);
  list_->header()->setStretchLastSection(false);
  int widths[kvc::kColumnCount];
  kvc::loadColumnWidths(widths);
  // Needs the columns that setHeaderLabels() created above.
  for (int c = 0; c < kvc::kColumnCount; ++c) list_->setColumnWidth(c, widths[c]);
  layout->addWidget(list_);

  // textChanged also fires when the program sets the text, so the buttons follow a copied row or
  // cleared edits as well as typing.
  for (QLineEdit* e : {user_, company_}) connect(e, &QLineEdit::textChanged, this, [this] { lookUp(); });
  auto* leaving = new StarOnLeaving(this);
  for (QLineEdit* e : {user_, company_, dictionaries_, settings_}) {
    // textEdited fires for the user's typing only. Copying a row, clearing the edits or filling in
    // "*" therefore does not mark the page as modified.
    connect(e, &QLineEdit::textEdited, this, [this] { markModified(); });
    e->installEventFilter(leaving);
  }
  // Uses clicked because setChecked() does not emit it, so copying a row leaves the page
  // unmodified.
  for (QCheckBox* b : {readOnly_, denied_}) connect(b, &QCheckBox::clicked, this, [this] { markModified(); });
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { copySelectedRow(); });
  connect(list_->header(), &QHeaderView::sectionClicked, this, [this](int c) { sortBy(c); });
  connect(add_, &QPushButton::clicked, this, [this] { store(); });
  connect(update_, &QPushButton::clicked, this, [this] { store(); });
  connect(remove_, &QPushButton::clicked, this, [this] { removeTyped(); });
  // Comes last because it fills list_, which must exist with its columns by now.
  reload();
}

// Runs however the sheet was closed, so widths are kept after Cancel too. The list is a child
// widget and is still alive here, as QWidget deletes its children later.
PermissionsPage::~PermissionsPage() {
  int widths[kvc::kColumnCount];
  for (int c = 0; c < kvc::kColumnCount; ++c) widths[c] = list_->columnWidth(c);
  kvc::saveColumnWidths(widths);
}

kvc::EntryInput PermissionsPage::typed() const {
  kvc::EntryInput in;
  in.user = bytes(user_->text());
  in.company = bytes(company_->text());
  in.denied = denied_->isChecked();
  in.readOnly = readOnly_->isChecked();
  in.dictionaries = bytes(dictionaries_->text());
  in.settings = bytes(settings_->text());
  return in;
}

// Shared by Add, Update and apply(). The model may accept the input without storing anything; then
// the list is left alone, but the page still counts as unmodified. A refused entry keeps modified_
// as it was.
bool PermissionsPage::store() {
  bool stored = false;
  if (!shown(kvc::storeEntry(typed(), &stored))) return false;
  if (stored) {
    reload();
    // The edits' text has not changed, so no textChanged signal would refresh the buttons after
    // the entry was stored.
    lookUp();
  }
  modified_ = false;
  return true;
}

// An unmodified page succeeds without calling store(), so OK does not store a row that was merely
// copied into the edits.
bool PermissionsPage::apply() { return !modified_ || store(); }

void PermissionsPage::lookUp() {
  const kvc::EntryButtons b = kvc::lookUpButtons(bytes(user_->text()), bytes(company_->text()));
  add_->setEnabled(b.add);
  update_->setEnabled(b.update);
  remove_->setEnabled(b.remove);
}

// The model judges by the user and company texts alone, so an edit to a list or a check box counts
// only when those two qualify.
void PermissionsPage::markModified() {
  if (!kvc::marksPageModified(bytes(user_->text()), bytes(company_->text()))) return;
  modified_ = true;
  if (onModified) onModified();
}

void PermissionsPage::reload() {
  // The list is refilled before the warning, so that it already matches rows_ while the message is
  // open, even after a failed load.
  kvc::Result r = kvc::loadEntries(rows_);
  fillList();
  if (!r.ok()) prompter().warn(latin(r.message));
}

void PermissionsPage::fillList() {
  // Rebuilds the list from scratch in the order of rows_, which keeps item i showing rows_[i]. The
  // selection is lost.
  list_->clear();
  for (const kvc::PermissionEntry& e : rows_) {
    QStringList texts;
    for (int c = 0; c < kvc::kColumnCount; ++c) texts << latin(e.column(c));
    list_->addTopLevelItem(new QTreeWidgetItem(texts));
  }
}

void PermissionsPage::copySelectedRow() {
  QTreeWidgetItem* item = list_->currentItem();
  if (item == nullptr) return;
  const int index = list_->indexOfTopLevelItem(item);
  // indexOfTopLevelItem() gives -1 for an item it does not find, so the sign is tested before the
  // cast to an unsigned type.
  if (index < 0 || static_cast<size_t>(index) >= rows_.size()) return;
  const kvc::EntryInput in = kvc::inputFromEntry(rows_[static_cast<size_t>(index)]);
  denied_->setChecked(in.denied);
  readOnly_->setChecked(in.readOnly);
  user_->setText(latin(in.user));
  company_->setText(latin(in.company));
  dictionaries_->setText(latin(in.dictionaries));
  settings_->setText(latin(in.settings));
  // Must follow the setText() calls: each change to user or company runs lookUp(), which would
  // overwrite these two states.
  update_->setEnabled(true);
  remove_->setEnabled(true);
}

void PermissionsPage::sortBy(int column) {
  // Reorders rows_ itself before the refill, so that positions in the list and in rows_ stay
  // equal.
  sort_.click(column, rows_);
  fillList();
}

void PermissionsPage::removeTyped() {
  // Both names are copied before the question, so the entry removed is the one the question named.
  const std::string u = bytes(user_->text());
  const std::string c = bytes(company_->text());
  if (!prompter().confirm(latin(kvc::removalQuestion(u, c)))) return;
  if (!kvc::removeEntry(u, c).ok()) return;  // a failed deletion shows nothing
  // Clearing a filled user or company edit triggers lookUp(), which sets the buttons for the now
  // empty names. modified_ is not touched.
  for (QLineEdit* e : {user_, company_, dictionaries_, settings_}) e->clear();
  readOnly_->setChecked(false);
  denied_->setChecked(false);
  reload();
}

// ---- Service -------------------------------------------------------------------

ServicePage::ServicePage(QWidget* parent) : SheetPage(parent) {
  auto* layout = new QVBoxLayout(this);
  auto* intro = new QLabel(latin(kvc::kServiceIntro), this);
  intro->setWordWrap(true);
  layout->addWidget(intro);
  auto* row = new QHBoxLayout();
  install_ = new QPushButton(latin(kvc::kInstallButton), this);
  uninstall_ = new QPushButton(latin(kvc::kUninstallButton), this);
  row->addWidget(install_);
  row->addWidget(uninstall_);
  layout->addLayout(row);
  status_ = new QLabel(this);
  status_->setObjectName("status");
  status_->setFrameStyle(QFrame::Box | QFrame::Plain);
  status_->setAlignment(Qt::AlignCenter);
  status_->setWordWrap(true);
  status_->setMinimumHeight(80);
  layout->addWidget(status_);
  layout->addStretch();
  connect(install_, &QPushButton::clicked, this, [this] { install(); });
  connect(uninstall_, &QPushButton::clicked, this, [this] { uninstall(); });
  // Fills the page for the first time, since the sheet calls activate() only on later tab changes.
  // The buttons and the label must exist before this.
  activate();
}

// Writes both buttons and the text from one state, so they cannot disagree. The outcome is not
// shown separately: a failure appears only through the status text, without a message box.
void ServicePage::show(const kvc::ServicePageState& s) {
  install_->setEnabled(s.installEnabled);
  uninstall_->setEnabled(s.uninstallEnabled);
  status_->setText(pageText(s.status.c_str()));
}

// Reads the state anew on each activation, because the service can be started, stopped or removed
// outside the sheet.
void ServicePage::activate() { show(kvc::showServiceState()); }
void ServicePage::install() { show(kvc::installServiceFromPage()); }
void ServicePage::uninstall() { show(kvc::uninstallServiceFromPage()); }

// ---- About ---------------------------------------------------------------------

AboutPage::AboutPage(QWidget* parent) : SheetPage(parent) {
  auto* layout = new QFormLayout(this);
  layout->addRow(latin(kvc::kAppletVersionLabel), new QLabel(latin(kvc::kAppletVersion).trimmed(), this));
  serverVersion_ = new QLabel(this);
  serverVersion_->setObjectName("serverVersion");
  // Read once, when the page is built; a later change of InstallPath does not show until the sheet
  // is opened again.
  serverVersion_->setText(latin(kvc::readAboutFacts().serverVersion));
  layout->addRow(latin(kvc::kServerVersionLabel), serverVersion_);
  // Builds a label that looks like a link. Both pointers are kept for later clicks, so they must
  // point to text that outlives the label, such as constants.
  auto link = [this](const char* text, const char* target) {
    auto* label = new QLabel(this);
    auto paint = [label, text](const unsigned* rgb) {
      // The href "x" merely makes the text clickable; the real target is opened by the handler
      // below. The text is inserted last, so that a percent marker in it is not replaced by a
      // colour value, and it is escaped because the label reads HTML.
      label->setText(QString("<a href=\"x\" style=\"color: rgb(%1,%2,%3)\">%4</a>")
                         .arg(rgb[0])
                         .arg(rgb[1])
                         .arg(rgb[2])
                         .arg(latin(text).toHtmlEscaped()));
    };
    paint(kvc::kLinkColour);
    // The lambda copies paint and target, since link() has returned long before a click. With the
    // label as context, the connection ends when the label is deleted.
    connect(label, &QLabel::linkActivated, label, [paint, target] {
      // The link takes the followed colour only when the desktop accepted the address; otherwise
      // it keeps its colour and a beep reports the failure.
      if (QDesktopServices::openUrl(QUrl(QString::fromLatin1(target)))) {
        paint(kvc::kFollowedLinkColour);
      } else {
        QApplication::beep();
      }
    });
    return label;
  };
  layout->addRow(link(kvc::kMakerName, kvc::kMakerWebAddress));
  layout->addRow(link(kvc::kSupportAddress, kvc::kSupportMailLink));
}

}  // namespace kvcqt
