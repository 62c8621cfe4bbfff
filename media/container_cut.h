#pragma once
// The container route's render of one segment: display frames [fs, fe) of
// the source's first video stream, in the source's own container, with
// every other stream's packets that start inside the segment's time.
//
// H.264 runs the cut cannot copy are encoded again with libx264 under
// parameter set ids the source does not use, and the segment's single
// avcC record holds both the source's parameter sets and the encoder's:
// MP4 keeps one sample description and Matroska one CodecPrivate, and the
// re-encoded runs carry their own sets in-band as well. libx265 cannot
// choose its ids, so HEVC runs carry theirs in-band, the copy after a run
// gets the source's in-band again, and MP4 says so with an hev1 sample
// description.

#include <string>

#include "media/av_common.h"
#include "media/container_audio.h"
#include "media/container_index.h"
#include "media_core/avc_config.h"
#include "media_core/hevc_config.h"

namespace tess {

struct JobRecord;

// What the whole job knows of its source.
struct ContainerSource {
  std::string path;
  std::string muxer;  // libavformat's muxer of the source's own format
  int videoIndex = -1;
  AVCodecID codec = AV_CODEC_ID_H264;
  bool copyOnly = false;  // nothing here encodes the stream: cuts fall at keyframes
  AVRational frameRate{25, 1};
  int width = 0, height = 0;
  ContainerIndex index;
  int lengthSize = 4;  // of the NAL units' length prefixes
  // The video stream's extradata and codec tag in a segment with
  // re-encoded runs (tag 0: the source's).
  NalBytes runExtradata;
  uint32_t runTag = 0;
  // Parameter sets every run carries in-band, checked (H.264: the
  // encoder's, which the avcC holds too); empty: not checked.
  std::vector<NalBytes> runSets;
  // Units put in front of the first packet copied after a run (HEVC: the
  // source's parameter sets, which a run's in-band ones replaced).
  std::vector<NalBytes> resumeUnits;
  // VP9, AV1, MPEG-4: the source's headers, put in front of the first
  // packet copied after a run when it has none (container_vpx.h).
  std::vector<uint8_t> resumeHeaders;
  AudioPreroll audio;      // Matroska and WebM: the Opus and Vorbis streams' packet starts
  int parameterSetId = 1;  // H.264: of the encoder's SPS and PPS
  int64_t dtsDelay = 0;    // decode time stamps run this many frames behind
  // MPEG-2: each sequence header of the source with the decode position
  // of its first packet, where it differs from the one before.
  std::vector<std::pair<int64_t, NalBytes>> sequenceHeaders;
  // MPEG-2 pictures whose packets carry no display time: decode time and
  // the display time the source's order gives them, by decode time.
  std::vector<std::pair<int64_t, int64_t>> ptsOfDts;
  bool m2ts = false;         // transport packets of 192 bytes
  bool annexB = false;       // H.264 as a byte stream with start codes (transport streams)
  bool lateStreams = false;  // streams appear as they are read (MPEG): found before the index is read
  bool recording = false;    // MPEG: may begin inside a group of pictures
  int fileSizeKB = 0;
};

// Reads the source's video packets (H.264, HEVC, MPEG-2, VP9, AV1, MPEG-4) into source.index and
// sets the encoder up once to learn its parameter sets and delay. False
// with a reason.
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
