/*
 * Lets the user pick a segment's start and stop times on a playing or stepped picture. Setup opens
 * the source, makes the player and sets the default and selected points that the handlers work on.
 * Buttons, keys and the seek bar move one current position, which is read from the player during
 * playback and from position_ otherwise, so handlers pause before they move it. OK writes the
 * selection into the request, while Cancel, Abort and a failure put the given values back. Times
 * are whole numbers of 100 ns units, 10'000'000 to the second.
 */
#include "app/gui/preview_dlg.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QVBoxLayout>
#include <algorithm>

#include "app/gui/colours.h"
#include "app/gui/picture_view.h"
#include "app/gui/preview_player.h"
#include "app/gui/qt_frontend.h"
#include "app/gui/start_folder.h"
#include "app/gui/string_table.h"
#include "job/log.h"
#include "platform/event.h"
#include "preview/bitmap_grab.h"

namespace tess::gui {

namespace {

const QColor kLightGrey(0xEB, 0xEB, 0xEB);

// QDialog makes its push buttons auto-default, which would let Enter press one of them; both flags
// are cleared so that none answers to Enter.
QPushButton* Button(QWidget* parent, int id) {
  auto* b = new QPushButton(ControlText(id), parent);
  SetControlId(b, id);
  b->setAutoDefault(false);
  b->setDefault(false);
  return b;
}

// Without a focus policy the field stays out of the tab chain and cannot take the keys from the
// picture.
QLineEdit* ReadOnlyEdit(QWidget* parent, int id) {
  auto* e = new QLineEdit(parent);
  e->setReadOnly(true);
  SetControlId(e, id);
  e->setFocusPolicy(Qt::NoFocus);
  return e;
}

// Never narrower than the widest text it shows.
void FitText(QLineEdit* e, const QString& widest) {
  // The style adds its own frame and margins to the text's size, so the minimum is asked from it
  // rather than computed here; the 8 pixels are slack around the text.
  QStyleOptionFrame opt;
  opt.initFrom(e);
  const QSize text(e->fontMetrics().horizontalAdvance(widest) + 8, e->fontMetrics().height());
  e->setMinimumWidth(e->style()->sizeFromContents(QStyle::CT_LineEdit, &opt, text, e).width());
}

// A time text of up to 999 minutes, and its frame number.
const QString kWidestTime = QStringLiteral("000:00.0000");
const QString kWidestPosition = QStringLiteral("000:00.0000  -  0000000");

}  // namespace

// Shows the groups at their full size, and gives way when the window is small.
class GroupScroll : public QScrollArea {
 public:
  explicit GroupScroll(QWidget* parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
  }
  // QScrollArea caps its own hint at a size based on the font, which would make the groups scroll
  // even on a large screen. The child's full hint is given instead, and the small minimum below is
  // what lets the layout shrink this area before the buttons.
  QSize sizeHint() const override {
    const int frame = 2 * frameWidth();
    return widget() ? widget()->sizeHint() + QSize(frame, frame) : QScrollArea::sizeHint();
  }
  QSize minimumSizeHint() const override { return QSize(120, 3 * fontMetrics().height()); }
};

// ---- SeekBar

SeekBar::SeekBar(QWidget* parent) : QSlider(Qt::Horizontal, parent) {}

// Handles only a left click beside the handle; a press on the handle or with another button goes
// to QSlider, which does the dragging. Since a groove click is not passed on, it moves the handle
// once and starts no drag.
void SeekBar::mousePressEvent(QMouseEvent* e) {
  QStyleOptionSlider opt;
  initStyleOption(&opt);
  const QRect handle = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
  if (e->button() != Qt::LeftButton || handle.contains(e->position().toPoint())) {
    QSlider::mousePressEvent(e);
    return;
  }
  // A click on the groove jumps there rather than paging towards it.
  const QRect groove = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
  // Half the handle is subtracted so that its centre lands under the pointer. With a groove of 210
  // pixels from x 0, a handle of 10 and a range of 0 to 100, a click at 105 gives 100 of 200
  // pixels, so value 50.
  const int half = handle.width() / 2;
  const int value =
      QStyle::sliderValueFromPosition(minimum(), maximum(), e->position().toPoint().x() - groove.left() - half,
                                      std::max(1, groove.width() - handle.width()), opt.upsideDown);
  setSliderPosition(value);
  // setSliderPosition does nothing when the handle already has that position. Triggering the
  // action here makes actionTriggered, and so OnSeekAction, run for each groove click.
  triggerAction(QAbstractSlider::SliderMove);
  e->accept();
}

// Both ends are slider values, not times; ShowFields converts them with SeekBarValue first.
void SeekBar::SetSelection(int start, int stop) {
  sel_start_ = start;
  sel_stop_ = stop;
  update();
}

void SeekBar::paintEvent(QPaintEvent* e) {
  QSlider::paintEvent(e);
  QStyleOptionSlider opt;
  initStyleOption(&opt);
  QRect groove = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
  // An empty range has no scale and would divide by zero in the mapping below. With a range of 0
  // to 100 and a groove 200 pixels wide, value 25 lies 50 pixels from its left edge.
  int span = maximum() - minimum();
  if (span <= 0) return;
  auto x = [&](int v) { return groove.left() + (groove.width() * (v - minimum())) / span; };
  QPainter p(this);
  QColor c = palette().color(QPalette::Highlight);
  c.setAlpha(110);
  // The strip is three pixels high and starts two below the groove; being translucent, it lets the
  // tick marks beneath it show through.
  p.fillRect(QRect(QPoint(x(sel_start_), groove.bottom() + 2), QPoint(x(sel_stop_), groove.bottom() + 4)), c);
}

// ---- ScanProgressDialog

ScanProgressDialog::ScanProgressDialog(QWidget* parent) : QDialog(parent, Qt::Tool | Qt::FramelessWindowHint) {
  setWindowTitle(QStringLiteral("Tessaline"));
  setAutoFillBackground(true);
  // A light field whatever the theme, with dark text on it.
  QPalette pal = palette();
  pal.setColor(QPalette::Window, kLightGrey);
  pal.setColor(QPalette::Button, kLightGrey);
  pal.setColor(QPalette::Base, Qt::white);
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
    pal.setColor(role, Qt::black);
  setPalette(pal);
  auto* box = new QVBoxLayout(this);
  box->addWidget(new QLabel(QStringLiteral("Scanning for designated frame type."), this), 0, Qt::AlignHCenter);
  box->addWidget(new QLabel(QStringLiteral("- Please Wait -"), this), 0, Qt::AlignHCenter);
  box->addWidget(new QLabel(ControlText(IDC_SCAN_POSITION), this), 0, Qt::AlignHCenter);
  position_ = ReadOnlyEdit(this, IDC_SCAN_POSITION);
  position_->setAlignment(Qt::AlignCenter);
  SetReadableTextColour(position_, PartDarkRed());
  box->addWidget(position_);
  QPushButton* abort = Button(this, IDC_ABORT_SCAN);
  // The click only sets a flag. The scan has to ask for it through Poll, so it ends at a point of
  // its own choosing.
  connect(abort, &QPushButton::clicked, this, [this] { aborted_ = true; });
  box->addWidget(abort, 0, Qt::AlignHCenter);
}

void ScanProgressDialog::ShowPosition(int64_t t) { position_->setText(QString::fromStdString(preview::TimeText(t))); }

// OnDetect runs the scan without going back to the event loop, so waiting events are delivered
// here. Without that, the position shown would not be repainted and a click on Abort would not
// arrive.
bool ScanProgressDialog::Poll() {
  QApplication::processEvents();
  return aborted_;
}

// ---- PreviewDialog

const int64_t PreviewDialog::kStepIntervals[7] = {3'000'000'000, 1'800'000'000, 1'200'000'000, 600'000'000,
                                                  300'000'000,   100'000'000,   10'000'000};
// Indexed by the step slider, 0 to 7. The first seven names go with the entries of kStepIntervals,
// so index 5 is 100'000'000 units, or 10 seconds. The last has no entry there because a frame's
// length depends on the source; StepInterval supplies it.
const char* const PreviewDialog::kStepNames[8] = {"5 Minutes",  "3 Minutes",  "2 Minutes", "1 Minute",
                                                  "30 Seconds", "10 Seconds", "1 Second",  "1 Frame"};

PreviewDialog::PreviewDialog(PreviewRequest& request, PreviewContext context, QWidget* parent)
    : QDialog(parent), request_(request), inputs_(request), context_(std::move(context)) {
  setWindowTitle(QStringLiteral("Tessaline"));
  setModal(true);
  Build();
  // Ten updates a second of the bar and the position text. The timer is started only by OnPlay,
  // since at rest each move refreshes the fields itself.
  refresh_.setInterval(100);
  connect(&refresh_, &QTimer::timeout, this, [this] { Refresh(); });
}

PreviewDialog::~PreviewDialog() = default;

// Creates all controls once, before Setup knows anything about the source. The event filter is
// installed at the very end because findChildren returns only the widgets that exist by then; a
// control added later would keep the arrow keys to itself.
void PreviewDialog::Build() {
  // The picture takes what room there is; the groups scroll when the screen
  // is too small for them; the buttons always show.
  auto* top = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  top->addLayout(grid, 1);
  auto* scroll = new GroupScroll(this);
  groups_ = new QWidget(scroll);
  auto* groupGrid = new QGridLayout(groups_);
  groupGrid->setContentsMargins(0, 0, 0, 0);
  auto* bottom = new QGridLayout;
  // In the order of the tab chain: each group's widgets are made in turn.
  BuildPicture(grid);
  BuildTransport(grid);
  BuildPoints(groupGrid);
  BuildStepping(groupGrid);
  BuildTools(groupGrid);
  BuildButtons(groupGrid, bottom);
  scroll->setWidget(groups_);
  top->addWidget(scroll);
  top->addLayout(bottom);
  EnableToolTips(this);
  // The arrow keys step, whichever control has the focus.
  for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);
}

// The title, the picture and the seek bar.
void PreviewDialog::BuildPicture(QGridLayout* grid) {
  title_ = new QLabel(this);
  SetControlId(title_, IDC_PREVIEW_TITLE);
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);
  SetReadableTextColour(title_, PartBlue());
  grid->addWidget(title_, 0, 0, 1, 4, Qt::AlignHCenter);

  video_ = new PictureView(this);
  SetControlId(video_, IDC_VIDEO_AREA);
  // A provisional size with square pixels, so that the layout has a hint to work with;
  // SetPictureSize raises missing dimensions to its minimum. Setup replaces it with the opened
  // source's size and pixel aspect.
  video_->SetPictureSize(request_.pictureWidth, request_.pictureHeight, 1.0);
  // The first focus: the keys of the key hint, Space, Home and End work at once.
  video_->setFocusPolicy(Qt::StrongFocus);
  video_->setAccessibleName(QStringLiteral("Picture"));
  grid->addWidget(video_, 1, 0, 1, 4);
  grid->setRowStretch(1, 1);

  seek_ = new SeekBar(this);
  SetControlId(seek_, IDC_SEEK_BAR);
  // The bar counts whole percents of the default segment, and SeekBarValue and OnSeekAction rely
  // on this range. On a ten-minute segment one unit is 6 seconds, so finer positions are reached
  // by stepping.
  seek_->setRange(0, 100);
  seek_->setTickInterval(5);
  seek_->setTickPosition(QSlider::TicksBelow);
  seek_->setPageStep(10);
  seek_->setValue(100);
  // actionTriggered reports the user's moves but not calls to setValue, so Refresh and Setup can
  // place the handle without causing a seek.
  connect(seek_, &QSlider::actionTriggered, this, &PreviewDialog::OnSeekAction);
  connect(seek_, &QSlider::sliderReleased, this, &PreviewDialog::OnSeekReleased);
  grid->addWidget(seek_, 2, 0, 1, 4);
}

// Play, pause, stop and the position shown.
void PreviewDialog::BuildTransport(QGridLayout* grid) {
  auto* transport = new QHBoxLayout;
  QPushButton* play = Button(this, IDC_PLAY);
  QPushButton* pause = Button(this, IDC_PAUSE);
  QPushButton* stop = Button(this, IDC_STOP);
  connect(play, &QPushButton::clicked, this, &PreviewDialog::OnPlay);
  connect(pause, &QPushButton::clicked, this, &PreviewDialog::OnPause);
  connect(stop, &QPushButton::clicked, this, &PreviewDialog::OnStop);
  transport->addWidget(play);
  transport->addWidget(pause);
  transport->addWidget(stop);
  position_text_ = ReadOnlyEdit(this, IDC_POSITION);
  position_text_->setAlignment(Qt::AlignCenter);
  FitText(position_text_, kWidestPosition);
  SetReadableTextColour(position_text_, PartDarkRed());
  transport->addWidget(position_text_, 1);
  grid->addLayout(transport, 3, 0, 1, 4);
}

// Start and stop points.
void PreviewDialog::BuildPoints(QGridLayout* grid) {
  auto* points = new QGroupBox(groups_);
  auto* pg = new QGridLayout(points);
  start_text_ = ReadOnlyEdit(points, IDC_START_TIME);
  stop_text_ = ReadOnlyEdit(points, IDC_STOP_TIME);
  default_start_text_ = ReadOnlyEdit(points, IDC_DEFAULT_START);
  default_stop_text_ = ReadOnlyEdit(points, IDC_DEFAULT_STOP);
  auto add = [&](int id, QLineEdit* edit, int row, int column) {
    pg->addWidget(BuddyLabel(ControlText(id), edit, points), row, column);
    pg->addWidget(edit, row, column + 1);
  };
  for (QLineEdit* e : {start_text_, stop_text_, default_start_text_, default_stop_text_}) FitText(e, kWidestTime);
  add(IDC_START_TIME, start_text_, 0, 0);
  add(IDC_DEFAULT_START, default_start_text_, 0, 2);
  add(IDC_STOP_TIME, stop_text_, 1, 0);
  add(IDC_DEFAULT_STOP, default_stop_text_, 1, 2);
  // Kept as a member, unlike the other two buttons, because Setup and SetControlsEnabled treat it
  // apart for MPEG segments.
  set_start_ = Button(points, IDC_SET_START);
  QPushButton* setStop = Button(points, IDC_SET_STOP);
  QPushButton* reset = Button(points, IDC_RESET);
  connect(set_start_, &QPushButton::clicked, this, &PreviewDialog::OnSetStart);
  connect(setStop, &QPushButton::clicked, this, &PreviewDialog::OnSetStop);
  connect(reset, &QPushButton::clicked, this, &PreviewDialog::OnReset);
  pg->addWidget(set_start_, 2, 0, 1, 2);
  pg->addWidget(setStop, 2, 2);
  pg->addWidget(reset, 2, 3);
  grid->addWidget(points, 4, 0, 1, 2);
}

// Stepping.
void PreviewDialog::BuildStepping(QGridLayout* grid) {
  auto* stepping = new QGroupBox(groups_);
  auto* sg = new QGridLayout(stepping);
  QPushButton* step = Button(stepping, IDC_STEP);
  connect(step, &QPushButton::clicked, this, &PreviewDialog::OnStep);
  step_text_ = ReadOnlyEdit(stepping, IDC_STEP_TEXT);
  step_text_->setAlignment(Qt::AlignCenter);
  fwd_ = new QRadioButton(ControlText(IDC_FWD), stepping);
  rev_ = new QRadioButton(ControlText(IDC_REV), stepping);
  SetControlId(fwd_, IDC_FWD);
  SetControlId(rev_, IDC_REV);
  // The window opens at the segment's end, where OnStep's clamp leaves a forward step nowhere to
  // go.
  rev_->setChecked(true);
  step_slider_ = new QSlider(Qt::Horizontal, stepping);
  SetControlId(step_slider_, IDC_STEP_SLIDER);
  step_slider_->setRange(0, 7);
  step_slider_->setPageStep(1);
  step_slider_->setValue(5);
  step_slider_->setTickPosition(QSlider::TicksBelow);
  // Connected after the first setValue, so the text field is still empty at this point; Setup
  // fills it.
  connect(step_slider_, &QSlider::valueChanged, this,
          [this](int v) { step_text_->setText(QString::fromLatin1(kStepNames[std::clamp(v, 0, 7)])); });
  sg->addWidget(step, 0, 0);
  sg->addWidget(step_text_, 0, 1);
  sg->addWidget(fwd_, 1, 0);
  sg->addWidget(rev_, 1, 1);
  sg->addWidget(step_slider_, 2, 0, 1, 2);
  grid->addWidget(stepping, 4, 2);
}

// Frame detection and grab.
void PreviewDialog::BuildTools(QGridLayout* grid) {
  auto* tools = new QGroupBox(groups_);
  auto* tg = new QVBoxLayout(tools);
  frame_types_ = new QButtonGroup(tools);
  int typeIds[3] = {IDC_KEYFRAME, IDC_BLACK, IDC_FADE};
  for (int i = 0; i < 3; ++i) {
    auto* r = new QRadioButton(ControlText(typeIds[i]), tools);
    SetControlId(r, typeIds[i]);
    frame_types_->addButton(r, i);  // Keyframe 0, Black 1, Fade 2
    tg->addWidget(r);
  }
  QPushButton* detect = Button(tools, IDC_DETECT);
  QPushButton* grab = Button(tools, IDC_GRAB);
  connect(detect, &QPushButton::clicked, this, &PreviewDialog::OnDetect);
  connect(grab, &QPushButton::clicked, this, &PreviewDialog::OnGrab);
  tg->addWidget(detect);
  tg->addWidget(grab);
  grid->addWidget(tools, 4, 3);
}

// The key hint, and OK, Cancel, Abort and Help.
void PreviewDialog::BuildButtons(QGridLayout* hintGrid, QGridLayout* grid) {
  auto* hint = new QLabel(ControlText(IDC_KEY_HINT), groups_);
  SetControlId(hint, IDC_KEY_HINT);
  SetReadableTextColour(hint, PartBlue());
  hint->setWordWrap(true);
  hint->setAlignment(Qt::AlignHCenter);
  hintGrid->addWidget(hint, 5, 0, 1, 4);

  auto* buttons = new QHBoxLayout;
  QPushButton* ok = Button(this, IDC_PREVIEW_OK);
  QPushButton* cancel = Button(this, IDC_PREVIEW_CANCEL);
  QPushButton* abort = Button(this, IDC_ABORT);
  QPushButton* help = Button(this, IDC_PREVIEW_HELP);
  connect(ok, &QPushButton::clicked, this, &PreviewDialog::OnOk);
  connect(cancel, &QPushButton::clicked, this, &PreviewDialog::OnCancel);
  connect(abort, &QPushButton::clicked, this, &PreviewDialog::OnAbort);
  connect(help, &QPushButton::clicked, this, &PreviewDialog::OnHelp);
  // The status area: what Grab saved.
  status_ = new QLabel(this);
  SetControlId(status_, IDC_PREVIEW_STATUS);
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // A long path never widens the window.
  status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  buttons->addWidget(status_, 1);
  for (QPushButton* b : {ok, cancel, abort, help}) buttons->addWidget(b);
  grid->addLayout(buttons, 6, 0, 1, 4);
}

// The common end of failures in Setup and UseWholeIndex. It always returns false so that Setup can
// return the call itself. It does not close the dialog: UseWholeIndex follows it with Close, while
// Setup leaves that to its caller. The player is deleted first, so no frame or end signal comes
// from it while the message is up.
bool PreviewDialog::Fail(const std::string& message, const std::string& logText) {
  if (player_) {
    delete player_;
    player_ = nullptr;
  }
  if (context_.ui) context_.ui->MessageBox(message, Buttons::Ok, Icon::Error);
  if (context_.logging) WriteLog(logText);
  // A preview that cannot be shown ends the whole split.
  if (context_.abortEvent) context_.abortEvent->Set();
  RestoreInputs();
  result_ = PreviewResult::Abort;
  return false;
}

// Must succeed before the dialog is of use: it creates the player and sets the points that all
// handlers refer to. The results are reset first, so whichever way the preview ends, the request
// holds usable values. On failure Fail has already told the user, and result_ is Abort.
bool PreviewDialog::Setup() {
  RestoreInputs();
  const bool dvr = request_.streamBufferSource;
  std::string why;
  preview::PreviewOpenFailure failure = preview::PreviewOpenFailure::None;
  // An MPEG segment opens from the index around its ends; the whole one
  // follows in the background.
  lazy_index_ = request_.mpegMode ? context_.index : nullptr;
  preview::MakeIndex makeIndex;
  // Called back by OpenPreviewSource when it wants the index. An index supplied by the context is
  // only extended around the segment's two ends; otherwise one is opened at the given rate and
  // kept in lazy_index_ for later use. A null return means that no index could be opened. For
  // other sources the function stays empty.
  if (request_.mpegMode)
    makeIndex = [this](double rate, std::string* error, bool* noPicture) {
      const std::vector<int64_t> ends = {request_.startOffset, request_.plannedEndOffset};
      if (lazy_index_)
        lazy_index_->Around(ends);
      else
        lazy_index_ =
            preview::LazyMpegIndex::Open(request_.sourcePath, rate, ends, context_.indexOptions, error, noPicture);
      return lazy_index_ ? lazy_index_->opening() : nullptr;
    };
  if (!preview::OpenPreviewSource(request_.sourcePath, source_, &why, nullptr, &failure, nullptr, makeIndex)) {
    // The message depends on the kind of source first and on the failure second. The detailed
    // reason in why goes only to the log.
    if (dvr)
      return Fail(
          "ERROR:\n\nUnable to load video via StreamBuffer Source Filter. \n\nPreview Split Points option can "
          "not be used with this file.\n",
          "PreviewWindow:  ERROR: Unable to load video via StreamBuffer Source Filter [" + why + "]");
    if (request_.mpegMode && failure == preview::PreviewOpenFailure::NoMpegPicture)
      return Fail("ERROR:\n\nTIME_FORMAT_BYTE not supported. \nPreview Split Points option can not be used.\n",
                  "PreviewWindow:  ERROR: TIME_FORMAT_BYTE not supported [" + why + "]");
    return Fail(
        "ERROR:\n\nUnable to set up the video clip for preview. \nPreview Split Points option can not be used.\n",
        "PreviewWindow:  ERROR: Unable to execute RenderFile command [" + why + "]");
  }
  // An MPEG segment's ends come as byte offsets, and without an index they cannot be turned into
  // times.
  if (request_.mpegMode && !source_.index)
    return Fail("ERROR:\n\nTIME_FORMAT_BYTE not supported. \nPreview Split Points option can not be used.\n",
                "PreviewWindow:  ERROR: TIME_FORMAT_BYTE not supported");
  // The caller's picture size decides the frames' size (the grab's too).
  if (request_.pictureWidth > 0 && request_.pictureHeight > 0) {
    source_.width = request_.pictureWidth;
    source_.height = request_.pictureHeight;
  }
  video_->SetPictureSize(source_.width, source_.height, source_.sampleAspect);
  source_.frameRate = request_.frameRate;
  source_.frameDuration = preview::FrameDurationUnits(request_.frameRate);

  player_ = new PreviewPlayer(this);
  // Tells the player which file offset belongs to a time, and stays empty when there is no index.
  // Each lambda captures the index pointer rather than this, so it does not read the dialog's
  // members when the player calls it.
  std::function<int64_t(int64_t)> seekOffset;
  if (lazy_index_)
    seekOffset = [index = lazy_index_](int64_t t) { return index->SeekOffsetFor(t); };
  else if (source_.index)
    seekOffset = [index = source_.index](int64_t t) { return index->SeekOffsetFor(t); };
  if (!player_->Open(request_.sourcePath, source_.width, source_.height, &why, seekOffset))
    return Fail(
        "ERROR:\n\nUnable to set up the video clip for preview. \nPreview Split Points option can not be used.\n",
        "PreviewWindow:  ERROR: Unable to setup video preview window [" + why + "]");
  // The pipeline in place of the graph's filter list.
  if (context_.logging)
    WriteLog("PreviewWindow:  " + request_.sourcePath + "  -  " + std::to_string(source_.width) + "x" +
             std::to_string(source_.height) + (source_.mpeg ? ", program stream index" : "") +
             (player_->hasSound() ? ", sound" : ", no sound output"));
  // Connected before SeekTo below asks for the first picture, which reaches the view through
  // OnFrame.
  connect(player_, &PreviewPlayer::frameShown, this, &PreviewDialog::OnFrame);
  connect(player_, &PreviewPlayer::reachedEnd, this, &PreviewDialog::OnEnd);

  step_slider_->setValue(5);
  // The slider already stands at 5 from BuildStepping, and setting an unchanged value emits no
  // valueChanged, so the text has to be set directly.
  step_text_->setText(QString::fromLatin1(kStepNames[5]));
  seek_->setValue(100);

  if (request_.mpegMode) {
    default_start_ = lazy_index_->TimeOfOffset(request_.startOffset);
    default_stop_ = lazy_index_->TimeOfOffset(request_.plannedEndOffset);
    // An MPEG segment starts at the previous cut.
    set_start_->setEnabled(false);
  } else {
    // The request gives seconds here; 12.5 seconds becomes 125'000'000 units. OnOk converts back
    // with 1e-7.
    default_start_ = preview::SecondsToUnits(request_.startTime);
    default_stop_ = preview::SecondsToUnits(request_.stopTime);
  }
  // SetControlsEnabled would switch both back on, but it is called from OnDetect, which cannot be
  // clicked while its button is off.
  if (dvr) {
    FindControl<QWidget>(this, IDC_GRAB)->setEnabled(false);
    FindControl<QWidget>(this, IDC_DETECT)->setEnabled(false);
  }
  // The selection starts as the whole segment. From here on the handlers change only the
  // selection; the defaults remain the limits for stepping and the scale of the seek bar.
  sel_start_ = default_start_;
  sel_stop_ = default_stop_;
  frame_duration_ = preview::FrameDurationUnits(request_.frameRate);
  // The window opens on the planned end of the segment.
  SeekTo(default_stop_);
  title_->setText(QString::asprintf("PREVIEW SPLIT POINTS WINDOW - Segment #%04d", request_.segmentIndex));
  ShowFields();
  return true;
}

// Replaces the index around the ends with the whole one, before Detect, Grab or an MPEG OK use
// pictures from elsewhere in the file. Sources without a lazy index pass at once. When it returns
// false the dialog has been closed and the player deleted, so the caller must return without doing
// anything more.
bool PreviewDialog::UseWholeIndex() {
  if (!lazy_index_) return true;
  std::string why;
  std::shared_ptr<const preview::MpegPictureIndex> whole = lazy_index_->Whole(&why);
  if (whole) {
    source_.index = std::move(whole);
    return true;
  }
  Fail("ERROR:\n\nUnable to set up the video clip for preview. \nPreview Split Points option can not be used.\n",
       "PreviewWindow:  ERROR: Unable to execute RenderFile command [" + why + "]");
  Close(PreviewResult::Abort);
  return false;
}

// Makes the results equal to what the dialog was given, so a caller that reads them after Cancel,
// Abort or a failure gets its own values and not a half-made choice.
void PreviewDialog::RestoreInputs() {
  request_.chosenStart = inputs_.startTime;
  request_.chosenStop = inputs_.stopTime;
  request_.chosenEndOffset = inputs_.plannedEndOffset;
}

std::string PreviewDialog::Text(int64_t t) const { return preview::TimeText(t); }

// During playback position_ is out of date, and it is brought up to date only by StopTimerAndPause
// or OnEnd. At rest it holds the time that was asked for; OnFrame does not replace it with the
// time of the picture shown.
int64_t PreviewDialog::position() const {
  if (player_ && player_->playing()) return player_->position();
  return position_;
}

// Gives the percentage of the default segment, rounded towards zero. In a segment from 20 to 60
// seconds, 30 seconds is 10 of 40 and gives 25. A segment of no length gives 0 instead of dividing
// by zero.
int PreviewDialog::SeekBarValue(int64_t t) const {
  if (default_stop_ == default_start_) return 0;
  return static_cast<int>((t - default_start_) * 100 / (default_stop_ - default_start_));
}

// Has to be called after any change to the selected or default points, since the text fields and
// the strip under the seek bar are written only here.
void PreviewDialog::ShowFields() {
  start_text_->setText(QString::fromStdString(Text(sel_start_)));
  stop_text_->setText(QString::fromStdString(Text(sel_stop_)));
  default_start_text_->setText(QString::fromStdString(Text(default_start_)));
  default_stop_text_->setText(QString::fromStdString(Text(default_stop_)));
  seek_->SetSelection(SeekBarValue(sel_start_), SeekBarValue(sel_stop_));
  Refresh();
}

void PreviewDialog::Refresh() {
  const int64_t p = position();
  // While the user holds the handle, its place is left alone and only the text follows. The
  // blocker keeps this update from looking like a change of value to anything connected to the
  // bar.
  if (!seek_->isSliderDown()) {
    QSignalBlocker block(seek_);
    seek_->setValue(SeekBarValue(p));
  }
  position_text_->setText(QString::fromStdString(preview::PositionText(p, request_.frameRate)));
}

// Expects playback to be paused already: while the player runs, Refresh would show the player's
// position and not the time given here.
void PreviewDialog::SeekTo(int64_t t) {
  position_ = t;
  if (player_) player_->ShowAt(t);
  Refresh();
}

// Playback goes on in the player's own thread, so its position is read only after WaitIdle, when
// it no longer moves. If nothing is playing, only the timer is stopped and position_ keeps its
// value.
void PreviewDialog::StopTimerAndPause() {
  refresh_.stop();
  if (player_ && player_->playing()) {
    player_->Pause();
    player_->WaitIdle();
    position_ = player_->position();
  }
}

// Index 7 falls through to the length of one frame, which is 400'000 units at 25 frames a second.
int64_t PreviewDialog::StepInterval() const {
  int i = step_slider_->value();
  return i >= 0 && i < 7 ? kStepIntervals[i] : frame_duration_;
}

void PreviewDialog::OnFrame(const QImage& image, qint64) { video_->SetFrame(image); }

// Takes the dialog's preferred size, cut down to the room on the screen but never below its
// minimum. A screen area of 1024x768 leaves room for 1008x720. If the minimum is larger than the
// area, the zero in the centring keeps the top left corner on the screen.
void PreviewDialog::FitToScreen(const QRect& available) {
  // Room for the window manager's frame and title bar.
  const QSize room = (available.size() - QSize(16, 48)).expandedTo(QSize(1, 1));
  const QSize size = sizeHint().boundedTo(room).expandedTo(minimumSizeHint());
  resize(size);
  move(available.left() + std::max(0, (available.width() - size.width()) / 2),
       available.top() + std::max(0, (available.height() - size.height()) / 2));
}

// Once playback is over, position() goes back to position_. Without taking over the player's last
// position, the bar would jump back to where Play began.
void PreviewDialog::OnEnd() {
  refresh_.stop();
  if (player_) position_ = player_->position();
  Refresh();
}

void PreviewDialog::OnPlay() {
  if (!player_) return;
  const int64_t p = position();
  // Playback stops at the selected stop, and from there a second Play goes on to the segment's
  // end. With a selected stop at 40 seconds and the end at 60, Play from 30 runs to 40, and Play
  // again runs to 60.
  const int64_t to = p >= sel_stop_ ? default_stop_ : sel_stop_;
  player_->Play(p, to);
  refresh_.start();
}

void PreviewDialog::OnPause() {
  StopTimerAndPause();
  Refresh();
}

// Goes back to the selected start, while the Home key goes to the default one.
void PreviewDialog::OnStop() {
  StopTimerAndPause();
  SeekTo(sel_start_);
}

void PreviewDialog::OnSetStart() {
  // Read once, because during playback a second call could give a later time than the one that was
  // checked. Playback is not paused for this.
  const int64_t p = position();
  if (p >= sel_stop_) {
    context_.ui->MessageBox("ERROR:\n\nSegment start time must be less than segment stop time", Buttons::Ok,
                            Icon::Error);
    return;
  }
  sel_start_ = p;
  ShowFields();
}

void PreviewDialog::OnSetStop() {
  const int64_t p = position();
  // Equal times are refused as well, so the selection cannot become empty here. Whether it is long
  // enough is checked only in OnOk.
  if (p <= sel_start_) {
    context_.ui->MessageBox("ERROR:\n\nSegment stop time must greater than segment start time", Buttons::Ok,
                            Icon::Error);
    return;
  }
  sel_stop_ = p;
  ShowFields();
}

void PreviewDialog::OnReset() {
  Answer a = context_.ui->MessageBox("Do you want to reset the file segment start/stop times to the default values?",
                                     Buttons::YesNo, Icon::Warning, DefaultButton::Second);
  // No is the default button, so a stray Enter keeps the selection.
  if (a != Answer::Yes) return;
  sel_start_ = default_start_;
  sel_stop_ = default_stop_;
  ShowFields();
  // ShowFields has already marked the whole bar unless the segment has no length; then
  // SeekBarValue gives 0 for both ends, and this call still marks it from end to end.
  seek_->SetSelection(0, 100);
}

void PreviewDialog::OnStep() {
  const int64_t interval = StepInterval();
  StopTimerAndPause();
  const int64_t p = position();
  int64_t target = fwd_->isChecked() ? p + interval : p - interval;
  // The limits are the default points and not the selected ones, so a step can leave the selection
  // in order to widen it. Going back 10 seconds from 4 seconds after the start lands on the start.
  // The inner max keeps the upper limit from falling below the lower one, which std::clamp does
  // not allow.
  SeekTo(std::clamp(target, default_start_, std::max(default_start_, default_stop_)));
}

// The arrow key also checks the matching direction button, so a later click on Step or Detect goes
// the same way.
void PreviewDialog::OnStepKey(bool forward) {
  (forward ? fwd_ : rev_)->setChecked(true);
  OnStep();
}

// Up lowers the index and so lengthens the step: from 5, 10 seconds, to 4, 30 seconds. At either
// end of the scale the key has no effect.
void PreviewDialog::OnStepIndexKey(bool up) {
  step_slider_->setValue(std::clamp(step_slider_->value() + (up ? -1 : 1), 0, 7));
}

void PreviewDialog::OnSeekAction(int action) {
  switch (action) {
    case QAbstractSlider::SliderPageStepAdd:
    case QAbstractSlider::SliderPageStepSub:
    case QAbstractSlider::SliderMove:
    case QAbstractSlider::SliderToMinimum:
    case QAbstractSlider::SliderToMaximum: {
      // Playback has to stop first, or position() would go on reading the player and ignore the
      // time set below.
      StopTimerAndPause();
      // Qt emits actionTriggered before it updates the value, so value() would still give the old
      // place. In a segment from 20 to 60 seconds, a slider position of 25 gives 30 seconds.
      const int value = seek_->sliderPosition();
      position_ = default_start_ + (default_stop_ - default_start_) * value / 100;
      if (player_) player_->ShowAt(position_);
      break;
    }
    default: break;
  }
  position_text_->setText(QString::fromStdString(preview::PositionText(position(), request_.frameRate)));
}

// Seeks once more to the place where the handle was let go, so the last picture asked for is the
// one under it.
void PreviewDialog::OnSeekReleased() { OnSeekAction(QAbstractSlider::SliderMove); }

void PreviewDialog::OnOk() {
  const double s = static_cast<double>(sel_start_) * 1e-7;
  const double e = static_cast<double>(sel_stop_) * 1e-7;
  // Ordinary sources are measured in frames: at 25 frames a second, 0.05 seconds is 1.25 frames
  // and is refused, while 0.1 seconds is 2.5 and passes. StreamBuffer sources need two full
  // seconds instead. A refusal leaves the request unchanged and the dialog open.
  if (!request_.streamBufferSource && (e - s) * request_.frameRate < 2.0) {
    context_.ui->MessageBox(
        "ERROR:\n\nThe selected segment time span is too short.\nThe segment time span must include at least two "
        "video frames.\n\nPlease correct the selected segment start and stop times.",
        Buttons::Ok, Icon::Error);
    return;
  }
  if (request_.streamBufferSource && e - s < 2.0) {
    context_.ui->MessageBox(
        "ERROR:\n\nThe selected segment time span is too short.\nThe segment time span must be at least two seconds "
        "in duration.\n\nPlease correct the selected segment start and stop times.",
        Buttons::Ok, Icon::Error);
    return;
  }
  if (request_.mpegMode) {
    // Must come before CutEndFor, which reads the index this call puts in place. In MPEG mode only
    // the end offset is returned; the chosen times keep the values they were given.
    if (!UseWholeIndex()) return;
    // Just past the pack of the picture shown at the chosen stop: the cut is
    // searched back from there and so lies at that picture's GOP.
    request_.chosenEndOffset = source_.index->CutEndFor(sel_stop_);
  } else {
    request_.chosenStart = s;
    request_.chosenStop = e;
  }
  Close(PreviewResult::Ok);
}

void PreviewDialog::OnCancel() {
  RestoreInputs();
  Close(PreviewResult::Cancel);
}

// Besides closing, this sets the abort event, which Cancel does not do. Any answer other than No
// goes through with it.
void PreviewDialog::OnAbort() {
  Answer a = context_.ui->MessageBox("Abort the current split process?", Buttons::YesNo, Icon::Question);
  if (a == Answer::No) return;
  if (context_.abortEvent) context_.abortEvent->Set();
  RestoreInputs();
  Close(PreviewResult::Abort);
}

void PreviewDialog::OnHelp() {
  if (context_.ui) context_.ui->OpenHelp();
}

// The way out for OK, Cancel, Abort and a failed index. The timer stops before the player goes,
// and player_ is set to null because the handlers and position() test it. The result is stored
// before done(), which ends a running exec() and lets its caller read it.
void PreviewDialog::Close(PreviewResult r) {
  refresh_.stop();
  delete player_;  // stops playback and its thread
  player_ = nullptr;
  result_ = r;
  done(r == PreviewResult::Ok ? QDialog::Accepted : QDialog::Rejected);
}

void PreviewDialog::SetControlsEnabled(bool on) {
  for (int id : {IDC_DETECT, IDC_GRAB, IDC_STEP, IDC_PREVIEW_OK, IDC_PREVIEW_CANCEL, IDC_ABORT, IDC_PREVIEW_HELP,
                 IDC_PLAY, IDC_PAUSE, IDC_STOP, IDC_SEEK_BAR, IDC_STEP_SLIDER, IDC_SET_STOP, IDC_RESET})
    if (QWidget* w = FindControlWidget(this, id)) w->setEnabled(on);
  // Set Start is left out of the list above because it has to stay off for an MPEG segment,
  // whatever the other controls do.
  if (!request_.mpegMode) set_start_->setEnabled(on);
  // Paints at once, since the scan that follows keeps the event loop from doing it.
  repaint();
}

void PreviewDialog::OnDetect() {
  // The button ids given in BuildTools are cast straight to FrameType and so have to match its
  // values. No button is checked at first, and checkedId then gives -1.
  const preview::FrameType type = static_cast<preview::FrameType>(frame_types_->checkedId());
  if (type == preview::FrameType::None) {
    context_.ui->MessageBox("No frame-type is selected for detection.", Buttons::Ok, Icon::Error);
    return;
  }
  // The scan delivers events while it works, so the buttons are disabled beforehand; otherwise a
  // click could start a second scan or close the dialog under the first.
  SetControlsEnabled(false);
  StopTimerAndPause();
  // On failure the dialog is already closed, so the controls need not be enabled again.
  if (!UseWholeIndex()) return;
  preview::DetectRequest req;
  req.type = type;
  req.forward = fwd_->isChecked();
  req.position = position();
  req.defaultStart = default_start_;
  req.defaultStop = default_stop_;
  ScanProgressDialog progress(this);
  QWidget* pause = FindControlWidget(this, IDC_PAUSE);
  progress.move(pause->mapToGlobal(QPoint(0, 0)));
  progress.show();
  progress.ShowPosition(req.position);
  // Gives the progress window a chance to appear before the scan takes over the thread.
  QApplication::processEvents();
  std::optional<int64_t> found = preview::DetectFrame(*context_.ui, source_.Scan(context_.logging), req, progress);
  SetControlsEnabled(true);
  progress.hide();
  // Disabling the button took its focus away, and a disabled widget cannot take it back, so this
  // follows SetControlsEnabled.
  FindControlWidget(this, IDC_DETECT)->setFocus();
  // Without a result the position and the picture stay as they were.
  if (found) SeekTo(*found);
}

void PreviewDialog::OnGrab() {
  StopTimerAndPause();
  if (!UseWholeIndex()) return;
  // A chooser supplied by the context takes precedence, and the file dialog is only the fallback.
  // Its suggested name is made from the source path and the paused position.
  preview::ChooseBitmapName choose = context_.chooseBitmapName;
  if (!choose) {
    const QString suggestion = GrabSuggestion(QString::fromStdString(request_.sourcePath), position());
    choose = [this, suggestion]() -> std::optional<std::string> {
      QString name =
          QFileDialog::getSaveFileName(this, QStringLiteral("Select a Filename for the Captured Bitmap"), suggestion,
                                       QStringLiteral("BMP Files (*.BMP)"), nullptr, QFileDialog::DontConfirmOverwrite);
      if (name.isEmpty()) return std::nullopt;
      RememberFolder(name);
      return name.toStdString();
    };
  }
  // The name the bitmap is written under, as the grab completes it.
  std::string chosen;
  // Wraps the chooser to keep the name it returned, which the status line needs afterwards. It
  // refers to local variables and so may be called only while OnGrab runs. A cancelled choice
  // leaves the name untouched.
  preview::ChooseBitmapName remember = [&chosen, &choose]() {
    std::optional<std::string> name = choose();
    if (name) chosen = *name;
    return name;
  };
  // Cleared first, so that a cancelled or failed grab does not leave the previous file's name
  // showing.
  status_->clear();
  if (preview::GrabBitmap(*context_.ui, source_.Grab(context_.logging), position(), remember))
    status_->setText(QStringLiteral("Frame saved to ") + QString::fromStdString(preview::WithBitmapExtension(chosen)));
}

void PreviewDialog::closeEvent(QCloseEvent* e) {
  // The close box and Alt+F4 are Cancel.
  e->ignore();
  // With the event ignored, Qt does not close the window itself; Close does it, after deleting the
  // player and storing the result.
  OnCancel();
}

void PreviewDialog::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Done only once, so showing the window again keeps the size and place the user gave it.
  if (first_show_) {
    first_show_ = false;
    if (QScreen* s = screen()) FitToScreen(s->availableGeometry());
    video_->setFocus();
  }
}

void PreviewDialog::OnPlayPauseKey() {
  if (player_ && player_->playing())
    OnPause();
  else
    OnPlay();
}

// Home and End go to the ends of the default segment, not to the selected points.
void PreviewDialog::OnEndKey(bool toStop) {
  StopTimerAndPause();
  SeekTo(toStop ? default_stop_ : default_start_);
}

// Reached from the window itself and from eventFilter. The keys handled here return without
// calling QDialog, which would otherwise treat Escape as a rejection and Enter as a click on a
// default button.
void PreviewDialog::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Space: OnPlayPauseKey(); return;
    case Qt::Key_Home: OnEndKey(false); return;
    case Qt::Key_End: OnEndKey(true); return;
    case Qt::Key_Left: OnStepKey(false); return;
    case Qt::Key_Right: OnStepKey(true); return;
    case Qt::Key_Up: OnStepIndexKey(true); return;
    case Qt::Key_Down: OnStepIndexKey(false); return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape: return;  // the window closes only through its buttons
    default: QDialog::keyPressEvent(e);
  }
}

// Sees each key press before the child it is meant for, because a focused slider or radio button
// would use the arrow keys itself. Returning true ends the event there, so the key is not handled
// a second time on its way up to the dialog. Other keys, and Space on any kind of button, go on as
// usual.
bool PreviewDialog::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    // Space presses a focused button; elsewhere it plays and pauses.
    if (k->key() == Qt::Key_Space && qobject_cast<QAbstractButton*>(watched)) return QDialog::eventFilter(watched, e);
    switch (k->key()) {
      case Qt::Key_Space:
      case Qt::Key_Home:
      case Qt::Key_End:
      case Qt::Key_Left:
      case Qt::Key_Right:
      case Qt::Key_Up:
      case Qt::Key_Down:
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Escape: keyPressEvent(k); return true;
      default: break;
    }
  }
  return QDialog::eventFilter(watched, e);
}

}  // namespace tess::gui
