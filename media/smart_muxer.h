#pragma once
// The smart render's output: one AVI file (or one of the format named),
// its streams added before Start.

#include <string>

#include "media/av_common.h"

namespace tess {

class SegmentMuxer {
 public:
  int Open(const std::string& path, const char* format = "avi");
  // A stream with par's parameters; null when it cannot be added.
  AVStream* AddStream(const AVCodecParameters* par, AVRational tb);
  // Creates the file and writes its header.
  int Start();
  // pkt's times are in tb.
  int Write(AVPacket* pkt, int streamIndex, AVRational tb);
  // The trailer, and the file closed.
  int Finish();
  // The errno of the file's failed creation or write, 0 when none failed.
  int writeError() const { return writeError_; }
  const std::string& path() const { return path_; }
  AVFormatContext* context() const { return oc_.get(); }
  // Lets go of the file without finishing it.
  void Close() { oc_.reset(); }

 private:
  OutputPtr oc_;
  std::string path_;
  int writeError_ = 0;

  // r, after taking the errno of a failed open or write of the file.
  int NoteIo(int r);
};

}  // namespace tess
