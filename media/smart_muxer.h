#pragma once
// The smart render's output: one AVI file, its streams added before Start.

#include <string>

#include "media/av_common.h"

namespace tess {

class SegmentMuxer {
 public:
  int Open(const std::string& path);
  // A stream with par's parameters; null when it cannot be added.
  AVStream* AddStream(const AVCodecParameters* par, AVRational tb);
  // Creates the file and writes its header.
  int Start();
  // pkt's times are in tb.
  int Write(AVPacket* pkt, int streamIndex, AVRational tb);
  // The trailer, and the file closed.
  int Finish();
  // Lets go of the file without finishing it.
  void Close() { oc_.reset(); }

 private:
  OutputPtr oc_;
  std::string path_;
};

}  // namespace tess
