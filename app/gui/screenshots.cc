/*
 * Walks the window through its pages and dialogs and writes a picture of each to a folder. The
 * shots share one window, so each step sets up the state it needs and later ones depend on what
 * was left behind. Every shot goes through Save, which lets pending events run, grabs the widget
 * and reports the result; the results are gathered into one exit code. g_suffix has to be set
 * before the first Save, as it becomes part of the file names.
 */
#include "app/gui/screenshots.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPixmap>
#include <QTabWidget>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/gui/dialogs.h"
#include "app/gui/main_dlg.h"
#include "app/gui/preview_dlg.h"
#include "app/gui/preview_player.h"
#include "app/gui/qt_frontend.h"
#include "app/gui/tab_options.h"
#include "job/job_record.h"
#include "platform/file.h"

namespace tess::gui {

namespace {

// Handling one event can post others, such as a layout change followed by a repaint, so several
// rounds are run before a picture is taken.
void Settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// The suffix every picture's name ends in, before ".png".
QString g_suffix;

bool Save(QWidget& w, const QString& dir, const char* name) {
  Settle();
  QString path = dir + QLatin1Char('/') + QLatin1String(name) + g_suffix + QStringLiteral(".png");
  bool ok = w.grab().save(path);
  std::fprintf(stderr, "%s %s\n", ok ? "saved" : "FAILED", path.toLocal8Bit().constData());
  return ok;
}

// Uses show rather than exec, which would block until somebody closed the dialog.
bool SaveDialog(QWidget& d, const QString& dir, const char* name) {
  d.show();
  d.adjustSize();
  bool ok = Save(d, dir, name);
  d.hide();
  return ok;
}

// Declared ahead of its definition because TakeScreenshots calls it; the default argument belongs
// here and cannot be repeated below.
bool SavePreview(CMainDlg& window, const QString& dir, bool withScan = false);

}  // namespace

int TakeScreenshots(CMainDlg& window, const QString& dir, const QString& suffix) {
  QDir().mkpath(dir);
  g_suffix = suffix;
  const bool all = suffix.isEmpty();
  // Gathered with &=, which does not short-circuit, so a picture that fails does not keep the
  // following ones from being tried.
  bool ok = true;
  window.show();
  window.SetActivePage(ActivePage::Split);
  ok &= Save(window, dir, "main-split");
  if (all) {
    window.SetActivePage(ActivePage::Rebuild);
    ok &= Save(window, dir, "main-rebuild");
  }

  window.SetActivePage(ActivePage::Options);
  QTreeWidget* tree = window.optionsPage()->tree();
  const char* names[] = {"options-general", "options-std-split", "options-mpeg", "options-dv-avi"};
  // With a suffix the first category alone is taken; otherwise the limit of 4 matches the names
  // array, so extra tree items cannot index past it.
  for (int i = 0; i < tree->topLevelItemCount() && i < (all ? 4 : 1); ++i) {
    tree->setCurrentItem(tree->topLevelItem(i));
    ok &= Save(window, dir, names[i]);
  }
  // The short set ends here. The condition reads as (ok && SavePreview(...)), so after an earlier
  // failure the preview is not attempted and 1 is returned.
  if (!all) return ok && SavePreview(window, dir) ? 0 : 1;

  // A job in progress, as the engines draw it.
  window.SetActivePage(ActivePage::Split);
  ProgressState busy;
  // 1234 of 5000 is 24.68 percent, which the text below gives as 24%.
  busy.rangeHigh = 5000;
  busy.position = 1234;
  busy.statusLine = "/home/user/video/movie.mpg.0001.seg";
  busy.amountLine = "1234  of  5000 KB";
  busy.percentLine = "(24%)";
  window.ApplyProgress(busy);
  ok &= Save(window, dir, "main-progress");
  // An empty state takes the sample job off the window again.
  window.ApplyProgress(ProgressState());

  CAboutDlg about(QString::fromStdString(window.job().versionText), QString::fromStdString(window.job().programDir),
                  &window);
  ok &= SaveDialog(about, dir, "about");
  CSplitCompleteDlg split(4, QStringLiteral("/home/user/video/movie.mpg.0000.seg"), &window);
  ok &= SaveDialog(split, dir, "split-complete");
  CRebuildCompleteDlg rebuilt(false, QStringLiteral("/home/user/restore/movie.mpg"), &window);
  ok &= SaveDialog(rebuilt, dir, "rebuild-complete");
  CRebuildCompleteDlg damaged(true, QStringLiteral("/home/user/restore/movie.mpg"), &window);
  ok &= SaveDialog(damaged, dir, "rebuild-errors");
  CSegmentErrorDlg missing(QStringLiteral("/media/disk/movie.mpg.0002.seg"), &window);
  ok &= SaveDialog(missing, dir, "segment-error");
  std::unique_ptr<QMessageBox> box =
      BuildMessageBox("Abort Process?", Buttons::YesNo, Icon::Question, DefaultButton::First, &window);
  ok &= SaveDialog(*box, dir, "message-abort");
  ok &= SavePreview(window, dir, true);
  return ok ? 0 : 1;
}

namespace {

bool SavePreview(CMainDlg& window, const QString& dir, bool withScan) {
  // The preview window on a decoded frame of the clip the script made, and
  // the progress window of a frame scan.
  // Read once, before any thread of ours runs.
  const char* clip = std::getenv("TESSALINE_SCREENSHOT_CLIP");  // NOLINT(concurrency-mt-unsafe)
  bool ok = true;
  // Without a clip no preview is taken and the result stays true, so the run still counts as a
  // success.
  if (clip && *clip) {
    File f = File::OpenRead(clip);
    PreviewRequest r;
    r.mpegMode = true;
    r.pictureWidth = 352;
    r.pictureHeight = 240;
    r.pictureArea = 352 * 240;
    r.segmentIndex = 1;
    r.sourcePath = clip;
    r.startOffset = 0;
    // The planned cut lies at half the file's size, so the previewed segment covers the first half
    // of the clip.
    r.plannedEndOffset = f.Size() / 2;
    r.frameRate = 25.0;
    PreviewContext context;
    context.ui = &window.frontEnd();
    PreviewDialog preview(r, context, &window);
    if (preview.Setup()) {
      preview.show();
      preview.player()->WaitIdle();
      // Events keep being handled while waiting for the first frame. After 5000 ms the picture is
      // taken even if none has come.
      QElapsedTimer waited;
      waited.start();
      while (preview.player()->lastFrame().isNull() && waited.elapsed() < 5000) QApplication::processEvents();
      ok &= Save(preview, dir, "preview");
      if (withScan) {
        ScanProgressDialog scan(&preview);
        scan.ShowPosition(preview.position());
        ok &= SaveDialog(scan, dir, "scan-progress");
      }
      preview.hide();
    } else {
      // A clip that was named but cannot be set up counts as a failed picture.
      ok = false;
    }
  }
  return ok;
}

}  // namespace

}  // namespace tess::gui
