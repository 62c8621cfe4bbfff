#pragma once
// The files a page's jobs were started on, newest first, kept in the
// settings store so that they come back after a restart.

#include <QString>
#include <QStringList>

namespace tess::gui {

// Up to kRecentFiles names of the list ("Split" or "Rebuild") that still exist.
QStringList RecentFiles(const QString& list);
// Puts path first in the list, once.
void AddRecentFile(const QString& list, const QString& path);
inline constexpr int kRecentFiles = 8;

}  // namespace tess::gui
