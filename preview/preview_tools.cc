#include "preview/preview_tools.h"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "job/frontend.h"
#include "media/av_log.h"
#include "platform/text_escape.h"
#include "preview/bitmap_grab.h"
#include "preview/frame_scan.h"
#include "preview/preview_source.h"

namespace tess {
namespace {

// The scan position on the terminal's status line; Ctrl-C aborts the scan.
class TerminalScanProgress : public preview::ScanProgress {
 public:
  TerminalScanProgress(const std::function<bool()>& interrupted, bool show) : interrupted_(interrupted), show_(show) {}
  ~TerminalScanProgress() override {
    // Return to column 0 and clear to the end of the line, but only if a position was drawn; a
    // silent scan leaves no escape codes in stderr.
    if (shown_) std::fputs("\r\033[K", stderr);
  }
  void ShowPosition(int64_t t) override {
    if (!show_) return;
    std::fprintf(stderr, "\rScanning for designated frame type.  Current Scan Position: %s\033[K",
                 preview::TimeText(t).c_str());
    std::fflush(stderr);
    shown_ = true;
  }
  // Calling an empty std::function throws, so a missing callback counts as not interrupted.
  bool Poll() override { return interrupted_ && interrupted_(); }

 private:
  std::function<bool()> interrupted_;
  bool show_;
  bool shown_ = false;
};

// The times a keyframe or grab question is about, for a partial picture
// index of an MPEG-1 file: the grab's frame, the next keyframe's first
// seconds, or the chunk a backward search reads first. None for the
// other searches, which read the whole file.
std::optional<preview::TimeSpan> QuestionSpan(const PreviewToolRequest& req) {
  if (req.grab) {
    const int64_t t = preview::SecondsToUnits(*req.grab);
    return preview::TimeSpan{t, t};
  }
  if (req.find != "keyframe") return std::nullopt;
  const int64_t at = preview::SecondsToUnits(req.at);
  if (req.reverse) return preview::TimeSpan{at - preview::kKeyframeChunk, at};
  return preview::TimeSpan{at, at + preview::SecondsToUnits(2.0)};
}

// One answer from src; nullopt when a partial index could not give it
// (nothing was shown or written then).
std::optional<int> AnswerOnce(FrontEnd& ui, const preview::PreviewSource& src, const PreviewToolRequest& req,
                              std::ostream& out, const std::function<bool()>& interrupted, bool showProgress) {
  const bool partial = src.index && src.index->partial();
  if (req.grab) {
    const int64_t t = preview::SecondsToUnits(*req.grab);
    // The grab asks before it seeks whether to replace an existing file.
    if (partial && (src.index->SeekOffsetFor(t), src.index->ranOut())) return std::nullopt;
    bool offered = false;
    auto choose = [&]() -> std::optional<std::string> {
      if (offered) return std::nullopt;  // refused overwrite: no other name to offer
      offered = true;
      return req.out;
    };
    if (!preview::GrabBitmap(ui, src.Grab(), t, choose)) return 1;
    out << EscapeControlBytes(preview::WithBitmapExtension(req.out)) << '\n';
    return 0;
  }
  preview::DetectRequest d;
  d.type = req.find == "keyframe" ? preview::FrameType::Keyframe
           : req.find == "black"  ? preview::FrameType::Black
           : req.find == "fade"   ? preview::FrameType::Fade
                                  : preview::FrameType::None;
  d.forward = !req.reverse;
  d.position = preview::SecondsToUnits(req.at);
  // No preview bounds: the whole file (the scan keeps to what it really
  // holds; a length that could not be converted bounds nothing).
  d.defaultStart = 0;
  d.defaultStop = src.duration > 0 ? src.duration : INT64_MAX;
  TerminalScanProgress progress(interrupted, showProgress);
  std::optional<int64_t> found = preview::DetectFrame(ui, src.Scan(), d, progress);
  if (!found) return partial && src.index->ranOut() ? std::nullopt : std::optional<int>(1);
  out << preview::PositionText(*found, src.frameRate) << '\n';
  return 0;
}

}  // namespace

int RunPreviewTool(FrontEnd& ui, const std::string& file, const PreviewToolRequest& req, std::ostream& out,
                   const std::function<bool()>& interrupted, bool showProgress) {
  ScopedLibraryLog libraryLog(false);  // the tools keep no diagnostic log
  const std::optional<preview::TimeSpan> span = QuestionSpan(req);
  // A question about one position reads the MPEG-1 picture index only
  // around it; where that is not enough, the whole index answers.
  for (const bool around : {span.has_value(), false}) {
    preview::PreviewSource src;
    std::string why;
    if (!preview::OpenPreviewSource(file, src, &why, nullptr, nullptr, around ? &*span : nullptr)) {
      ui.MessageBox(
          "ERROR:\n\nUnable to set up the video clip for preview. \nPreview Split Points option can not be used.\n",
          Buttons::Ok, Icon::Error);
      return 1;
    }
    if (std::optional<int> rc = AnswerOnce(ui, src, req, out, interrupted, showProgress)) return *rc;
  }
  return 1;
}

}  // namespace tess
