// The Service page on a real (virtual) display: a screenshot of the screen
// is compared with what the page must show — its texts and its buttons in
// the enabled state the service requires — rendered by reference widgets.
// Runs only on the xcb platform with a display (ctest runs it once under
// xvfb-run); skipped elsewhere.
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTest>
#include <memory>

#include "cpanel/model/applet_start.h"
#include "cpanel/model/model_test_support.h"
#include "cpanel/model/service_page.h"
#include "cpanel/qt/pages.h"

namespace kvcqt {
namespace {

class ScreenTest : public kvctest::ModelTest {
 protected:
  void SetUp() override {
    if (qgetenv("QT_QPA_PLATFORM") != "xcb" || qgetenv("DISPLAY").isEmpty()) {
      GTEST_SKIP() << "needs the xcb platform and a display";
    }
    static int argc = 1;
    static char name[] = "cpanel_qt_test";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance() == nullptr) new QApplication(argc, argv);
    ModelTest::SetUp();
    kvc::runStartMigration();
  }

  // The part of the screen where `widget` is.
  static QImage onScreen(QWidget* widget) {
    const QPoint at = widget->mapToGlobal(QPoint(0, 0));
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, at.x(), at.y(), widget->width(), widget->height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
  }
  // A reference widget of the same kind, text, size and state, rendered off
  // the screen.
  template <typename W>
  static QImage reference(W* real, const QString& text, bool enabled, void (*extra)(W&, W*) = nullptr) {
    W ref;
    if (extra != nullptr) extra(ref, real);
    ref.setText(text);
    ref.setEnabled(enabled);
    ref.setFont(real->font());
    ref.resize(real->size());
    ref.setAttribute(Qt::WA_DontShowOnScreen);
    ref.show();
    return ref.grab().toImage().convertToFormat(QImage::Format_RGB32);
  }
  static int differingPixels(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return a.width() * a.height() + 1;
    int n = 0;
    for (int y = 0; y < a.height(); ++y) {
      for (int x = 0; x < a.width(); ++x) n += a.pixel(x, y) != b.pixel(x, y);
    }
    return n;
  }
  // The widget on the screen looks like `want` and not like `unlike` (the
  // other state): closer to the one, with at most a few pixels of
  // difference from it (the window system may draw a focus frame).
  static bool shownAs(QWidget* real, const QImage& want, const QImage& unlike) {
    int near = 0, far = 0;
    for (int tries = 0; tries < 50; ++tries) {  // the display may lag behind
      QApplication::processEvents();
      const QImage seen = onScreen(real);
      near = differingPixels(seen, want);
      far = differingPixels(seen, unlike);
      if (near < far && near * 50 <= want.width() * want.height()) return true;
      QTest::qWait(100);
    }
    ADD_FAILURE() << "differing pixels: " << near << " from the wanted state, " << far << " from the other";
    return false;
  }
};

TEST_F(ScreenTest, ServicePageShowsItsState) {
  Sheet sheet;
  sheet.tabs()->setCurrentIndex(2);
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet, 10000));
  auto& page = *static_cast<ServicePage*>(sheet.page(2));
  QPushButton* install = page.installButton();
  QPushButton* uninstall = page.uninstallButton();
  // Not installed: Install enabled, Uninstall disabled.
  EXPECT_TRUE(shownAs(install, reference(install, kvc::kInstallButton, true), reference(install, kvc::kInstallButton, false)));
  EXPECT_TRUE(shownAs(uninstall, reference(uninstall, kvc::kUninstallButton, false),
                      reference(uninstall, kvc::kUninstallButton, true)));
  QTest::mouseClick(install, Qt::LeftButton);
  // Installed: the reverse, and the status text.
  EXPECT_TRUE(shownAs(install, reference(install, kvc::kInstallButton, false), reference(install, kvc::kInstallButton, true)));
  EXPECT_TRUE(shownAs(uninstall, reference(uninstall, kvc::kUninstallButton, true),
                      reference(uninstall, kvc::kUninstallButton, false)));
  QLabel* status = page.status();
  auto like = [](QLabel& l, QLabel* r) {
    l.setFrameStyle(r->frameStyle());
    l.setAlignment(r->alignment());
    l.setWordWrap(true);
    // The page's background as the tab's pane draws it.
    QPalette palette = l.palette();
    palette.setColor(QPalette::Window, onScreen(r).pixelColor(3, 3));
    l.setPalette(palette);
    l.setAutoFillBackground(true);
  };
  EXPECT_TRUE(shownAs(status, reference<QLabel>(status, pageText(kvc::kStatusInstalled), true, like),
                      reference<QLabel>(status, pageText(kvc::kStatusRunning), true, like)));
}

}  // namespace
}  // namespace kvcqt
