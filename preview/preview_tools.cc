#include "preview/preview_tools.h"

#include <cstdint>
#include <cstdio>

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
    if (shown_) std::fputs("\r\033[K", stderr);
  }
  void ShowPosition(int64_t t) override {
    if (!show_) return;
    std::fprintf(stderr, "\rScanning for designated frame type.  Current Scan Position: %s\033[K",
                 preview::TimeText(t).c_str());
    std::fflush(stderr);
    shown_ = true;
  }
  bool Poll() override { return interrupted_ && interrupted_(); }

 private:
  std::function<bool()> interrupted_;
  bool show_;
  bool shown_ = false;
};

}  // namespace

int RunPreviewTool(FrontEnd& ui, const std::string& file, const PreviewToolRequest& req, std::ostream& out,
                   const std::function<bool()>& interrupted, bool showProgress) {
  ScopedLibraryLog libraryLog(false);  // the tools keep no diagnostic log
  preview::PreviewSource src;
  std::string why;
  if (!preview::OpenPreviewSource(file, src, &why)) {
    ui.MessageBox(
        "ERROR:\n\nUnable to set up the video clip for preview. \nPreview Split Points option can not be used.\n",
        Buttons::Ok, Icon::Error);
    return 1;
  }
  if (req.grab) {
    bool offered = false;
    auto choose = [&]() -> std::optional<std::string> {
      if (offered) return std::nullopt;  // refused overwrite: no other name to offer
      offered = true;
      return req.out;
    };
    if (!preview::GrabBitmap(ui, src.Grab(), preview::SecondsToUnits(*req.grab), choose)) return 1;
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
  if (!found) return 1;
  out << preview::PositionText(*found, src.frameRate) << '\n';
  return 0;
}

}  // namespace tess
