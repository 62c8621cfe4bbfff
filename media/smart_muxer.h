#pragma once
// The smart render's output: one AVI file (or one of the format named),
// its streams added before Start.

#include <cstddef>
#include <cstdint>
#include <map>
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
  // The stream begins seconds after the file's start (an audio delay). The
  // AVI muxer always starts a stream at 0, so the header's dwStart is set
  // once the file is written; in the stream's own units, which for frame
  // audio are whole frames. Call after Start.
  void SetStreamStart(int streamIndex, double seconds);
  // The trailer, the file closed and the stream starts written.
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
  std::map<int, uint32_t> starts_;

  int WriteStarts();
  // r, after taking the errno of a failed open or write of the file.
  int NoteIo(int r);
};

// The file offset of dwStart in the strh of stream streamIndex, from the
// first bytes of an AVI file; -1 when the header does not hold it.
int64_t FindStreamStartField(const uint8_t* data, size_t size, int streamIndex);

}  // namespace tess
