// The Qt sheet driven as a user drives it (offscreen platform): typing,
// clicking buttons, boxes and column headers, Apply; the registry is checked
// afterwards.
#include "cpanel/qt/sheet.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <memory>

#include "cpanel/model/applet_start.h"
#include "cpanel/model/model_test_support.h"
#include "cpanel/model/port_page.h"
#include "cpanel/qt/pages.h"
#include "server/sign_on.h"

namespace kvcqt {
namespace {

// Fixture for the Qt sheet. It swaps the two prompter callbacks for recorders, so a warning or
// question is answered inside the click that raised it and its text can be read afterwards; a real
// message box would wait for a user.
class SheetTest : public kvctest::ModelTest {
 protected:
  static void SetUpTestSuite() {
    // Qt picks its platform plugin while QApplication is constructed, so the variable must be set
    // before that. A platform chosen from outside is kept.
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to argc and argv, so both need static storage that lasts as
    // long as the application.
    static int argc = 1;
    static char name[] = "cpanel_qt_test";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance() == nullptr) new QApplication(argc, argv);
  }
  void SetUp() override {
    ModelTest::SetUp();
    kvc::runStartMigration();
    // Saved because the recorders below capture this fixture; left in place, they would point at a
    // destroyed object after the test.
    saved_ = prompter();
    prompter().warn = [this](const QString& text) { warnings_ << text; };
    prompter().confirm = [this](const QString& text) {
      questions_ << text;
      return answer_;
    };
  }
  void TearDown() override {
    // The sheet goes first: the permissions page saves its column widths on destruction, which has
    // to happen before the base fixture is torn down.
    sheet_.reset();
    prompter() = saved_;
    ModelTest::TearDown();
  }
  Sheet& open() {
    // The new sheet is constructed before the assignment destroys the old one. A test that reopens
    // the sheet to read back saved values must therefore call sheet_.reset() first.
    sheet_ = std::make_unique<Sheet>();
    sheet_->show();
    return *sheet_;
  }
  // Brings the page to the front so that its widgets are visible and can take focus. The cast
  // relies on the page order that PagesAndTheirTexts checks.
  PermissionsPage& permissions() {
    sheet_->tabs()->setCurrentIndex(1);
    return *static_cast<PermissionsPage*>(sheet_->page(1));
  }
  std::string value(const std::string& name) {
    std::string text;
    return kvp::regReadString(kvc::securityKeyPath(), name, text) == kvp::RegError::None ? text : "<none>";
  }
  // Sends the text key by key, so the edit's input filter applies. The selection makes the first
  // key replace the old text; an empty text sends no key and leaves the field as it was.
  static void type(QLineEdit* e, const QString& text) {
    e->setFocus();
    e->selectAll();
    QTest::keyClicks(e, text);
  }

  Prompter saved_;
  QStringList warnings_, questions_;
  bool answer_ = true;
  std::unique_ptr<Sheet> sheet_;
};

TEST_F(SheetTest, PagesAndTheirTexts) {
  Sheet& s = open();
  ASSERT_EQ(s.tabs()->count(), 4);
  const char* titles[] = {"&Port", "&Permissions", "&Service", "&About"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.tabs()->tabText(i).toStdString(), titles[i]);
  EXPECT_EQ(s.windowTitle().toStdString(), "Korvane ODBC Server Settings");
  PermissionsPage& p = permissions();
  EXPECT_FALSE(p.addButton()->isEnabled());
  EXPECT_FALSE(p.updateButton()->isEnabled());
  EXPECT_FALSE(p.removeButton()->isEnabled());
  ASSERT_EQ(p.list()->columnCount(), 6);
  const int widths[] = {50, 40, 50, 90, 120, 60};
  for (int c = 0; c < 6; ++c) {
    EXPECT_EQ(p.list()->headerItem()->text(c).toStdString(), kvc::kColumnTitles[c]);
    EXPECT_EQ(p.list()->columnWidth(c), widths[c]);
  }
  // Building and filling the pages must not count as a change by the user.
  EXPECT_FALSE(s.buttons()->button(QDialogButtonBox::Apply)->isEnabled());
}

TEST_F(SheetTest, AddLookUpAndRemoveAnEntry) {
  open();
  PermissionsPage& p = permissions();
  type(p.user(), "JOE");
  type(p.company(), "ACME");
  EXPECT_TRUE(p.addButton()->isEnabled());
  EXPECT_FALSE(p.updateButton()->isEnabled());
  QTest::mouseClick(p.readOnly(), Qt::LeftButton);
  type(p.dictionaries(), "C:\\DD");
  type(p.settings(), "*");
  EXPECT_TRUE(sheet_->buttons()->button(QDialogButtonBox::Apply)->isEnabled());
  QTest::mouseClick(p.addButton(), Qt::LeftButton);
  EXPECT_TRUE(warnings_.isEmpty()) << warnings_.join("|").toStdString();
  // The value name joins user and company with a slash; the value holds four bracketed parts, here
  // with R from the ticked read-only box and the two typed fields last.
  EXPECT_EQ(value("JOE/ACME"), "[A][R][C:\\DD][*]");
  EXPECT_EQ(kvs::checkPermissions("JOE", "ACME", "c:\\dd", ""), 0x001);
  EXPECT_FALSE(p.addButton()->isEnabled());
  EXPECT_TRUE(p.updateButton()->isEnabled());
  EXPECT_TRUE(p.removeButton()->isEnabled());
  ASSERT_EQ(p.list()->topLevelItemCount(), 1);  // SecurityDefault is not listed
  EXPECT_EQ(p.list()->topLevelItem(0)->text(4).toStdString(), "C:\\DD");

  // Remove: Cancel keeps it, OK removes it and empties the fields.
  answer_ = false;
  QTest::mouseClick(p.removeButton(), Qt::LeftButton);
  ASSERT_EQ(questions_.size(), 1);
  EXPECT_EQ(questions_[0].toStdString(),
            "You are about to delete permission for UserID <JOE> and Company Code <ACME>. Are you sure?");
  EXPECT_EQ(value("JOE/ACME"), "[A][R][C:\\DD][*]");
  answer_ = true;
  QTest::mouseClick(p.removeButton(), Qt::LeftButton);
  EXPECT_EQ(value("JOE/ACME"), "<none>");
  EXPECT_TRUE(p.user()->text().isEmpty());
  EXPECT_FALSE(p.readOnly()->isChecked());
  EXPECT_EQ(p.list()->topLevelItemCount(), 0);
}

TEST_F(SheetTest, RefusedFieldsStoreNothing) {
  open();
  PermissionsPage& p = permissions();
  struct Case {
    const char* user;
    const char* company;
    const char* dictionaries;
    const char* field;
  };
  // Each case spoils one field with a character that the stored form uses itself: the slash
  // divides the value name, the brackets enclose the parts.
  const Case cases[] = {{"J/OE", "ACME", "*", "User ID"},
                        {"JOE", "AC[ME", "*", "Company Code"},
                        {"JOE", "ACME", "C:\\DD]", "Data Dictionary"}};
  for (const Case& c : cases) {
    warnings_.clear();
    type(p.user(), c.user);
    type(p.company(), c.company);
    type(p.dictionaries(), c.dictionaries);
    QTest::mouseClick(p.addButton(), Qt::LeftButton);
    ASSERT_EQ(warnings_.size(), 1) << c.field;
    EXPECT_TRUE(warnings_[0].startsWith(c.field)) << warnings_[0].toStdString();
  }
  std::vector<kvc::PermissionEntry> rows;
  ASSERT_TRUE(kvc::loadEntries(rows).ok());
  EXPECT_TRUE(rows.empty());
}

TEST_F(SheetTest, EmptyEditGetsAStarOnLeaving) {
  Sheet& s = open();
  PermissionsPage& p = permissions();
  // A widget has keyboard focus only in the active window, and processEvents lets activation and
  // focus changes take effect before the next step.
  QApplication::setActiveWindow(&s);
  p.user()->setFocus();
  QApplication::processEvents();
  p.company()->setFocus();
  QApplication::processEvents();
  if (!p.company()->hasFocus()) GTEST_SKIP() << "no keyboard focus on this platform";
  EXPECT_EQ(p.user()->text().toStdString(), "*");
}

TEST_F(SheetTest, HeaderClicksSortAndWidthsAreKept) {
  // Mixed case shows that sorting ignores it: by character code the descending order would start
  // with bob, but the first click is expected to bring Cy to the top.
  for (const char* u : {"bob", "ANN", "Cy"}) {
    ASSERT_EQ(kvp::regWriteString(kvc::securityKeyPath(), std::string(u) + "/X", "[A][RW][*][*]"),
              kvp::RegError::None);
  }
  open();
  PermissionsPage& p = permissions();
  QHeaderView* header = p.list()->header();
  const QPoint at(header->sectionViewportPosition(2) + 5, header->height() / 2);
  QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  EXPECT_EQ(p.list()->topLevelItem(0)->text(2).toStdString(), "Cy");
  QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  EXPECT_EQ(p.list()->topLevelItem(0)->text(2).toStdString(), "ANN");
  EXPECT_EQ(p.list()->topLevelItem(2)->text(2).toStdString(), "Cy");

  // Double click copies a row into the fields.
  QTreeWidgetItem* row = p.list()->topLevelItem(1);
  p.list()->setCurrentItem(row);
  // Row 1 is bob in the ascending order ANN, bob, Cy. Emitting the signal runs the page's slot
  // without having to hit the row with the mouse.
  emit p.list()->itemDoubleClicked(row, 0);
  EXPECT_EQ(p.user()->text().toStdString(), "bob");
  EXPECT_FALSE(p.readOnly()->isChecked());
  EXPECT_TRUE(p.updateButton()->isEnabled());

  p.list()->setColumnWidth(3, 77);
  p.list()->setColumnWidth(4, 300);
  sheet_.reset();  // the page saves the widths
  open();
  EXPECT_EQ(permissions().list()->columnWidth(3), 77);
  // Only the low byte of a width survives saving: 300 is 256 + 44 and comes back as 44, while 77
  // fits and is unchanged.
  EXPECT_EQ(permissions().list()->columnWidth(4), 300 & 0xFF);
}

TEST_F(SheetTest, PortIsAppliedOrRefused) {
  Sheet& s = open();
  auto& port = *static_cast<PortPage*>(s.page(0));
  QPushButton* apply = s.buttons()->button(QDialogButtonBox::Apply);
  // All digits, so the edit accepts it; the range check comes with Apply, which warns and writes
  // nothing.
  type(port.port(), "70000");
  EXPECT_TRUE(apply->isEnabled());
  QTest::mouseClick(apply, Qt::LeftButton);
  ASSERT_EQ(warnings_.size(), 1);
  EXPECT_TRUE(warnings_[0].contains("Port"));
  std::string text;
  EXPECT_EQ(kvp::regReadString(kvc::serverKeyPath(), "Port", text), kvp::RegError::NotFound);
  type(port.port(), "3000x");  // the edit takes digits only
  EXPECT_EQ(port.port()->text().toStdString(), "3000");
  QTest::mouseClick(apply, Qt::LeftButton);
  EXPECT_EQ(kvp::regReadString(kvc::serverKeyPath(), "Port", text), kvp::RegError::None);
  EXPECT_EQ(text, "3000");
  EXPECT_FALSE(apply->isEnabled());
  sheet_.reset();
  open();
  EXPECT_EQ(static_cast<PortPage*>(sheet_->page(0))->port()->text().toStdString(), "3000");
}

TEST_F(SheetTest, ServicePageFollowsTheService) {
  Sheet& s = open();
  s.tabs()->setCurrentIndex(2);
  auto& page = *static_cast<ServicePage*>(s.page(2));
  EXPECT_TRUE(page.installButton()->isEnabled());
  EXPECT_FALSE(page.uninstallButton()->isEnabled());
  EXPECT_TRUE(page.status()->text().isEmpty());
  QTest::mouseClick(page.installButton(), Qt::LeftButton);
  EXPECT_TRUE(page.status()->text().contains("Korvane ODBC Service is successfully installed."));
  EXPECT_FALSE(page.installButton()->isEnabled());
  // The tab widget reports a change only when the index differs, so another page has to be current
  // before page 2 can be activated again.
  s.tabs()->setCurrentIndex(3);
  kvp::uninstallService(kvc::serviceName());  // removed behind the page's back
  s.tabs()->setCurrentIndex(2);                // read again on activation
  EXPECT_TRUE(page.installButton()->isEnabled());
  EXPECT_TRUE(page.status()->text().isEmpty());
}

}  // namespace
}  // namespace kvcqt
