// The completion dialogs' Open Folder, through the desktop.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QUrl>

#include "app/gui/dialogs.h"
#include "tests/gui/gui_test_util.h"

namespace tess::gui::testing {

namespace {

using tess::testing::TempDir;

// Puts a recording function in place of the shared URL opener, presses Open Folder in a split and
// in a rebuild completion dialog, and checks that both hand over the folder holding the result.
// The saved opener is put back before the comparison.
TEST(Completion, OpenFolderShowsTheFolderOfTheResult) {
  TempDir dir;
  WindowFixture f;
  QList<QUrl> opened;
  const auto desktop = UrlOpener();
  UrlOpener() = [&](const QUrl& url) {
    opened << url;
    return true;
  };
  CSplitCompleteDlg split(3, QString::fromStdString(dir / "movie.mpg.0000.seg"), &f.window());
  split.show();
  ClickButton(FindControl<QPushButton>(&split, IDC_OPEN_FOLDER));
  CRebuildCompleteDlg rebuilt(false, QString::fromStdString(dir / "movie.mpg"), &f.window());
  rebuilt.show();
  ClickButton(FindControl<QPushButton>(&rebuilt, IDC_OPEN_FOLDER));
  UrlOpener() = desktop;
  const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(dir.path()));
  EXPECT_EQ(opened, (QList<QUrl>{folder, folder}));
  // A folder that is not there cannot be opened.
  CRebuildCompleteDlg gone(false, QStringLiteral("/nonexistent/dir/movie.mpg"), &f.window());
  // The button is already disabled once the dialog is built; it needs no click or show.
  EXPECT_FALSE(FindControl<QPushButton>(&gone, IDC_OPEN_FOLDER)->isEnabled());
}

}  // namespace
}  // namespace tess::gui::testing
