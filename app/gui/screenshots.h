#pragma once

#include <QString>

namespace tess::gui {

class CMainDlg;

// Saves a PNG of each page, each Options category and each dialog into dir.
// With a suffix (a theme or scale, "-dark", "-2x") only the main window, the
// Options page and the preview, each name ending in it. Returns 0 when every
// picture was written.
int TakeScreenshots(CMainDlg& window, const QString& dir, const QString& suffix = QString());

}  // namespace tess::gui
