#pragma once

#include <QString>

namespace tess::gui {

class CMainDlg;

// Saves a PNG of each page, each Options category and each dialog into dir.
// Returns 0 when every picture was written.
int TakeScreenshots(CMainDlg& window, const QString& dir);

}  // namespace tess::gui
