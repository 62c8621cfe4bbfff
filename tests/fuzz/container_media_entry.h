#pragma once
// Entry point over the container route: the byte readers (container
// sniffing, avcC and hvcC records, NAL framings, where a copy or a decoder
// may begin, VP9, AV1 and MPEG-4 frame headers) on the input as it is, then
// the input as an MP4 or Matroska source that is indexed, split and clipped.
// Every outcome is allowed except a crash, a read outside a buffer, or a
// job that did not finish leaving a segment behind. Used by the libFuzzer
// target and the replay test.

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "job/job_record.h"
#include "media/container_gop.h"
#include "media/container_split.h"
#include "media/container_vpx.h"
#include "media_core/avc_config.h"
#include "media_core/container_sniff.h"
#include "media_core/hevc_config.h"
#include "media_core/mpeg2_video.h"
#include "tests/fuzz/mpeg_scan_entry.h"
#include "tests/support/test_util.h"

namespace tess::fuzzing {

inline void RunContainerBufferCase(const uint8_t* data, size_t size) {
  SniffContainer(data, size);
  AvcConfig config;
  if (ParseAvcConfig(data, size, config)) BuildAvcConfig(config);
  HevcConfig hevc;
  if (ParseHevcConfig(data, size, hevc)) BuildHevcConfig(hevc);
  std::vector<NalSpan> nals;
  for (int lengthSize : {1, 2, 4})
    if (SplitLengthPrefixed(data, size, lengthSize, nals))
      for (const NalSpan& nal : nals) ParameterSetId(nal);
  for (const NalSpan& nal : SplitAnnexB(data, size)) ParameterSetId(nal);
  LengthPrefixed(SplitAnnexB(data, size), 2);
  const std::vector<NalSpan> units = SplitAnnexB(data, size);
  for (AVCodecID codec : {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC}) SampleCopyStart(codec, units);
  H264DecoderEntry(units);
  for (AVCodecID codec : {AV_CODEC_ID_VP9, AV_CODEC_ID_AV1, AV_CODEC_ID_MPEG4}) ReadFramePacket(codec, data, size);
  Mpeg2Picture picture;
  ReadMpeg2Picture(data, size, &picture);
  SequenceHeaderBytes(data, size);
  SniffProgramStream(data, size);
  std::vector<uint8_t> copy(data, data + size);
  CloseGroupOfPictures(copy.data(), copy.size());
  LowerTemporalReference(copy.data(), copy.size(), 2);
}

// True when every job either finished or left only the input in dir.
inline bool RunContainerMediaCase(const uint8_t* data, size_t size, const std::string& dir) {
  RunContainerBufferCase(data, size);
  // Named as its bytes say, so that both containers are read further than
  // the check of the name.
  const ContainerKind kind = SniffContainer(data, size);
  const bool transport = kind == ContainerKind::kMpegTs || kind == ContainerKind::kM2ts;
  const std::string file = kind == ContainerKind::kMatroska || kind == ContainerKind::kWebm ? "fuzz.mkv"
                           : transport                                                      ? "fuzz.ts"
                           : SniffProgramStream(data, size).mpeg2                           ? "fuzz.mpg"
                                                                                            : "fuzz.mp4";
  const std::string path = dir + "/" + file;
  testing::WriteFile(path, std::vector<uint8_t>(data, data + size));
  MpegFuzzFrontEnd ui;
  JobRecord job;
  job.ui = &ui;
  job.smartSplit = job.jobIsSplit = true;
  job.segmentSizeKB = uint32_t(size / 1024 / 3 + 1);
  bool clean = true;
  for (bool edit : {false, true}) {
    job.editMode = edit;
    job.clipStart = 0.3;
    job.clipStop = 0.9;
    const Outcome o = RunContainerSmartSplitJob(job, path);
    for (const std::string& name : testing::ListDir(dir)) {
      if (name == file) continue;
      if (!o.done()) clean = false;
      ::unlink((dir + "/" + name).c_str());
    }
  }
  return clean;
}

}  // namespace tess::fuzzing
