#pragma once
// The preview window shown before each cut of a smart split, and the
// small window that shows the progress of a frame scan.

#include <QDialog>
#include <QSlider>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <string>

#include "job/frontend.h"
#include "preview/frame_scan.h"
#include "preview/lazy_mpeg_index.h"
#include "preview/preview_source.h"

class QButtonGroup;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace tess {
class Event;
}

namespace tess::gui {

class GroupScroll;
class PictureView;
class PreviewPlayer;

// The seek bar: a slider that also shows the selected start and stop.
class SeekBar : public QSlider {
  Q_OBJECT
 public:
  explicit SeekBar(QWidget* parent);
  void SetSelection(int start, int stop);
  int selectionStart() const { return sel_start_; }
  int selectionStop() const { return sel_stop_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;

 private:
  int sel_start_ = 0;
  int sel_stop_ = 100;
};

class ScanProgressDialog : public QDialog, public preview::ScanProgress {
  Q_OBJECT
 public:
  explicit ScanProgressDialog(QWidget* parent = nullptr);
  void ShowPosition(int64_t t) override;
  bool Poll() override;
  bool aborted() const { return aborted_; }

 private:
  QLineEdit* position_;
  bool aborted_ = false;
};

// What the preview needs besides the request.
struct PreviewContext {
  FrontEnd* ui = nullptr;       // messages of the tools, Help
  Event* abortEvent = nullptr;  // set by Abort and by a failed set-up
  bool logging = false;
  // The job's picture index of an MPEG source, shared by every cut.
  std::shared_ptr<preview::LazyMpegIndex> index;
  preview::LazyIndexOptions indexOptions;
  // The file name dialog of Grab; empty: the save-file dialog.
  preview::ChooseBitmapName chooseBitmapName;
};

class PreviewDialog : public QDialog {
  Q_OBJECT
 public:
  PreviewDialog(PreviewRequest& request, PreviewContext context, QWidget* parent);
  ~PreviewDialog() override;

  // Opens the source and fills the window. A failure shows its message,
  // sets abortEvent and leaves the request's results equal to its inputs.
  bool Setup();
  // The outcome after exec: Ok, Cancel, or Abort (also after a failed set-up).
  PreviewResult result() const { return result_; }
  // The index built or used for an MPEG source (for the next cut).
  std::shared_ptr<preview::LazyMpegIndex> index() const { return lazy_index_; }

  // Window state, for the tests.
  int64_t position() const;
  int64_t defaultStart() const { return default_start_; }
  int64_t defaultStop() const { return default_stop_; }
  int64_t selectedStart() const { return sel_start_; }
  int64_t selectedStop() const { return sel_stop_; }
  int64_t frameDuration() const { return frame_duration_; }
  int64_t StepInterval() const;
  PreviewPlayer* player() const { return player_; }
  // Moves to t as a seek does (paused), and shows it.
  void SeekTo(int64_t t);
  // Sizes the window to fit available (a screen's free area, in its own
  // pixels), the picture shrinking first; done on the first show.
  void FitToScreen(const QRect& available);
  PictureView* picture() const { return video_; }

  static const int64_t kStepIntervals[7];
  static const char* const kStepNames[8];

 protected:
  void reject() override {}  // Escape does nothing
  void accept() override {}  // nor does Enter
  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void showEvent(QShowEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  // The window's widgets, one group each.
  void Build();
  void BuildPicture(QGridLayout* grid);
  void BuildTransport(QGridLayout* grid);
  void BuildPoints(QGridLayout* grid);
  void BuildStepping(QGridLayout* grid);
  void BuildTools(QGridLayout* grid);
  void BuildButtons(QGridLayout* hintGrid, QGridLayout* grid);
  bool Fail(const std::string& message, const std::string& logText);
  // An MPEG source's whole picture index in source_, for the answers a
  // partial one does not give; false (the window closed) when it failed.
  bool UseWholeIndex();
  void Refresh();
  int SeekBarValue(int64_t t) const;
  void ShowFields();
  void StopTimerAndPause();
  void SetControlsEnabled(bool on);
  std::string Text(int64_t t) const;

  void OnPlay();
  void OnPause();
  void OnStop();
  void OnSetStart();
  void OnSetStop();
  void OnReset();
  void OnStep();
  void OnStepKey(bool forward);
  void OnStepIndexKey(bool up);
  void OnPlayPauseKey();
  // Home and End: the segment's default start or stop.
  void OnEndKey(bool toStop);
  void OnSeekAction(int action);
  void OnSeekReleased();
  void OnOk();
  void OnCancel();
  void OnAbort();
  void OnHelp();
  void OnDetect();
  void OnGrab();
  void OnFrame(const QImage& image, qint64 time);
  void OnEnd();
  void Close(PreviewResult r);
  void RestoreInputs();

  PreviewRequest& request_;
  PreviewRequest inputs_;
  PreviewContext context_;
  preview::PreviewSource source_;
  std::shared_ptr<preview::LazyMpegIndex> lazy_index_;  // MPEG mode
  PreviewPlayer* player_ = nullptr;
  PreviewResult result_ = PreviewResult::Cancel;

  int64_t default_start_ = 0, default_stop_ = 0;
  int64_t sel_start_ = 0, sel_stop_ = 0;
  int64_t position_ = 0;
  int64_t frame_duration_ = 0;
  QTimer refresh_;  // the playback refresh timer (id 55)

  QLabel* title_;
  PictureView* video_;
  QWidget* groups_ = nullptr;  // the groups under the picture, in their scroll area
  SeekBar* seek_;
  QLineEdit* position_text_;
  QLineEdit* start_text_;
  QLineEdit* stop_text_;
  QLineEdit* default_start_text_;
  QLineEdit* default_stop_text_;
  QLineEdit* step_text_;
  QSlider* step_slider_;
  QRadioButton* fwd_;
  QRadioButton* rev_;
  QButtonGroup* frame_types_;
  QPushButton* set_start_;
  QLabel* status_;
  bool first_show_ = true;
};

}  // namespace tess::gui
