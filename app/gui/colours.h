#pragma once
// The window's own text colours (the preview's readouts, the About box's
// links) kept readable on whatever field the palette gives them.

#include <QColor>
#include <QPalette>

class QWidget;

namespace tess::gui {

// WCAG 2 contrast ratio of two colours, from 1 to 21.
double ContrastRatio(const QColor& a, const QColor& b);
// The least contrast text needs (WCAG AA, normal text).
inline constexpr double kTextContrast = 4.5;

// colour itself when it reads on background; otherwise the nearest tone of
// it (lighter on a dark field, darker on a light one) that does.
QColor ReadableTone(const QColor& colour, const QColor& background);

// The colours the window draws its own texts in, as Windows colour values
// (0x00BBGGRR) give them.
QColor PartDarkRed();
QColor PartBlue();

// Draws w's text in colour, or its readable tone on w's own field (Base for
// an edit, Window for a label).
void SetReadableTextColour(QWidget* w, const QColor& colour);
// The About box's link colour on palette's window.
QColor LinkColour(const QPalette& palette);

// A dark theme as qt6ct's "darker" scheme gives Fusion (screenshots, tests).
QPalette DarkPalette();

}  // namespace tess::gui
