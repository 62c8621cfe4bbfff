#pragma once
// The container route's render of one segment: display frames [fs, fe) of
// the source's first video stream, in the source's own container, with
// every other stream's packets that start inside the segment's time.
//
// H.264 runs the cut cannot copy are encoded again with libx264 under
// parameter set ids the source does not use, and the segment's single
// avcC record holds both the source's parameter sets and the encoder's:
// MP4 keeps one sample description and Matroska one CodecPrivate, and the
// re-encoded runs carry their own sets in-band as well.

#include <string>

#include "media/av_common.h"
#include "media/container_index.h"
#include "media_core/avc_config.h"

namespace tess {

struct JobRecord;

// What the whole job knows of its source.
struct ContainerSource {
  std::string path;
  std::string muxer;  // libavformat's muxer of the source's own format
  int videoIndex = -1;
  AVRational frameRate{25, 1};
  ContainerIndex index;
  AvcConfig sourceConfig;
  AvcConfig segmentConfig;  // the source's parameter sets and the encoder's
  NalBytes encoderSps, encoderPps;
  int parameterSetId = 1;  // of the encoder's SPS and PPS
  int64_t dtsDelay = 0;    // decode time stamps run this many frames behind
  int fileSizeKB = 0;
};

// Reads the source's video packets into source.index and sets the encoder
// up once to learn its parameter sets. False with a reason.
bool PrepareContainerSource(const JobRecord& job, ContainerSource& source, std::string* why);

struct ContainerSegmentResult {
  bool ok = false;
  bool aborted = false;
  int copiedFrames = 0;
  int encodedFrames = 0;
  int writeError = 0;  // errno of a failed write of the segment
  std::string failure;
};

// Writes the segment; edit moves the progress over the clip.
ContainerSegmentResult WriteContainerSegment(JobRecord& job, const ContainerSource& source, const std::string& path,
                                             int64_t fs, int64_t fe, bool edit);

}  // namespace tess
