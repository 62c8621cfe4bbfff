/*
 * Works out text colours that stay readable on a given field. ReadableTone is the centre: it
 * measures contrast from luminance and, when that is too low, blends the colour towards white or
 * black until it passes. The widget and link helpers feed it the field colour of a palette, and
 * DarkPalette supplies a dark set of such fields.
 */
#include "app/gui/colours.h"

#include <QLineEdit>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace tess::gui {

namespace {

double Linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

double Luminance(const QColor& c) {
  return 0.2126 * Linear(c.redF()) + 0.7152 * Linear(c.greenF()) + 0.0722 * Linear(c.blueF());
}

QColor Mix(const QColor& a, const QColor& b, double t) {
  auto mix = [t](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
  return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()));
}

// The low byte is red: 0x141480 gives red 0x80, green 0x14 and blue 0x14.
QColor FromColorRef(unsigned ref) {
  return QColor(static_cast<int>(ref & 0xFF), static_cast<int>((ref >> 8) & 0xFF),
                static_cast<int>((ref >> 16) & 0xFF));
}

}  // namespace

double ContrastRatio(const QColor& a, const QColor& b) {
  double la = Luminance(a), lb = Luminance(b);
  // The lighter colour goes on top, so argument order does not matter; white and black give 1.05 /
  // 0.05 = 21.
  if (la < lb) std::swap(la, lb);
  return (la + 0.05) / (lb + 0.05);
}

QColor ReadableTone(const QColor& colour, const QColor& background) {
  if (ContrastRatio(colour, background) >= kTextContrast) return colour;
  // Towards white on a dark field, towards black on a light one, in small
  // steps so the hue stays recognisable.
  const QColor end = Luminance(background) < 0.18 ? QColor(Qt::white) : QColor(Qt::black);
  // Blue on 0x353535 starts near 1.4 and first passes at step 12, as (153, 153, 255). The 0.18
  // split leaves either end above 4.5, so step 20, the end itself, passes at the latest.
  for (int step = 1; step <= 20; ++step) {
    QColor c = Mix(colour, end, step / 20.0);
    if (ContrastRatio(c, background) >= kTextContrast) return c;
  }
  return end;
}

QColor PartDarkRed() { return FromColorRef(0x141480); }
QColor PartBlue() { return FromColorRef(0xFF0000); }

void SetReadableTextColour(QWidget* w, const QColor& colour) {
  QPalette p = w->palette();
  const QPalette::ColorRole field = qobject_cast<QLineEdit*>(w) ? QPalette::Base : QPalette::Window;
  const QColor c = ReadableTone(colour, p.color(field));
  // Labels draw with WindowText and edits with Text, so both are set.
  p.setColor(QPalette::WindowText, c);
  p.setColor(QPalette::Text, c);
  w->setPalette(p);
}

QColor LinkColour(const QPalette& palette) { return ReadableTone(PartBlue(), palette.color(QPalette::Window)); }

QPalette DarkPalette() {
  QPalette p;
  p.setColor(QPalette::Window, QColor(0x35, 0x35, 0x35));
  p.setColor(QPalette::WindowText, Qt::white);
  p.setColor(QPalette::Base, QColor(0x2a, 0x2a, 0x2a));
  p.setColor(QPalette::AlternateBase, QColor(0x42, 0x42, 0x42));
  p.setColor(QPalette::Text, Qt::white);
  p.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
  p.setColor(QPalette::ButtonText, Qt::white);
  p.setColor(QPalette::BrightText, Qt::red);
  p.setColor(QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::ToolTipBase, QColor(0x35, 0x35, 0x35));
  p.setColor(QPalette::ToolTipText, Qt::white);
  p.setColor(QPalette::PlaceholderText, QColor(0xa0, 0xa0, 0xa0));
  // Must follow the calls above: they name no colour group and so write the Disabled colours too.
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, QColor(0x7f, 0x7f, 0x7f));
  return p;
}

}  // namespace tess::gui
