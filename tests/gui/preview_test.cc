// The preview window driven with QTest on the offscreen platform: its
// opening state, the start/stop checks, stepping, OK/Cancel/Abort, Detect,
// and a smart split whose cut the window chose.
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <chrono>
#include <condition_variable>

#include "app/gui/picture_view.h"
#include "app/gui/preview_dlg.h"
#include "app/gui/preview_player.h"
#include "app/gui/qt_frontend.h"
#include "platform/thread_annotations.h"
#include "preview/lazy_mpeg_index.h"
#include "preview/preview_source.h"
#include "tests/gui/gui_test_util.h"
#include "tests/mpeg/ffmpeg_fixture.h"
#include "tests/preview/preview_fixtures.h"

namespace tess::gui::testing {
namespace {

using tess::testing::TempDir;

class PreviewWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!tess::testing::HaveFfmpeg()) return;
    dir_ = new TempDir;
    // 1.5 MB, so that a cut is searched in the megabyte before its end; closed
    // GOPs, so a cut at a GOP leaves every earlier picture before it.
    std::vector<std::string> mpeg = {"-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc=size=160x120:rate=25",
                                     "-t",
                                     "4",
                                     "-c:v",
                                     "mpeg1video",
                                     "-g",
                                     "12",
                                     "-bf",
                                     "2",
                                     "-flags",
                                     "+cgop",
                                     "-sc_threshold",
                                     "1000000000",
                                     "-b:v",
                                     "3M",
                                     "-minrate",
                                     "3M",
                                     "-maxrate",
                                     "3M",
                                     "-bufsize",
                                     "1M",
                                     "-f",
                                     "mpeg"};
    ASSERT_EQ(tess::testing::MakeMedia(*dir_ / "clip.mpg", mpeg), "");
    ASSERT_EQ(tess::testing::MakeMedia(*dir_ / "clip.avi", tess::testing::KeyframeAviArgs()), "");
    // Pixels twice as wide as high.
    ASSERT_EQ(tess::testing::MakeMedia(*dir_ / "wide.avi", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t",
                                                            "1", "-vf", "setsar=2", "-c:v", "mpeg4", "-f", "avi"}),
              "");
    // A recording as DVR-MS holds it: MPEG-2 video in ASF.
    ASSERT_EQ(tess::testing::MakeMedia(*dir_ / "clip.dvr-ms", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25",
                                                               "-t", "3", "-c:v", "mpeg2video", "-f", "asf"}),
              "");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!tess::testing::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    window_ = std::make_unique<WindowFixture>();
  }
  void TearDown() override {
    dialog_.reset();
    window_.reset();
  }

  // A time-mode request on the AVI clip, or on the DVR-MS one.
  PreviewRequest TimeRequest(double start, double stop, double rate = 25.0, bool dvr = false) {
    PreviewRequest r;
    r.streamBufferSource = dvr;
    r.pictureWidth = 160;
    r.pictureHeight = 120;
    r.pictureArea = 160 * 120;
    r.segmentIndex = 3;
    r.sourcePath = *dir_ / (dvr ? "clip.dvr-ms" : "clip.avi");
    r.startTime = start;
    r.stopTime = stop;
    r.frameRate = rate;
    return r;
  }
  PreviewRequest MpegRequest(int64_t startOffset, int64_t endOffset) {
    PreviewRequest r;
    r.mpegMode = true;
    r.pictureWidth = 160;
    r.pictureHeight = 120;
    r.pictureArea = 160 * 120;
    r.sourcePath = *dir_ / "clip.mpg";
    r.startOffset = startOffset;
    r.plannedEndOffset = endOffset;
    r.frameRate = 25.0;
    return r;
  }
  PreviewDialog& Open(PreviewRequest& r) {
    PreviewContext c;
    c.ui = &window_->window().frontEnd();
    c.abortEvent = &window_->job().abortEvent;
    dialog_ = std::make_unique<PreviewDialog>(r, c, &window_->window());
    EXPECT_TRUE(dialog_->Setup());
    dialog_->show();
    QApplication::processEvents();
    return *dialog_;
  }
  template <class T>
  T* Control(int id) {
    return FindControl<T>(dialog_.get(), id);
  }
  QString Text(int id) { return Control<QLineEdit>(id)->text(); }
  // A smart split of source in segments of sizeKB with "Preview Split
  // Points", started from the window; true when it ended in time.
  bool SmartSplitWithPreview(const std::string& source, size_t sizeKB) {
    WindowFixture& f = *window_;
    f.control<QLineEdit>(IDC_SPLIT_FILE)->setText(QString::fromStdString(source));
    ClickButton(f.control<QRadioButton>(IDC_SMART));
    ClickButton(f.control<QRadioButton>(IDC_PREVIEW));
    if (!f.control<QCheckBox>(IDC_KILOBYTES)->isChecked()) ClickButton(f.control<QCheckBox>(IDC_KILOBYTES));
    f.control<QLineEdit>(IDC_SIZE)->setText(QString::number(sizeKB));
    f.Click(IDC_SPLIT);
    return f.WaitIdle(60000);
  }
  void Click(int id) { ClickButton(Control<QAbstractButton>(id)); }

  static TempDir* dir_;
  std::unique_ptr<WindowFixture> window_;
  std::unique_ptr<PreviewDialog> dialog_;
};
TempDir* PreviewWindow::dir_ = nullptr;

TEST_F(PreviewWindow, OpensOnThePlannedEndWithEachModesControls) {
  struct Case {
    const char* what;
    PreviewRequest request;
    bool setStart, grabDetect;
  };
  std::vector<Case> cases = {
      {"AVI", TimeRequest(0.4, 2.0), true, true},
      {"DVR-MS", TimeRequest(0.4, 2.0, 25.0, true), true, false},
      {"MPEG", MpegRequest(0, 40000), false, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answerer answerer;
    PreviewDialog& d = Open(c.request);
    EXPECT_EQ(Control<QSlider>(IDC_SEEK_BAR)->value(), 100);
    EXPECT_EQ(d.position(), d.defaultStop());
    EXPECT_EQ(Text(IDC_POSITION).toStdString(), preview::PositionText(d.defaultStop(), 25.0));
    EXPECT_EQ(Text(IDC_STOP_TIME), Text(IDC_DEFAULT_STOP));
    EXPECT_EQ(Text(IDC_START_TIME), Text(IDC_DEFAULT_START));
    EXPECT_EQ(Text(IDC_STEP_TEXT), "10 Seconds");
    EXPECT_EQ(Control<QSlider>(IDC_STEP_SLIDER)->value(), 5);
    EXPECT_TRUE(Control<QRadioButton>(IDC_REV)->isChecked());
    EXPECT_EQ(Control<QWidget>(IDC_SET_START)->isEnabled(), c.setStart);
    EXPECT_EQ(Control<QWidget>(IDC_GRAB)->isEnabled(), c.grabDetect);
    EXPECT_EQ(Control<QWidget>(IDC_DETECT)->isEnabled(), c.grabDetect);
    EXPECT_EQ(Control<QWidget>(IDC_PLAY)->toolTip(), "Play the video segment");
    EXPECT_TRUE(answerer.messageTexts().empty());
    // Each source shows its decoded frame at the planned end.
    ASSERT_TRUE(WaitFor([&] { return !dialog_->player()->lastFrame().isNull(); }));
    EXPECT_EQ(dialog_->player()->lastFrame().size(), QSize(160, 120));
  }
  // Time mode texts; the title carries the segment number.
  PreviewRequest r = TimeRequest(0.4, 2.0);
  Open(r);
  EXPECT_EQ(Text(IDC_DEFAULT_STOP), "0:02.0000");
  EXPECT_EQ(Text(IDC_START_TIME), "0:00.4000");
  EXPECT_EQ(Text(IDC_POSITION), "0:02.0000  -  50");
  EXPECT_EQ(Control<QLabel>(IDC_PREVIEW_TITLE)->text(), "PREVIEW SPLIT POINTS WINDOW - Segment #0003");
}

TEST_F(PreviewWindow, StartAndStopChecksStepsAndKeys) {
  Answerer answerer;
  PreviewRequest r = TimeRequest(1.0, 2.0, 29.97);
  PreviewDialog& d = Open(r);
  EXPECT_EQ(d.frameDuration(), 333'667);

  // Set Stop at the selected start is refused and changes nothing.
  d.SeekTo(d.selectedStart());
  Click(IDC_SET_STOP);
  EXPECT_EQ(answerer.messageTexts(), QStringList{"ERROR:\n\nSegment stop time must greater than segment start time"});
  EXPECT_EQ(d.selectedStop(), 20'000'000);
  // Set Start at the selected stop likewise.
  d.SeekTo(d.selectedStop());
  Click(IDC_SET_START);
  EXPECT_EQ(answerer.messageTexts().last(), "ERROR:\n\nSegment start time must be less than segment stop time");
  EXPECT_EQ(d.selectedStart(), 10'000'000);

  // "5 Minutes" back from the stop lands exactly on the default start.
  Control<QSlider>(IDC_STEP_SLIDER)->setValue(0);
  EXPECT_EQ(Text(IDC_STEP_TEXT), "5 Minutes");
  Click(IDC_STEP);
  EXPECT_EQ(d.position(), d.defaultStart());
  // Right arrow: Fwd, and the step clamps at the default stop.
  QTest::keyClick(Control<QWidget>(IDC_STEP_SLIDER), Qt::Key_Right);
  EXPECT_TRUE(Control<QRadioButton>(IDC_FWD)->isChecked());
  EXPECT_EQ(d.position(), d.defaultStop());
  // Down moves the interval towards "1 Frame", Up back; both stay in the list.
  for (int i = 0; i < 9; ++i) QTest::keyClick(dialog_.get(), Qt::Key_Down);
  EXPECT_EQ(Text(IDC_STEP_TEXT), "1 Frame");
  EXPECT_EQ(d.StepInterval(), 333'667);
  QTest::keyClick(dialog_.get(), Qt::Key_Left);
  EXPECT_TRUE(Control<QRadioButton>(IDC_REV)->isChecked());
  EXPECT_EQ(d.position(), 20'000'000 - 333'667);
  QTest::keyClick(dialog_.get(), Qt::Key_Up);
  EXPECT_EQ(Text(IDC_STEP_TEXT), "1 Second");

  // Set Stop one frame after the start: OK refuses a span of one frame.
  d.SeekTo(d.selectedStart() + 333'667);
  Click(IDC_SET_STOP);
  EXPECT_EQ(d.selectedStop(), 10'333'667);
  EXPECT_EQ(Text(IDC_STOP_TIME), "0:01.0334");
  Click(IDC_PREVIEW_OK);
  EXPECT_EQ(answerer.messageTexts().last().toStdString(),
            "ERROR:\n\nThe selected segment time span is too short.\nThe segment time span must include at least "
            "two video frames.\n\nPlease correct the selected segment start and stop times.");
  EXPECT_TRUE(dialog_->isVisible());
  // Reset answered Yes returns to the planned points.
  answerer.buttons = {QMessageBox::Yes};
  Click(IDC_RESET);
  EXPECT_EQ(d.selectedStop(), 20'000'000);
  EXPECT_EQ(Control<SeekBar>(IDC_SEEK_BAR)->selectionStop(), 100);

  // Enter and Escape leave the window open.
  QTest::keyClick(dialog_.get(), Qt::Key_Return);
  QTest::keyClick(dialog_.get(), Qt::Key_Escape);
  EXPECT_TRUE(dialog_->isVisible());

  // A position of 125.5 s and its frame at 29.97 fps.
  EXPECT_EQ(preview::TimeText(1'255'000'000), "2:05.5000");
  PreviewRequest longer = TimeRequest(120.0, 130.0, 29.97);
  PreviewDialog& l = Open(longer);
  l.SeekTo(1'255'000'000);
  EXPECT_EQ(Text(IDC_POSITION), "2:05.5000  -  3761");
  EXPECT_EQ(Control<QSlider>(IDC_SEEK_BAR)->value(), 55);
  // The seek bar maps its value back into the segment.
  Control<QSlider>(IDC_SEEK_BAR)->setSliderPosition(20);
  Control<QSlider>(IDC_SEEK_BAR)->triggerAction(QAbstractSlider::SliderMove);
  EXPECT_EQ(l.position(), 1'220'000'000);
  // Frame rate 0: frame numbers read 0, the frame step is 0.
  PreviewRequest still = TimeRequest(0.4, 2.0, 0.0);
  Open(still);
  EXPECT_EQ(dialog_->frameDuration(), 0);
  EXPECT_EQ(Text(IDC_POSITION), "0:02.0000  -  0");
}

TEST_F(PreviewWindow, PlayPauseAndStop) {
  Answerer answerer;
  PreviewRequest r = TimeRequest(0.0, 1.2);
  PreviewDialog& d = Open(r);
  // Stop rewinds to the selected start.
  Click(IDC_STOP);
  EXPECT_EQ(d.position(), 0);
  Click(IDC_PLAY);
  ASSERT_TRUE(WaitFor([&] { return d.position() >= 4'000'000; }, 10000));
  Click(IDC_PAUSE);
  const int64_t paused = d.position();
  EXPECT_FALSE(d.player()->playing());
  QTest::qWait(150);
  EXPECT_EQ(d.position(), paused);
  EXPECT_EQ(Text(IDC_POSITION).toStdString(), preview::PositionText(paused, 25.0));
  // Playing on stops at the selected stop, on its frame.
  Click(IDC_PLAY);
  ASSERT_TRUE(WaitFor([&] { return !d.player()->playing(); }, 10000));
  QTest::qWait(50);
  EXPECT_EQ(d.position(), 12'000'000);
  EXPECT_EQ(Text(IDC_POSITION), "0:01.2000  -  30");
  Click(IDC_STOP);
  EXPECT_EQ(d.position(), 0);
  EXPECT_TRUE(answerer.messageTexts().empty());
}

TEST_F(PreviewWindow, OkCancelAbortAndTheDvrMsSpan) {
  Answerer answerer;
  // Cancel after moving the stop returns the planned values.
  PreviewRequest r = TimeRequest(0.4, 2.0);
  PreviewDialog& d = Open(r);
  d.SeekTo(10'000'000);
  Click(IDC_SET_STOP);
  Click(IDC_PREVIEW_CANCEL);
  EXPECT_EQ(d.result(), PreviewResult::Cancel);
  EXPECT_EQ(r.chosenStart, 0.4);
  EXPECT_EQ(r.chosenStop, 2.0);

  // OK takes the chosen points.
  PreviewRequest ok = TimeRequest(0.4, 2.0);
  PreviewDialog& o = Open(ok);
  o.SeekTo(12'000'000);
  Click(IDC_SET_STOP);
  Click(IDC_PREVIEW_OK);
  EXPECT_EQ(o.result(), PreviewResult::Ok);
  EXPECT_DOUBLE_EQ(ok.chosenStop, 1.2);
  EXPECT_DOUBLE_EQ(ok.chosenStart, 0.4);

  // DVR-MS: 1.9 s is refused with the two-seconds message.
  PreviewRequest dvr = TimeRequest(0.0, 1.9, 25.0, true);
  Open(dvr);
  Click(IDC_PREVIEW_OK);
  EXPECT_EQ(answerer.messageTexts().last().toStdString(),
            "ERROR:\n\nThe selected segment time span is too short.\nThe segment time span must be at least two "
            "seconds in duration.\n\nPlease correct the selected segment start and stop times.");

  // Abort answered No stays; Yes sets abortEvent and keeps the inputs.
  PreviewRequest a = TimeRequest(0.4, 2.0);
  PreviewDialog& ab = Open(a);
  answerer.buttons = {QMessageBox::No};
  Click(IDC_ABORT);
  EXPECT_TRUE(ab.isVisible());
  EXPECT_FALSE(window_->job().abortEvent.IsSet());
  answerer.buttons = {QMessageBox::Yes};
  Click(IDC_ABORT);
  EXPECT_EQ(answerer.messageTexts().last(), "Abort the current split process?");
  EXPECT_EQ(ab.result(), PreviewResult::Abort);
  EXPECT_TRUE(window_->job().abortEvent.IsSet());
  EXPECT_EQ(a.chosenStop, 2.0);
  window_->job().abortEvent.ResetEvent();

  // A source that cannot be played ends the split after its message.
  PreviewRequest bad = TimeRequest(0.0, 2.0);
  bad.sourcePath = dir_->path() + "/missing.avi";
  PreviewContext c;
  c.ui = &window_->window().frontEnd();
  c.abortEvent = &window_->job().abortEvent;
  PreviewDialog failed(bad, c, &window_->window());
  EXPECT_FALSE(failed.Setup());
  EXPECT_EQ(failed.result(), PreviewResult::Abort);
  EXPECT_TRUE(window_->job().abortEvent.IsSet());
  EXPECT_EQ(answerer.messageTexts().last().toStdString(),
            "ERROR:\n\nUnable to set up the video clip for preview. \nPreview Split Points option can not be used.\n");
  window_->job().abortEvent.ResetEvent();
}

TEST_F(PreviewWindow, DetectMovesToTheFrameAndAbortScanKeepsThePosition) {
  Answerer answerer;
  auto keys = std::vector<int64_t>{};
  for (auto& f : tess::testing::ProbeFrames(*dir_ / "clip.avi"))
    if (f.type == "I") keys.push_back(std::llround(f.time * 1e7));
  ASSERT_GE(keys.size(), 3u);
  PreviewRequest r = TimeRequest(0.0, 2.9);
  PreviewDialog& d = Open(r);
  // No type selected.
  Click(IDC_DETECT);
  EXPECT_EQ(answerer.messageTexts(), QStringList{"No frame-type is selected for detection."});
  // Reverse from a little after the second keyframe.
  Control<QRadioButton>(IDC_KEYFRAME)->setChecked(true);
  d.SeekTo(keys[1] + 2 * d.frameDuration());
  Click(IDC_DETECT);
  EXPECT_EQ(d.position(), keys[1]);
  EXPECT_EQ(answerer.messageTexts().size(), 1);
  EXPECT_TRUE(Control<QWidget>(IDC_DETECT)->isEnabled());
  // Forward from that keyframe finds it and says so.
  Control<QRadioButton>(IDC_FWD)->setChecked(true);
  Click(IDC_DETECT);
  EXPECT_EQ(d.position(), keys[1]);
  EXPECT_EQ(answerer.messageTexts().last(), "The current frame is a keyframe. ");

  // Abort Scan pressed: no move, no message.
  const int seen = answerer.messageTexts().size();
  d.SeekTo(keys[1] + d.frameDuration());
  QTimer::singleShot(0, [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* p = qobject_cast<ScanProgressDialog*>(w); p && p->isVisible())
        ClickButton(FindControl<QPushButton>(p, IDC_ABORT_SCAN));
  });
  Click(IDC_DETECT);
  EXPECT_EQ(d.position(), keys[1] + d.frameDuration());
  EXPECT_EQ(answerer.messageTexts().size(), seen);

  // Grab through the save-file dialog: ".BMP" is appended to a bare name.
  answerer.paths = {QString::fromStdString(dir_->path() + "/shot")};
  Click(IDC_GRAB);
  EXPECT_EQ(answerer.seen().back().kind, "QFileDialog");
  EXPECT_EQ(answerer.seen().back().text, "Select a Filename for the Captured Bitmap");
  EXPECT_EQ(answerer.seen().back().filters.value(0), "BMP Files (*.BMP)");
  // It offered a name for the frame beside the source.
  EXPECT_EQ(answerer.seen().back().directory.toStdString(), dir_->path());
  const double shown = static_cast<double>(d.position()) * 1e-7;
  EXPECT_EQ(answerer.seen().back().fileName, QString::asprintf("clip_0m%05.2fs.bmp", shown));
  EXPECT_EQ(tess::testing::ReadFile(*dir_ / "shot.BMP").size(), 54u + 160 * 120 * 3);
  // The status area says where, with no dialog to dismiss.
  EXPECT_EQ(Control<QLabel>(IDC_PREVIEW_STATUS)->text().toStdString(), "Frame saved to " + (*dir_ / "shot.BMP"));
  // Cancelled: nothing is captured, and the window says so.
  Click(IDC_GRAB);
  EXPECT_EQ(answerer.messageTexts().last(), "Frame capture not performed.");
  EXPECT_EQ(Control<QLabel>(IDC_PREVIEW_STATUS)->text(), "");
}

TEST_F(PreviewWindow, PictureGrowsWithTheWindowKeepingTheSourcesAspect) {
  PreviewRequest r = TimeRequest(0.0, 2.0);
  PreviewDialog& d = Open(r);
  ASSERT_TRUE(d.player()->WaitIdle());
  ASSERT_TRUE(WaitFor([&] { return !d.picture()->frame().isNull(); }, 5000));
  const QRect before = d.picture()->PictureRect();
  d.resize(d.width() + 640, d.height() + 480);  // as a maximised window
  QApplication::processEvents();
  const QRect after = d.picture()->PictureRect();
  EXPECT_GT(after.width(), before.width() + 320);
  EXPECT_NEAR(double(after.width()) / after.height(), 160.0 / 120.0, 0.02);
  // The source's own pixel shape counts: 2:1 pixels show twice as wide.
  r = TimeRequest(0.0, 0.8);
  r.sourcePath = *dir_ / "wide.avi";
  Open(r);
  EXPECT_NEAR(dialog_->picture()->displayAspect(), 2 * 160.0 / 120.0, 0.01);
}

TEST_F(PreviewWindow, KeysGrooveClickAndCloseBox) {
  Answerer answerer;
  PreviewRequest r = TimeRequest(0.4, 2.4);
  PreviewDialog& d = Open(r);
  // The first focus is the picture, where every key below works.
  EXPECT_EQ(d.focusWidget(), Control<QWidget>(IDC_VIDEO_AREA));
  QWidget* picture = Control<QWidget>(IDC_VIDEO_AREA);
  QTest::keyClick(picture, Qt::Key_Home);
  EXPECT_EQ(d.position(), d.defaultStart());
  QTest::keyClick(picture, Qt::Key_End);
  EXPECT_EQ(d.position(), d.defaultStop());
  QTest::keyClick(picture, Qt::Key_Home);
  QTest::keyClick(picture, Qt::Key_Space);
  EXPECT_TRUE(d.player()->playing());
  QTest::keyClick(picture, Qt::Key_Space);
  EXPECT_FALSE(d.player()->playing());
  // The keys work from the sliders too; Space on a button presses it.
  QTest::keyClick(Control<QWidget>(IDC_STEP_SLIDER), Qt::Key_End);
  EXPECT_EQ(d.position(), d.defaultStop());
  QTest::keyClick(Control<QWidget>(IDC_PLAY), Qt::Key_Space);
  EXPECT_TRUE(d.player()->playing());
  Click(IDC_PAUSE);

  // A click on the groove a quarter along jumps a quarter into the segment.
  auto* seek = Control<SeekBar>(IDC_SEEK_BAR);
  QStyleOptionSlider opt;
  opt.initFrom(seek);
  opt.orientation = Qt::Horizontal;
  opt.minimum = seek->minimum();
  opt.maximum = seek->maximum();
  opt.sliderPosition = seek->sliderPosition();
  const QRect groove = seek->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, seek);
  QTest::mouseClick(seek, Qt::LeftButton, {}, QPoint(groove.left() + groove.width() / 4, groove.center().y()));
  EXPECT_NEAR(seek->value(), 25, 4);
  EXPECT_NEAR(static_cast<double>(d.position()), 0.4e7 + 0.25 * 2e7, 0.05 * 2e7);

  // Enter and Escape still do nothing; the close box (Alt+F4) is Cancel.
  d.SeekTo(15'000'000);
  Click(IDC_SET_STOP);
  QTest::keyClick(dialog_.get(), Qt::Key_Escape);
  EXPECT_TRUE(d.isVisible());
  d.close();
  EXPECT_FALSE(d.isVisible());
  EXPECT_EQ(d.result(), PreviewResult::Cancel);
  EXPECT_EQ(r.chosenStop, 2.4) << "Cancel keeps the planned stop";
  EXPECT_TRUE(answerer.messageTexts().isEmpty());
}

QString FindSegment(const std::string& dir, int n) {
  for (const std::string& name : tess::testing::ListDir(dir)) {
    QString q = QString::fromStdString(name);
    if (q.contains(QStringLiteral("%1").arg(n, 4, 10, QLatin1Char('0'))) && name != "clip.mpg")
      return QString::fromStdString(dir + "/" + name);
  }
  return {};
}

TEST_F(PreviewWindow, SmartSplitCutsWhereTheWindowStopped) {
  TempDir work;
  const std::string source = work / "clip.mpg";
  tess::testing::WriteFile(source, tess::testing::ReadFile(*dir_ / "clip.mpg"));
  preview::PreviewSource src;
  ASSERT_TRUE(preview::OpenPreviewSource(source, src, nullptr));
  // An I-picture past the first megabyte: where the user stops the first segment.
  std::vector<preview::IndexedPicture> intra;
  for (const auto& p : src.index->pictures())
    if (p.codingType == 1 && p.packOffset > 1100000) intra.push_back(p);
  ASSERT_GE(intra.size(), 2u);
  const preview::IndexedPicture stop = intra[0];

  Answerer answerer;
  int previews = 0;
  answerer.onDialog = [&](QWidget* w) {
    auto* d = qobject_cast<PreviewDialog*>(w);
    if (!d) return;
    ++previews;
    d->SeekTo(stop.time);
    ClickButton(FindControl<QPushButton>(d, IDC_SET_STOP));
    ClickButton(FindControl<QPushButton>(d, IDC_PREVIEW_OK));
  };
  ASSERT_TRUE(SmartSplitWithPreview(source, 1024));
  EXPECT_EQ(previews, 1) << answerer.messageTexts().join("\n").toStdString();
  ASSERT_EQ(answerer.count("CSplitCompleteDlg"), 1) << answerer.messageTexts().join("\n").toStdString();
  // The first segment ends at the pack of the picture shown (and its end
  // code); the second one starts with that very picture.
  QString first = FindSegment(work.path(), 0), second = FindSegment(work.path(), 1);
  ASSERT_FALSE(first.isEmpty());
  ASSERT_FALSE(second.isEmpty());
  EXPECT_EQ(tess::testing::ReadFile(first.toStdString()).size(), static_cast<size_t>(stop.packOffset) + 4);
  const auto source_frames = tess::testing::FrameMd5s(source);
  const auto second_frames = tess::testing::FrameMd5s(second.toStdString());
  const size_t shown = static_cast<size_t>(preview::FrameNumber(stop.time, 25.0));
  ASSERT_GT(source_frames.size(), shown);
  ASSERT_FALSE(second_frames.empty());
  EXPECT_EQ(second_frames.front(), source_frames[shown]);
}

// An AVI split: the stop chosen in the first preview is the first cut, and
// the second segment starts there (a keyframe, so its frames are copied).
TEST_F(PreviewWindow, AviSmartSplitCutsWhereTheWindowStopped) {
  TempDir work;
  const std::string source = work / "clip.avi";
  tess::testing::WriteFile(source, tess::testing::ReadFile(*dir_ / "clip.avi"));
  constexpr double kStop = 0.8;  // frame 20, a keyframe
  Answerer answerer;
  std::vector<std::pair<double, double>> shown;
  answerer.onDialog = [&](QWidget* w) {
    auto* d = qobject_cast<PreviewDialog*>(w);
    if (!d) return;
    shown.push_back({double(d->defaultStart()) / 1e7, double(d->defaultStop()) / 1e7});
    if (shown.size() == 1) {
      d->SeekTo(preview::SecondsToUnits(kStop));
      ClickButton(FindControl<QPushButton>(d, IDC_SET_STOP));
    }
    ClickButton(FindControl<QPushButton>(d, IDC_PREVIEW_OK));
  };
  ASSERT_TRUE(SmartSplitWithPreview(source, tess::testing::ReadFile(source).size() / 1024 / 2));
  ASSERT_EQ(answerer.count("CSplitCompleteDlg"), 1) << answerer.messageTexts().join("\n").toStdString();
  ASSERT_GE(shown.size(), 2u);
  EXPECT_GT(shown[0].second, kStop + 0.2);  // the planned stop was elsewhere
  EXPECT_NEAR(shown[1].first, kStop, 1e-6);
  QString first = FindSegment(work.path(), 0), second = FindSegment(work.path(), 1);
  ASSERT_FALSE(first.isEmpty());
  ASSERT_FALSE(second.isEmpty());
  const auto sourceFrames = tess::testing::FrameMd5s(source);
  const auto firstFrames = tess::testing::FrameMd5s(first.toStdString());
  const auto secondFrames = tess::testing::FrameMd5s(second.toStdString());
  EXPECT_EQ(firstFrames.size(), 20u);
  ASSERT_EQ(sourceFrames.size(), 75u);
  ASSERT_FALSE(secondFrames.empty());
  EXPECT_EQ(firstFrames.front(), sourceFrames[0]);
  EXPECT_EQ(secondFrames.front(), sourceFrames[20]);
  // Nothing lost or doubled at the moved cut: the segments hold the source's frames.
  size_t total = 0;
  for (int n = 0; !FindSegment(work.path(), n).isEmpty(); ++n)
    total += tess::testing::FrameMd5s(FindSegment(work.path(), n).toStdString()).size();
  EXPECT_EQ(total, sourceFrames.size());
}

// Holds the background build of the whole picture index until Release
// (or, should a fault wait on it, a minute).
class BuildGate {
 public:
  void Wait() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    cv_.wait_for(lock.native(), std::chrono::minutes(1), [this]() REQUIRES(mutex_) { return open_; });
  }
  void Release() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  Mutex mutex_;
  std::condition_variable cv_;
  bool open_ GUARDED_BY(mutex_) = false;
};

// The frame a player shows at t when every seek offset comes from index.
QImage FrameAt(const std::string& path, const preview::MpegPictureIndex& index, int64_t t) {
  PreviewPlayer player;
  std::string why;
  EXPECT_TRUE(player.Open(path, 160, 120, &why, [&index](int64_t at) { return index.SeekOffsetFor(at); })) << why;
  player.ShowAt(t);
  EXPECT_TRUE(player.WaitIdle());
  QApplication::processEvents();
  return player.lastFrame();
}

// An MPEG segment opens, shows its planned end and seeks from the index
// around its ends before the whole index exists, and every answer is the
// whole index's: the segment's times, each seek's offset, the pictures
// shown and the cut.
TEST_F(PreviewWindow, MpegOpensBeforeTheWholeIndexAndAnswersAsIt) {
  const std::string path = *dir_ / "long.mpg";
  ASSERT_EQ(tess::testing::MakeMedia(path, {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "40", "-c:v",
                                            "mpeg1video", "-g", "12", "-bf", "2", "-b:v", "400k", "-f", "mpeg"}),
            "");
  preview::PreviewSource whole;
  ASSERT_TRUE(preview::OpenPreviewSource(path, whole, nullptr));
  const preview::MpegPictureIndex& all = *whole.index;
  const int64_t size = static_cast<int64_t>(tess::testing::ReadFile(path).size());

  PreviewRequest r = MpegRequest(size / 3, size * 2 / 3);
  r.sourcePath = path;
  BuildGate gate;
  PreviewContext c;
  c.ui = &window_->window().frontEnd();
  c.abortEvent = &window_->job().abortEvent;
  c.indexOptions.sizes = {65536, 0};
  c.indexOptions.beforeWholeBuild = [&gate] { gate.Wait(); };
  dialog_ = std::make_unique<PreviewDialog>(r, c, &window_->window());
  struct ReleaseAtEnd {
    BuildGate& gate;
    ~ReleaseAtEnd() { gate.Release(); }
  } releaseAtEnd{gate};
  ASSERT_TRUE(dialog_->Setup());
  dialog_->show();
  PreviewDialog& d = *dialog_;
  const std::shared_ptr<preview::LazyMpegIndex> lazy = d.index();
  ASSERT_TRUE(lazy);
  ASSERT_TRUE(lazy->opening()->partial());

  EXPECT_EQ(d.defaultStart(), all.TimeOfOffset(r.startOffset));
  EXPECT_EQ(d.defaultStop(), all.TimeOfOffset(r.plannedEndOffset));
  ASSERT_TRUE(d.player()->WaitIdle());
  QApplication::processEvents();
  ASSERT_FALSE(d.player()->lastFrame().isNull());
  EXPECT_EQ(d.player()->lastFrame(), FrameAt(path, all, d.defaultStop()));
  // Within the opening stretches, and far from them (the index grows there).
  const int64_t frame = whole.frameDuration;
  for (const int64_t t : {d.defaultStart(), d.defaultStop() - 5 * frame, int64_t{0}, whole.duration - frame,
                          int64_t{60'000'000}, int64_t{333'000'000} + frame / 2, int64_t{95'000'000}}) {
    SCOPED_TRACE("at " + std::to_string(t));
    EXPECT_EQ(lazy->SeekOffsetFor(t), all.SeekOffsetFor(t));
  }
  const int64_t far = 95'000'000;
  d.SeekTo(far);
  ASSERT_TRUE(d.player()->WaitIdle());
  QApplication::processEvents();
  EXPECT_EQ(d.player()->lastFrame(), FrameAt(path, all, far));
  EXPECT_EQ(Text(IDC_POSITION).toStdString(), preview::PositionText(far, 25.0));
  Click(IDC_PREVIEW_CANCEL);

  // The next segment's window, on the same index: around its own ends.
  PreviewRequest next = MpegRequest(size * 2 / 3, size * 9 / 10);
  next.sourcePath = path;
  c.index = lazy;
  dialog_ = std::make_unique<PreviewDialog>(next, c, &window_->window());
  ASSERT_TRUE(dialog_->Setup());
  dialog_->show();
  PreviewDialog& n = *dialog_;
  EXPECT_EQ(n.index(), lazy);
  EXPECT_EQ(n.defaultStart(), all.TimeOfOffset(next.startOffset));
  EXPECT_EQ(n.defaultStop(), all.TimeOfOffset(next.plannedEndOffset));
  ASSERT_TRUE(n.player()->WaitIdle());
  QApplication::processEvents();
  EXPECT_EQ(n.player()->lastFrame(), FrameAt(path, all, n.defaultStop()));
  EXPECT_FALSE(lazy->WholeIfBuilt()) << "the whole index was built before the checks";

  // The cut waits for the whole index and is its.
  gate.Release();
  const int64_t stop = n.defaultStop() - 7 * frame;
  n.SeekTo(stop);
  Click(IDC_SET_STOP);
  Click(IDC_PREVIEW_OK);
  EXPECT_EQ(n.result(), PreviewResult::Ok);
  EXPECT_EQ(next.chosenEndOffset, all.CutEndFor(stop));
  ASSERT_TRUE(lazy->WholeIfBuilt());
}

TEST_F(PreviewWindow, AbortInThePreviewEndsTheSplitBeforeAnythingIsWritten) {
  TempDir work;
  const std::string source = work / "clip.mpg";
  tess::testing::WriteFile(source, tess::testing::ReadFile(*dir_ / "clip.mpg"));
  Answerer answerer;
  bool clicked = false;
  answerer.onDialog = [&](QWidget* w) {
    // Clicked from the window's own loop, so that the answerer sees the
    // question it asks.
    if (auto* d = qobject_cast<PreviewDialog*>(w); d && !clicked) {
      clicked = true;
      answerer.buttons = {QMessageBox::Yes};
      QTimer::singleShot(0, d, [d] { ClickButton(FindControl<QPushButton>(d, IDC_ABORT)); });
    }
  };
  ASSERT_TRUE(SmartSplitWithPreview(source, 1024));
  EXPECT_TRUE(clicked);
  EXPECT_EQ(answerer.messageTexts(), QStringList{"Abort the current split process?"});
  EXPECT_EQ(answerer.count("CSplitCompleteDlg"), 0);
  EXPECT_EQ(tess::testing::ListDir(work.path()), std::vector<std::string>{"clip.mpg"});
}

}  // namespace
}  // namespace tess::gui::testing
