/*
 * Picks opening folders for dialogs from one remembered folder and a source path, testing on each
 * request that they still exist.
 */
#include "app/gui/start_folder.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>

namespace tess::gui {

namespace {

// Window thread only, as every dialog.
QString& LastFolder() {
  static QString last;
  return last;
}

QString ExistingFolderOf(const QString& path) {
  if (path.isEmpty()) return QString();
  // A file gives its parent folder, even when the file itself is missing; a folder gives itself.
  const QFileInfo info(path);
  const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
  return QFileInfo(folder).isDir() ? folder : QString();
}

}  // namespace

void ForgetLastFolder() { LastFolder().clear(); }

void RememberFolder(const QString& path) {
  const QString folder = ExistingFolderOf(path);
  if (!folder.isEmpty()) LastFolder() = folder;
}

QString StartFolder(const QString& source) {
  // Checked again each time, since the folder may have been deleted or unmounted after it was
  // remembered.
  if (QFileInfo(LastFolder()).isDir()) return LastFolder();
  const QString folder = ExistingFolderOf(source);
  return folder.isEmpty() ? QDir::homePath() : folder;
}

QString SourceFolder(const QString& source) {
  const QString folder = ExistingFolderOf(source);
  return folder.isEmpty() ? StartFolder(source) : folder;
}

QString GrabSuggestion(const QString& source, int64_t position) {
  // A position of 357700000 gives 35.77 seconds and "0m35.77s". Seconds are padded to five
  // characters, so 65 seconds reads "1m05.00s"; negative positions count as 0.
  const double seconds = static_cast<double>(std::max<int64_t>(position, 0)) * 1e-7;
  const int minutes = static_cast<int>(seconds / 60);
  const QString name = QStringLiteral("%1_%2m%3s.bmp")
                           .arg(QFileInfo(source).completeBaseName())
                           .arg(minutes)
                           .arg(seconds - 60.0 * minutes, 5, 'f', 2, QLatin1Char('0'));
  return SourceFolder(source) + QLatin1Char('/') + name;
}

}  // namespace tess::gui
