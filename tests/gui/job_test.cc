// Jobs through the window: a real split, Cancel during a job, the page
// switch while busy, unattended runs of the program, the front end's calls
// from the worker thread, Help and the shutdown.
#include <gtest/gtest.h>

#include <unistd.h>
#include <QCheckBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/gui/dialogs.h"
#include "app/gui/qt_frontend.h"
#include "app/gui/tab_options.h"
#include "app/gui/tab_rebuild.h"
#include "app/gui/tab_split.h"
#include "tests/gui/gui_test_util.h"

namespace tess::gui::testing {
namespace {

using tess::testing::ListDir;
using tess::testing::TempDir;

// Drives whole jobs as a user would: a test fills the fields, clicks a start button and waits in
// the event loop, which has to keep running because the worker thread's dialogs open on the window
// thread. An Answerer replies to the dialogs and records them, so its script is filled before the
// step that brings them up. Tests that must catch a job midway block the worker in a progress hook
// or a replaced route, act, then let it go on. The Program tests run the built executable and
// judge its exit code, output and files.
int CountSegments(const std::string& dir) {
  int n = 0;
  for (const std::string& name : ListDir(dir)) n += name.size() > 4 && name.substr(name.size() - 4) == ".seg";
  return n;
}

// The box is clicked only when it is clear, since a second click would switch kilobytes off and
// give the same number another unit.
void SetSizeKB(WindowFixture& f, const QString& size) {
  if (!f.control<QCheckBox>(IDC_KILOBYTES)->isChecked()) ClickButton(f.control<QCheckBox>(IDC_KILOBYTES));
  f.control<QLineEdit>(IDC_SIZE)->setText(size);
}

TEST(Job, StandardSplitThroughTheWindow) {
  TempDir dir;
  const std::string source = dir / "movie.bin";
  // The extra 5000 bytes do not fit in three segments of 1 MB, hence at least four segments below.
  tess::testing::WriteFile(source, tess::testing::RandomBytes(3 * 1024 * 1024 + 5000));
  WindowFixture f;
  std::vector<int64_t> positions;
  // Set before the click so that the first report is not missed. The lock covers calls to the
  // hook; the test itself reads the positions only once the window is idle.
  f.window().frontEnd().workerProgressHook = [&](const ProgressState& s) {
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    positions.push_back(s.position);
  };
  Answerer answerer;
  QString amountAtEnd, percentAtEnd, statusAtEnd;
  // The lines are read while the completion dialog is open, because the window empties them when
  // it returns to idle.
  answerer.onDialog = [&](QWidget*) {
    amountAtEnd = f.control<QLineEdit>(IDC_AMOUNT_LINE)->text();
    percentAtEnd = f.control<QLineEdit>(IDC_PERCENT_LINE)->text();
    statusAtEnd = f.control<QLineEdit>(IDC_STATUS_LINE)->text();
  };
  f.control<QLineEdit>(IDC_SPLIT_FILE)->setText(QString::fromStdString(source));
  SetSizeKB(f, "1024");
  f.Click(IDC_SPLIT);
  // No event has been processed since the click, so this shows that the click itself disables both
  // buttons.
  EXPECT_FALSE(f.control<QPushButton>(IDC_SPLIT)->isEnabled());
  EXPECT_FALSE(f.control<QPushButton>(IDC_REBUILD)->isEnabled());
  ASSERT_TRUE(f.WaitIdle());

  ASSERT_EQ(answerer.count("CSplitCompleteDlg"), 1) << answerer.messageTexts().join("\n").toStdString();
  const int segments = CountSegments(dir.path());
  EXPECT_GE(segments, 4);
  const SeenDialog& done = answerer.seen().back();
  // For a dialog of this kind the recorded text is its edit fields joined by '|': here the number
  // of segments, then the path of the first one.
  EXPECT_EQ(done.text.toStdString(), std::to_string(segments) + "|" + source + ".0000.seg");
  // Whole kilobytes, rounded down: 3150728 / 1024 gives 3076, so the line reads "3076  of  3076
  // KB".
  const int totalKB = (3 * 1024 * 1024 + 5000) / 1024;
  EXPECT_EQ(amountAtEnd.toStdString(), std::to_string(totalKB) + "  of  " + std::to_string(totalKB) + " KB");
  EXPECT_EQ(percentAtEnd, "(100%)");
  EXPECT_FALSE(statusAtEnd.isEmpty());
  ASSERT_FALSE(positions.empty());
  EXPECT_GT(positions.back(), positions.front()) << "the bar moved during the job";

  // The window is back to idle.
  EXPECT_EQ(f.control<QLineEdit>(IDC_SPLIT_FILE)->text(), "");
  EXPECT_EQ(f.control<QLineEdit>(IDC_SIZE)->text(), "1024") << "the other values stay";
  EXPECT_EQ(f.control<QLineEdit>(IDC_AMOUNT_LINE)->text(), "");
  EXPECT_EQ(f.control<QLineEdit>(IDC_PERCENT_LINE)->text(), "");
  EXPECT_EQ(f.control<QLineEdit>(IDC_STATUS_LINE)->text(), "");
  EXPECT_EQ(f.control<QProgressBar>(IDC_PROGRESS)->maximum(), 10);
  EXPECT_EQ(f.control<QProgressBar>(IDC_PROGRESS)->value(), 0);
  EXPECT_TRUE(f.control<QPushButton>(IDC_SPLIT)->isEnabled());
}

TEST(Job, CancelAsksAndYesDeletesTheSegments) {
  TempDir dir;
  const std::string source = dir / "movie.bin";
  tess::testing::WriteFile(source, tess::testing::RandomBytes(6 * 1024 * 1024));
  WindowFixture f;
  // Hold the engine after its first chunk until the abort arrives.
  std::atomic<bool> held{false};
  JobRecord& job = f.job();
  f.window().frontEnd().workerProgressHook = [&](const ProgressState& s) {
    // Reports at position 0 pass, and the exchange lets only the first later one wait. The worker
    // therefore stays put while both questions are asked, and is not held again once it moves on.
    if (s.position <= 0 || held.exchange(true)) return;
    job.abortEvent.WaitFor(std::chrono::seconds(10));  // manual reset: the worker still sees it
  };
  Answerer answerer;
  f.control<QLineEdit>(IDC_SPLIT_FILE)->setText(QString::fromStdString(source));
  SetSizeKB(f, "1024");
  f.Click(IDC_SPLIT);
  ASSERT_TRUE(WaitFor([&] { return held.load(); }));
  // Without a segment on disk at this point, the count of 0 at the end would prove nothing.
  ASSERT_GE(CountSegments(dir.path()), 1);

  answerer.buttons = {QMessageBox::No};
  f.Click(IDC_CANCEL);
  // The click returns only after the question has been answered, so the record can be read at
  // once.
  ASSERT_EQ(answerer.messageTexts(), QStringList{"Abort Process?"});
  EXPECT_EQ(answerer.seen()[0].icon, QMessageBox::Question);
  EXPECT_EQ(answerer.seen()[0].buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_FALSE(job.AbortRequested()) << "No changes nothing";
  EXPECT_TRUE(f.window().busy());

  answerer.buttons = {QMessageBox::Yes};
  f.Click(IDC_CANCEL);
  ASSERT_TRUE(f.WaitIdle());
  EXPECT_EQ(answerer.messageTexts().size(), 2);
  EXPECT_EQ(answerer.count("CSplitCompleteDlg"), 0);
  EXPECT_EQ(CountSegments(dir.path()), 0) << "the aborted job's segments are deleted";
  EXPECT_TRUE(tess::testing::PathExists(source));
  // The event is manual-reset: left set, it would still read as an abort request on this job
  // record.
  EXPECT_FALSE(job.AbortRequested()) << "the worker resets the abort";
  EXPECT_TRUE(f.control<QPushButton>(IDC_SPLIT)->isEnabled());
  EXPECT_TRUE(f.control<QPushButton>(IDC_REBUILD)->isEnabled());
  EXPECT_EQ(f.control<QLineEdit>(IDC_SPLIT_FILE)->text(), "");
}

TEST(Job, PageSwitchWhileBusyEnablesNoStartButton) {
  tess::Event release{tess::Event::Reset::Manual};
  std::atomic<bool> started{false};
  Routes routes;
  // Takes the place of the real split and blocks the worker, so the busy state lasts until release
  // is set. The event, the flag and the routes are declared before the window and so outlive it.
  routes.segmentSplit = [&](JobRecord&, const std::string&) {
    started = true;
    release.Wait();
    return Outcome::Of(OutcomeKind::Failed);
  };
  TempDir dir;
  tess::testing::WriteFile(dir / "a.bin", std::string(4096, 'a'));
  WindowFixture f({}, routes);
  f.control<QLineEdit>(IDC_SPLIT_FILE)->setText(QString::fromStdString(dir / "a.bin"));
  f.Click(IDC_SPLIT);
  // Before and after the worker has taken the job.
  for (ActivePage page : {ActivePage::Rebuild, ActivePage::Options, ActivePage::Split}) {
    f.window().SetActivePage(page);
    EXPECT_FALSE(f.control<QPushButton>(IDC_SPLIT)->isEnabled());
    EXPECT_FALSE(f.control<QPushButton>(IDC_REBUILD)->isEnabled());
  }
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  for (ActivePage page : {ActivePage::Options, ActivePage::Rebuild, ActivePage::Split, ActivePage::Rebuild}) {
    f.window().SetActivePage(page);
    EXPECT_FALSE(f.control<QPushButton>(IDC_SPLIT)->isEnabled());
    EXPECT_FALSE(f.control<QPushButton>(IDC_REBUILD)->isEnabled());
  }
  release.Set();
  ASSERT_TRUE(f.WaitIdle());
  // The loop left the Rebuild page showing; the end of a split brings the Split page back.
  EXPECT_EQ(f.window().sheet()->currentWidget(), static_cast<QWidget*>(f.window().splitPage()));
  EXPECT_TRUE(f.control<QPushButton>(IDC_SPLIT)->isEnabled());
}

TEST(Job, RebuildThroughTheWindow) {
  TempDir dir, out;
  const std::string source = dir / "movie.bin";
  // 2 MB and 77 bytes is no multiple of 700 KB, so the round trip does not rest on evenly filled
  // segments.
  const auto bytes = tess::testing::RandomBytes(2 * 1024 * 1024 + 77);
  tess::testing::WriteFile(source, bytes);
  WindowFixture f;
  Answerer answerer;
  f.control<QLineEdit>(IDC_SPLIT_FILE)->setText(QString::fromStdString(source));
  SetSizeKB(f, "700");
  f.Click(IDC_SPLIT);
  ASSERT_TRUE(f.WaitIdle());
  // Makes sure that the split succeeded, so a failure further down belongs to the rebuild.
  ASSERT_EQ(answerer.count("CSplitCompleteDlg"), 1);

  f.window().SetActivePage(ActivePage::Rebuild);
  f.control<QLineEdit>(IDC_INDEX_FILE)->setText(QString::fromStdString(source + ".0000.seg"));
  f.control<QLineEdit>(IDC_REBUILD_DEST)->setText(QString::fromStdString(out.path()));
  f.Click(IDC_REBUILD);
  ASSERT_TRUE(f.WaitIdle());
  ASSERT_EQ(answerer.count("CRebuildCompleteDlg"), 1) << answerer.messageTexts().join("\n").toStdString();
  EXPECT_EQ(answerer.seen().back().text.toStdString(), out / "movie.bin");
  EXPECT_EQ(tess::testing::ReadFile(out / "movie.bin"), bytes);
  // The Rebuild page is active and emptied.
  EXPECT_EQ(f.window().sheet()->currentWidget(), static_cast<QWidget*>(f.window().rebuildPage()));
  EXPECT_EQ(f.control<QLineEdit>(IDC_INDEX_FILE)->text(), "");
  EXPECT_EQ(f.control<QLineEdit>(IDC_REBUILD_DEST)->text(), "");
  // The worker enables both buttons at the end of a job.
  EXPECT_TRUE(f.control<QPushButton>(IDC_REBUILD)->isEnabled());
  EXPECT_TRUE(f.control<QPushButton>(IDC_SPLIT)->isEnabled());
}

// A rebuild with a wrong MD5 signature never replaces the file the user has:
// the result stays beside it as NAME.damaged, and the completion names that.
TEST(Job, DamagedRebuildKeepsTheExistingFile) {
  TempDir dir, out;
  const std::string source = dir / "movie.bin";
  tess::testing::WriteFile(source, tess::testing::RandomBytes(1500 * 1024));
  WindowFixture f;
  Answerer answerer;
  f.control<QLineEdit>(IDC_SPLIT_FILE)->setText(QString::fromStdString(source));
  SetSizeKB(f, "700");
  f.Click(IDC_SPLIT);
  ASSERT_TRUE(f.WaitIdle());
  // Segment 1 damaged in a set without parity: only its MD5 tells.
  auto seg = tess::testing::ReadFile(source + ".0001.seg");
  // The XOR flips four bits, so the byte changes whatever its value, and the file keeps its
  // length. A segment too short for this offset makes at() throw instead of writing past the end.
  seg.at(5000) ^= 0x5A;
  tess::testing::WriteFile(source + ".0001.seg", seg);
  const std::string old = out / "movie.bin";
  tess::testing::WriteFile(old, "the user's own file");

  f.window().SetActivePage(ActivePage::Rebuild);
  f.control<QLineEdit>(IDC_INDEX_FILE)->setText(QString::fromStdString(source + ".0000.seg"));
  f.control<QLineEdit>(IDC_REBUILD_DEST)->setText(QString::fromStdString(out.path()));
  // Overwrite: Yes; continue after the segment's MD5 error: Yes, twice.
  answerer.buttons = {QMessageBox::Yes, QMessageBox::Yes, QMessageBox::Yes};
  f.Click(IDC_REBUILD);
  ASSERT_TRUE(f.WaitIdle());
  ASSERT_EQ(answerer.count("CRebuildCompleteDlg"), 1) << answerer.messageTexts().join("\n").toStdString();
  EXPECT_EQ(answerer.seen().back().text.toStdString(), old + ".damaged");
  // The size is enough to tell the two apart: 19 bytes for the user's file against 1500 KB for the
  // rebuilt one.
  EXPECT_EQ(tess::testing::ReadFile(old).size(), std::string("the user's own file").size());
  EXPECT_EQ(ListDir(out.path()), (std::vector<std::string>{"movie.bin", "movie.bin.damaged"}));
}

// Each completion shows its own dialog; unattended, each is one line on
// standard error instead.
TEST(Job, CompletionsShowTheirDialogOrOneLineUnattended) {
  WindowFixture f;
  QtFrontEnd& ui = f.window().frontEnd();
  Answerer answerer;
  QStringList headings;
  // Both rebuild results use the same dialog class, so only the heading tells success from errors.
  // The prefix test leaves out the dialogs' other labels.
  answerer.onDialog = [&](QWidget* dialog) {
    for (QLabel* label : dialog->findChildren<QLabel*>())
      if (label->text().startsWith("FILE ")) headings << label->text();
  };
  // Called on the window thread, each of these returns after the Answerer has closed its dialog,
  // so the counts are complete right afterwards.
  ui.SplitComplete(3, "/d/a.bin.0000.seg");
  ui.RebuildComplete("/d/a.bin");
  ui.RebuildCompleteWithErrors("/d/a.bin.damaged");
  EXPECT_EQ(answerer.count("CSplitCompleteDlg"), 1);
  EXPECT_EQ(answerer.count("CRebuildCompleteDlg"), 2);
  EXPECT_EQ(headings, (QStringList{"FILE SPLIT COMPLETED SUCCESSFULLY", "FILE REBUILD COMPLETED SUCCESSFULLY",
                                   "FILE REBUILD COMPLETED WITH ERRORS"}));

  ui.SetAutoAnswer(true);
  ::testing::internal::CaptureStderr();
  ui.SplitComplete(3, "/d/a.bin.0000.seg");
  ui.RebuildComplete("/d/a.bin");
  ui.RebuildCompleteWithErrors("/d/a.bin.damaged");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "FILE SPLIT COMPLETED SUCCESSFULLY: 3  /d/a.bin.0000.seg\n"
            "FILE REBUILD COMPLETED SUCCESSFULLY: /d/a.bin\n"
            "FILE REBUILD COMPLETED WITH ERRORS: /d/a.bin.damaged\n");
  // Still the three dialogs from the attended calls: the unattended ones opened none.
  EXPECT_EQ(answerer.seen().size(), 3u);
}

TEST(Job, QuietHidesTheWindowAndEndsWithTen) {
  TempDir dir;
  const std::string source = dir / "movie.bin";
  tess::testing::WriteFile(source, tess::testing::RandomBytes(3000 * 1024));
  // Made before the window, because the command line starts the job without a click and the
  // window's constructor already processes events. A dialog shown that early would be recorded
  // too.
  Answerer answerer;
  WindowFixture f({source, "/SIZE=1440", "/MODE=STD", "/QUIET"});
  QSignalSpy shutdown(&f.window(), &CMainDlg::shutdownRequested);
  ASSERT_TRUE(WaitFor([&] { return shutdown.count() == 1; }));
  // The signal's first argument is the exit code; 10 stands for a finished job, as in the runs of
  // the program below.
  EXPECT_EQ(shutdown.at(0).at(0).toInt(), 10);
  EXPECT_FALSE(f.window().isVisible());
  EXPECT_TRUE(answerer.seen().empty()) << answerer.messageTexts().join("\n").toStdString();
  // 3000 KB at 1440 KB a segment fills two and leaves about 120 KB for a third.
  EXPECT_EQ(CountSegments(dir.path()), 3);
}

TEST(Job, RefusedEditValueWarnsAndAutoSplitReportsMissingName) {
  Answerer answerer;
  WindowFixture f({"/EDITTIME=abc", "/MODE=RAW", "/AUTO"});
  // Waits for the dialogs rather than for an idle window, since neither message belongs to a
  // running job.
  ASSERT_TRUE(WaitFor([&] { return answerer.seen().size() == 2; }));
  // The posted click runs while the warning is open, so its message comes on top.
  QStringList texts = answerer.messageTexts();
  // The two dialogs are nested, so sorting keeps the check independent of which was recorded
  // first. "SPLIT" sorts before "WARNING".
  texts.sort();
  EXPECT_EQ(texts,
            (QStringList{"SPLIT ERROR:\n\nPlease enter the name (and path) of the file to split",
                         "WARNING:\n\nThe /EDITTIME or /EDITFRAME command line parameter contains illegal characters\n"
                         "and is invalid. This parameter has been ignored."}));
  for (const SeenDialog& d : answerer.seen()) EXPECT_EQ(d.icon, QMessageBox::Critical);
  // The window waits for the user.
  EXPECT_TRUE(f.window().isVisible());
  EXPECT_TRUE(f.control<QRadioButton>(IDC_RAW)->isChecked());
}

TEST(Job, EnterOnTheOptionsPageIsIgnoredAndCancelWhileIdleShutsDownWithTen) {
  WindowFixture f;
  QSignalSpy shutdown(&f.window(), &CMainDlg::shutdownRequested);
  // The Options page starts no job: Enter there closes nothing.
  f.window().SetActivePage(ActivePage::Options);
  // Lets the page switch take effect before the keys are sent.
  QApplication::processEvents();
  // Enter is tried both ways: Return on the page's tree, then the keypad's Enter on the window
  // itself.
  QTest::keyClick(f.window().optionsPage()->tree(), Qt::Key_Return);
  QTest::keyClick(&f.window(), Qt::Key_Enter);
  QApplication::processEvents();
  EXPECT_TRUE(f.window().isVisible());
  EXPECT_FALSE(f.window().busy());
  // Has to be checked before Escape, which raises the same signal.
  EXPECT_EQ(shutdown.count(), 0);

  QTest::keyClick(&f.window(), Qt::Key_Escape);  // Esc is Cancel
  ASSERT_TRUE(WaitFor([&] { return shutdown.count() == 1; }));
  EXPECT_EQ(shutdown.at(0).at(0).toInt(), 10);
}

TEST(FrontEnd, WorkerCallsRunOnTheWindowThread) {
  WindowFixture f;
  FrontEnd& ui = f.window().frontEnd();
  Answerer answerer;
  // No is not the first question's default, which is Cancel, so receiving it shows that the
  // scripted button travels back to the worker.
  answerer.buttons = {QMessageBox::No, QMessageBox::Retry};
  std::atomic<int> step{0};
  // The starting values differ from every expected result, so a call that returned nothing useful
  // would be noticed.
  Answer first = Answer::Ok, second = Answer::Ok;
  SegmentChoice escape = SegmentChoice::Closed, rebuild = SegmentChoice::Closed;
  // The calls come from a real second thread, and each waits there for its answer while the dialog
  // opens on the window thread.
  std::thread worker([&] {
    first = ui.MessageBox("REBUILD ERROR:\n\nquestion", Buttons::YesNoCancel, Icon::Error, DefaultButton::Third);
    second = ui.MessageBox("NOTICE:\n\nagain", Buttons::RetryCancel, Icon::Information);
    rebuild = ui.SegmentError("/media/movie.mpg.0002.seg");
    escape = ui.SegmentError("/media/movie.mpg.0003.seg");
    step = 1;
  });
  // The segment error dialogs: press Rebuild on the first, Escape on the second.
  int dialogs = 0;
  // Runs before the Answerer gives its own answer. Message boxes are left to the script; a segment
  // error dialog is closed here, and the Answerer then records it without accepting it. The
  // counter follows the order of the worker's calls: Rebuild first, Escape second.
  answerer.onDialog = [&](QWidget* w) {
    if (!qobject_cast<CSegmentErrorDlg*>(w)) return;
    ++dialogs;
    if (dialogs == 1) {
      EXPECT_EQ(FindControl<QPushButton>(w, IDC_SEGERR_RESCAN)->toolTip(),
                "Rescan the system for the missing segment file");
      ClickButton(FindControl<QPushButton>(w, IDC_SEGERR_REBUILD));
    } else {
      QTest::keyClick(w, Qt::Key_Escape);
    }
  };
  // The window thread has to stay in its event loop until the worker is through. Joining straight
  // away would block the thread that shows the dialogs, and neither side could go on.
  ASSERT_TRUE(WaitFor([&] { return step.load() == 1; }));
  worker.join();
  EXPECT_EQ(first, Answer::No);
  EXPECT_EQ(second, Answer::Retry);
  EXPECT_EQ(rebuild, SegmentChoice::Rebuild);
  EXPECT_EQ(escape, SegmentChoice::Cancel);
  ASSERT_GE(answerer.seen().size(), 2u);
  // The third of Yes, No and Cancel is Cancel.
  EXPECT_EQ(answerer.seen()[0].defaultButton, QMessageBox::Cancel);
  EXPECT_EQ(answerer.seen()[0].buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  EXPECT_EQ(answerer.seen()[0].icon, QMessageBox::Critical);
  EXPECT_EQ(answerer.seen()[1].icon, QMessageBox::Information);
}

TEST(Help, MissingHelpFileShowsTheErrorThenAbout) {
  TempDir dir;
  WindowFixture f;
  // An empty folder, so the help page cannot be found there.
  f.job().programDir = dir.path();
  Answerer answerer;
  f.Click(IDC_HELP);
  ASSERT_EQ(answerer.seen().size(), 2u);
  EXPECT_EQ(answerer.seen()[0].text.toStdString(),
            "ERROR:\n\nUnable to locate help file:\n\n" + dir.path() +
                "/Tessaline_help.html  \n\nPlease verify that this file is located in the same directory as the "
                "Tessaline executable.  \n\n");
  EXPECT_EQ(answerer.seen()[0].icon, QMessageBox::Critical);
  EXPECT_EQ(answerer.seen()[1].kind, "CAboutDlg");
  // The recorded text is the dialog's edit fields joined together, so the version text is all they
  // hold.
  EXPECT_EQ(answerer.seen()[1].text.toStdString(), f.job().versionText);
}

TEST(Help, OpensThePageThroughTheDesktopOrSaysNothingCouldOpenIt) {
  TempDir dir;
  tess::testing::WriteFile(dir / "Tessaline_help.html", "<html></html>");
  WindowFixture f;
  f.job().programDir = dir.path();
  QList<QUrl> opened;
  bool opens = true;
  // UrlOpener gives access to one function shared by the whole process. The old one is kept and
  // put back at the end, as the replacement refers to this test's local variables and must not
  // outlive them.
  const auto desktop = UrlOpener();
  UrlOpener() = [&](const QUrl& url) {
    opened << url;
    return opens;
  };
  Answerer answerer;
  f.Click(IDC_HELP);
  EXPECT_EQ(opened, QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(dir / "Tessaline_help.html"))});
  // A page that opens brings up neither an error nor the About dialog.
  EXPECT_TRUE(answerer.seen().empty());
  // The page is there but nothing opens it: say so, and where it is.
  opens = false;
  f.Click(IDC_HELP);
  ASSERT_EQ(answerer.seen().size(), 1u);
  EXPECT_EQ(answerer.seen()[0].text.toStdString(), "ERROR:\n\nNo program could open the help file:\n\n" +
                                                       (dir / "Tessaline_help.html") +
                                                       "  \n\nOpen it with a web browser.  \n\n");
  UrlOpener() = desktop;
}

TEST(About, LinksLeadToTheInstalledDocumentsAndShowTheLicence) {
  WindowFixture f;
  // The build tree holds them beside the program, as an installed copy does.
  CAboutDlg about(QStringLiteral("1.0"), QFileInfo(QStringLiteral(TESS_GUI_PATH)).absolutePath(), &f.window());
  QStringList targets;
  for (int id : {IDC_WEB_LINK, IDC_LICENCE_LINK}) {
    auto* link = FindControl<QLabel>(&about, id);
    ASSERT_NE(link, nullptr) << id;
    const QString html = link->text();
    const QString href = html.section('"', 1, 1);
    EXPECT_FALSE(html.contains("example.org"));
    ASSERT_TRUE(QUrl(href).isLocalFile()) << href.toStdString();
    EXPECT_TRUE(QFileInfo(QUrl(href).toLocalFile()).isFile()) << href.toStdString();
    targets << QFileInfo(QUrl(href).toLocalFile()).fileName();
  }
  EXPECT_EQ(targets, (QStringList{"Tessaline_help.html", "LICENSE"}));
  QStringList texts;
  for (auto* l : about.findChildren<QLabel*>()) texts << l->text();
  // The list's contains compares whole strings, so a label must hold exactly this text, not merely
  // include it.
  EXPECT_TRUE(texts.contains("GNU General Public License, version 3"));
}

// The program itself, unattended, on the offscreen platform.
struct ProgramRun {
  tess::testing::CommandResult result;
};

// The timeout tool ends a stuck program after 60 seconds with code 124, which cannot be mistaken
// for 10 or 11. Settings and state both go to the temporary home, so runs with the same home share
// them and the user's own stay untouched.
tess::testing::CommandResult RunProgram(const TempDir& home, std::vector<std::string> args,
                                        std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {"timeout", "60", TESS_GUI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  env.push_back("QT_QPA_PLATFORM=offscreen");
  env.push_back("XDG_CONFIG_HOME=" + home.path());
  env.push_back("XDG_STATE_HOME=" + home.path());
  return tess::testing::RunCommand(argv, env);
}

TEST(Program, QuietSplitExitsTenAndAFailedOneEleven) {
  TempDir dir, home;
  const std::string source = dir / "movie.bin";
  tess::testing::WriteFile(source, tess::testing::RandomBytes(5000 * 1024));
  auto ok = RunProgram(home, {source, "/SIZE=1440", "/MODE=STD", "/QUIET"});
  EXPECT_EQ(ok.exitCode, 10) << ok.err;
  EXPECT_EQ(CountSegments(dir.path()), 4) << ok.err;  // 5000 KB in segments of 1440 KB

  auto failed = RunProgram(home, {dir / "missing.bin", "/SIZE=1440", "/QUIET"}, {"TESSALINE_AUTO_ANSWER=1"});
  EXPECT_EQ(failed.exitCode, 11) << failed.err;
  EXPECT_NE(failed.err.find("ERROR"), std::string::npos) << failed.err;
}

// Hidden under QUIET, the window shows no dialog: every message and
// question is answered by the policy and written to standard error, and the
// program ends instead of waiting for a person who cannot see it.
TEST(Program, QuietAnswersEveryQuestionOnStandardError) {
  TempDir dir, home;
  tess::testing::WriteFile(dir / "big.bin", tess::testing::RandomBytes(3000 * 1024));
  // Four bytes where the split would put its first segment. The size check at the end shows that
  // the refused overwrite left them alone.
  tess::testing::WriteFile(dir / "big.bin.0000.seg", "keep");
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  // The first row names a file that does not exist and gets an error; the second meets the
  // existing segment and gets a question, which is answered No. Both end with 11.
  const std::vector<Row> rows = {
      {{dir / "big.bni", "/SIZE=1440", "/QUIET"},
       "ERROR:\n\nUnable to open file:  " + (dir / "big.bni") + "  -  No such file or directory\n"},
      {{dir / "big.bin", "/SIZE=1440", "/QUIET"},
       "Do you want to overwrite this file?\n\n" + (dir / "big.bin.0000.seg") + "\n\n(answered: No)\n"},
  };
  for (const auto& r : rows) {
    // Unlike the failed run above, this sets no TESSALINE_AUTO_ANSWER: /QUIET alone has to keep
    // the program from waiting.
    auto res = RunProgram(home, r.args);
    EXPECT_EQ(res.exitCode, 11) << res.err;
    EXPECT_NE(res.err.find(r.err), std::string::npos) << res.err;
  }
  EXPECT_EQ(tess::testing::ReadFile(dir / "big.bin.0000.seg").size(), 4u);
}

// --help and --version need no display.
TEST(Program, HelpAndVersionPrintWithoutADisplay) {
  for (const char* option : {"--help", "-h", "--version", "-V"}) {
    auto res = tess::testing::RunCommand({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                                          "timeout", "20", TESS_GUI_PATH, option});
    EXPECT_EQ(res.exitCode, 0) << option << res.err;
    // Looks at the second character for -h and the third for --help. For the two-character options
    // the third is the terminating null, so the read stays within the string.
    const bool help = option[1] == 'h' || option[2] == 'h';
    // Searching backwards from position 0 can match only at the start, so this tests how the
    // output begins.
    EXPECT_EQ(res.out.rfind(help ? "Usage: tessaline [FILE] [OPTION]..." : "tessaline ", 0), 0u) << res.out;
  }
}

// A job that ends while "Abort Process?" is open closes the question (its
// answer no longer matters) before the completion shows; Yes to a running
// job leaves "aborted" on the status line.
TEST(Job, AbortQuestionEndsWithTheJob) {
  TempDir dir;
  const std::string source = dir / "movie.bin";
  tess::testing::WriteFile(source, tess::testing::RandomBytes(6 * 1024 * 1024));
  WindowFixture f;
  JobRecord& job = f.job();
  std::atomic<bool> held{false}, release{false};
  f.window().frontEnd().workerProgressHook = [&](const ProgressState& s) {
    if (s.position <= 0 || held.exchange(true)) return;
    // Polls because either of two conditions may end the hold: the test's release or an abort.
    // 2000 rounds of 5 ms limit it to about 10 seconds.
    for (int i = 0; i < 2000 && !release && !job.AbortRequested(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  SetSizeKB(f, "1024");
  f.control<QLineEdit>(IDC_SPLIT_FILE)->setText(QString::fromStdString(source));
  f.Click(IDC_SPLIT);
  ASSERT_TRUE(WaitFor([&] { return held.load(); }));

  // Plays the user: lets the job go on while the question is open, then
  // closes the completion dialog, noting whether the question was gone.
  QPointer<QMessageBox> question;
  bool questionOpenAtCompletion = true;
  int completions = 0;
  // Stands in for the Answerer, which would answer the question as soon as it appeared. The timer
  // goes on firing inside the question's own event loop, so it can release the worker and leave
  // the question open.
  QTimer user;
  user.setInterval(10);
  QObject::connect(&user, &QTimer::timeout, [&] {
    QWidget* w = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->text() == "Abort Process?" && !question) {
      question = box;
      release = true;
    } else if (auto* done = qobject_cast<CSplitCompleteDlg*>(w)) {
      // A question that was deleted counts as closed, the same as one that is merely hidden.
      questionOpenAtCompletion = question && question->isVisible();
      ++completions;
      done->accept();
    }
  });
  user.start();
  QSignalSpy shutdown(&f.window(), &CMainDlg::shutdownRequested);
  f.Click(IDC_CANCEL);  // returns when the question is closed
  ASSERT_TRUE(f.WaitIdle());
  user.stop();
  EXPECT_TRUE(release.load()) << "the question was not seen";
  EXPECT_EQ(completions, 1);
  EXPECT_FALSE(questionOpenAtCompletion);
  // All the segments are there, one more than the six that 6 MB of data alone would fill at 1024
  // KB each.
  EXPECT_EQ(CountSegments(dir.path()), 7) << "the job completed";
  EXPECT_EQ(shutdown.count(), 0);
  EXPECT_TRUE(f.window().isVisible());
  EXPECT_FALSE(job.AbortRequested());

  // Yes while the job runs: the status line says so afterwards.
  for (const std::string& name : ListDir(dir.path()))
    if (name != "movie.bin") ::unlink((dir / name).c_str());
  // The hook stays installed for the second run. With held still true it would let that job pass
  // without stopping, and with release still true the hold would end at once.
  held = false;
  release = false;
  // Created only now, since in the first half it would have answered the question that had to stay
  // open.
  Answerer answerer;
  // The first job's end emptied this field, while the size was kept, so only the name is entered
  // again.
  f.control<QLineEdit>(IDC_SPLIT_FILE)->setText(QString::fromStdString(source));
  f.Click(IDC_SPLIT);
  ASSERT_TRUE(WaitFor([&] { return held.load(); }));
  answerer.buttons = {QMessageBox::Yes};
  f.Click(IDC_CANCEL);
  ASSERT_TRUE(f.WaitIdle());
  EXPECT_EQ(answerer.messageTexts(), QStringList{"Abort Process?"});
  // Read when the window is idle again: a completed split leaves this line empty, an aborted one
  // leaves this word.
  EXPECT_EQ(f.control<QLineEdit>(IDC_STATUS_LINE)->text(), "aborted");
  EXPECT_EQ(CountSegments(dir.path()), 0);
}

}  // namespace
}  // namespace tess::gui::testing
