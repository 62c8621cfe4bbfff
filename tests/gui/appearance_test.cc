// How the windows look: the texts drawn in the window's own colours read in
// a light and a dark theme; the preview fits small and scaled screens, its
// picture grows with the window, its times stay readable.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStyle>

#include "app/gui/colours.h"
#include "app/gui/dialogs.h"
#include "app/gui/picture_view.h"
#include "app/gui/preview_dlg.h"
#include "tests/gui/gui_test_util.h"

namespace tess::gui::testing {
namespace {

// Every theme the test runs in, restored afterwards.
class Themed {
 public:
  // The palette belongs to the whole application, so the one in force is copied before it is
  // replaced. The light case takes the style's standard palette, not whatever was set before.
  explicit Themed(bool dark) : saved_(QApplication::palette()) {
    QApplication::setPalette(dark ? DarkPalette() : QApplication::style()->standardPalette());
  }
  ~Themed() { QApplication::setPalette(saved_); }

 private:
  QPalette saved_;
};

// Only these fields are set; the rest stay as PreviewRequest constructs them. The area is 101376
// pixels.
PreviewRequest Request352() {
  PreviewRequest r;
  r.pictureWidth = 352;
  r.pictureHeight = 288;
  r.pictureArea = 352 * 288;
  r.frameRate = 25.0;
  return r;
}

// A line edit draws Text on Base, while other widgets draw WindowText on Window. Measuring the
// wrong pair would compare colours that never meet on the screen.
double TextContrast(QWidget* w) {
  const QPalette::ColorRole field = qobject_cast<QLineEdit*>(w) ? QPalette::Base : QPalette::Window;
  const QPalette::ColorRole text = qobject_cast<QLineEdit*>(w) ? QPalette::Text : QPalette::WindowText;
  return ContrastRatio(w->palette().color(text), w->palette().color(field));
}

TEST(Appearance, OwnColoursReadInLightAndDarkThemes) {
  WindowFixture f;
  // Checks the measure before relying on it: black on white gives (1 + 0.05) / (0 + 0.05) = 21,
  // the largest ratio possible.
  EXPECT_NEAR(ContrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
  EXPECT_NEAR(ContrastRatio(QColor(0x77, 0x77, 0x77), Qt::white), 4.48, 0.01);
  for (bool dark : {false, true}) {
    // Set before the dialogs are built, so that colours chosen during construction suit this
    // theme. Declared first in the pass, it is destroyed last, after the dialogs are gone.
    Themed theme(dark);
    const char* name = dark ? "dark" : "light";
    PreviewRequest r = Request352();
    PreviewDialog d(r, PreviewContext{}, &f.window());
    const struct {
      int id;
      QColor part;
    } own[] = {{IDC_PREVIEW_TITLE, PartBlue()}, {IDC_KEY_HINT, PartBlue()}, {IDC_POSITION, PartDarkRed()}};
    for (const auto& o : own) {
      QWidget* w = FindControl<QWidget>(&d, o.id);
      EXPECT_GE(TextContrast(w), kTextContrast) << name << " control " << o.id;
      const QColor shown = w->palette().color(qobject_cast<QLineEdit*>(w) ? QPalette::Text : QPalette::WindowText);
      if (!dark) {
        EXPECT_EQ(shown, o.part) << "a light field keeps the window's own colour";
      } else {
        EXPECT_GT(shown.lightness(), o.part.lightness()) << "a lighter tone on a dark field";
        // Two degrees of hue leave room for rounding in the lighter tone.
        EXPECT_NEAR(shown.hsvHue(), o.part.hsvHue(), 2) << "of the same hue";
      }
    }
    ScanProgressDialog scan(&d);
    EXPECT_GE(TextContrast(&scan), kTextContrast) << name;
    EXPECT_GE(TextContrast(FindControl<QWidget>(&scan, IDC_SCAN_POSITION)), kTextContrast) << name;

    CAboutDlg about(QStringLiteral("1.0"), QString(), &f.window());
    for (int id : {IDC_WEB_LINK, IDC_LICENCE_LINK}) {
      const QString html = FindControl<QLabel>(&about, id)->text();
      // A link's colour stands in the label's markup, not in its palette, so it is read from the
      // HTML. The pattern takes six lowercase hex digits only.
      const QRegularExpressionMatch m = QRegularExpression("color:(#[0-9a-f]{6})").match(html);
      ASSERT_TRUE(m.hasMatch()) << html.toStdString();
      EXPECT_GE(ContrastRatio(QColor(m.captured(1)), about.palette().color(QPalette::Window)), kTextContrast)
          << name << " link " << id;
    }
  }
}

// Is w wholly inside the dialog d?
bool Inside(QWidget* w, QWidget* d) { return d->rect().contains(QRect(w->mapTo(d, QPoint(0, 0)), w->size())); }

TEST(Appearance, PreviewFitsSmallAndScaledScreensWithEveryButtonReachable) {
  WindowFixture f;
  const struct {
    int width, height, scale;
  } screens[] = {{1366, 768, 1}, {1366, 768, 2}, {1600, 1000, 1}, {1600, 1000, 2}};
  for (const auto& s : screens) {
    const std::string name =
        std::to_string(s.width) + "x" + std::to_string(s.height) + " at " + std::to_string(s.scale) + "x";
    PreviewRequest r = Request352();
    PreviewDialog d(r, PreviewContext{}, &f.window());
    d.show();
    // The screen as the window sees it at that scale: its pixels are the
    // screen's divided by the scale.
    const QRect available(0, 0, s.width / s.scale, s.height / s.scale - 40);
    // A screen of 1366x768 at scale 2 leaves 683 by 344: both sides are halved, then 40 is taken
    // from the height.
    d.FitToScreen(available);
    // Lets the pending resize and layout events run before anything is measured.
    QApplication::processEvents();
    EXPECT_LE(d.width(), available.width()) << name;
    EXPECT_LE(d.height(), available.height()) << name;
    auto* scroll = d.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    for (QPushButton* b : d.findChildren<QPushButton*>()) {
      // A button in the scroll area may be out of sight, so it is scrolled to and measured in
      // viewport coordinates.
      if (scroll->isAncestorOf(b)) {
        // In the groups: scrolled to, it shows within the window.
        scroll->ensureWidgetVisible(b, 0, 0);
        QApplication::processEvents();
        EXPECT_TRUE(scroll->viewport()->rect().contains(QRect(b->mapTo(scroll->viewport(), QPoint(0, 0)), b->size())))
            << name << ": " << StripMnemonic(b->text()).toStdString();
      }
      // For a button in the scroll area, the area itself has to lie inside the dialog; with the
      // check above, that makes the button reachable.
      EXPECT_TRUE(Inside(scroll->isAncestorOf(b) ? scroll : static_cast<QWidget*>(b), &d))
          << name << ": " << StripMnemonic(b->text()).toStdString();
    }
    // Where the screen has room, the picture keeps its own size.
    if (s.scale == 1) {
      // At scale 2 the heights left are only 344 and 460, so the full width is asked for at scale
      // 1 alone.
      EXPECT_GE(d.picture()->PictureRect().width(), 352) << name;
    }
  }
}

TEST(Appearance, ChosenTimesStayReadableAtTheSmallestSize) {
  WindowFixture f;
  PreviewRequest r = Request352();
  PreviewDialog d(r, PreviewContext{}, &f.window());
  d.show();
  // The smallest size the layout suggests is where the fields are narrowest.
  d.resize(d.minimumSizeHint());
  QApplication::processEvents();
  for (int id : {IDC_START_TIME, IDC_STOP_TIME, IDC_DEFAULT_START, IDC_DEFAULT_STOP}) {
    auto* e = FindControl<QLineEdit>(&d, id);
    // Measured in the field's own font, so the check holds whatever font the platform supplies.
    EXPECT_GE(e->width(), e->fontMetrics().horizontalAdvance("125:05.5000")) << id;
  }
  auto* position = FindControl<QLineEdit>(&d, IDC_POSITION);
  EXPECT_GE(position->width(), position->fontMetrics().horizontalAdvance("125:05.5000  -  187650")) << "position";
}

TEST(Appearance, PictureKeepsItsDisplayAspectAtAnySize) {
  PictureView v;
  // 352x288 with pixels 12:11 wide (PAL 4:3).
  v.SetPictureSize(352, 288, 12.0 / 11.0);
  // 352 * 12 / 11 = 384, and 384 / 288 = 4 / 3.
  EXPECT_NEAR(v.displayAspect(), 4.0 / 3.0, 0.01);
  EXPECT_EQ(v.sizeHint(), QSize(384, 288));
  for (QSize area : {QSize(1200, 500), QSize(400, 900), QSize(160, 120)}) {
    v.resize(area);
    const QRect pic = v.PictureRect();
    EXPECT_TRUE(v.rect().contains(pic)) << area.width() << "x" << area.height();
    // In 1200x500 the height is the limit and the picture is about 667 wide; in 400x900 the width
    // is, and it is 300 high.
    EXPECT_TRUE(pic.width() == area.width() || pic.height() == area.height()) << "fills one side";
    EXPECT_NEAR(double(pic.width()) / pic.height(), 4.0 / 3.0, 0.02);
  }
  // Pixels taller than wide lengthen the picture instead.
  v.SetPictureSize(720, 480, 0.5);
  // The width stays and the height grows to 480 / 0.5 = 960, so neither side loses pixels.
  EXPECT_EQ(v.sizeHint(), QSize(720, 960));
}

}  // namespace
}  // namespace tess::gui::testing
