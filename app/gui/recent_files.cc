/*
 * Stores each list as numbered values, slot 1 being the newest: "Split" uses Split1 to Split8.
 */
#include "app/gui/recent_files.h"

#include <QFileInfo>
#include <string>

#include "platform/settings_store.h"

namespace tess::gui {

namespace {

const char kRecentKey[] = "Software\\Tessaline\\RecentFiles";

std::string ValueName(const QString& list, int i) { return list.toStdString() + std::to_string(i + 1); }

QStringList Stored(const QString& list) {
  QStringList out;
  for (int i = 0; i < kRecentFiles; ++i) {
    std::string path;
    if (ReadRegistryString(kRecentKey, ValueName(list, i), path) && !path.empty()) out << QString::fromStdString(path);
  }
  return out;
}

}  // namespace

QStringList RecentFiles(const QString& list) {
  QStringList out;
  // Missing files are hidden here but stay stored, so a file on an unplugged disk shows up again
  // when the disk is back.
  for (const QString& path : Stored(list))
    if (QFileInfo(path).isFile()) out << path;
  return out;
}

void AddRecentFile(const QString& list, const QString& path) {
  if (path.isEmpty()) return;
  QStringList files = Stored(list);
  // Removing the path first moves a known file to the front instead of listing it twice. With
  // eight others stored, the oldest becomes the ninth and is not written.
  files.removeAll(path);
  files.prepend(path);
  for (int i = 0; i < kRecentFiles; ++i) {
    if (i < files.size())
      WriteRegistryString(kRecentKey, ValueName(list, i), files[i].toStdString());
    else
      DeleteRegistryValue(kRecentKey, ValueName(list, i));
  }
}

}  // namespace tess::gui
