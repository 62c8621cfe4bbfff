#pragma once
// Entry point over the media analysis and the smart cut's packet path: the
// input bytes become an AVI source that is analysed, then split and edited.
// Every outcome is allowed except a crash or a read outside a buffer. Used
// by the libFuzzer target and the replay test.

#include <cstdint>
#include <string>

#include "job/job_record.h"
#include "media/avi_smart_splitter.h"
#include "media/bitstream.h"
#include "tests/fuzz/mpeg_scan_entry.h"
#include "tests/support/test_util.h"

namespace tess::fuzzing {

inline void RunAviMediaCase(const uint8_t* data, size_t size, const std::string& dir) {
  // The bitstream readers on the bytes as they are.
  Mpeg4Vol vol;
  ParseMpeg4Vol(data, size, vol);
  ParseMpeg4Packet(data, size, &vol);
  Mpeg4Headers(data, size);
  H264Reader h264;
  h264.AddExtradata(data, size);
  h264.Read(data, size);
  MsMpeg4PictureKind(data, size);

  const std::string path = dir + "/fuzz.avi";
  testing::WriteFile(path, std::vector<uint8_t>(data, data + size));
  MpegFuzzFrontEnd ui;
  JobRecord job;
  job.ui = &ui;
  job.smartSplit = job.jobIsSplit = job.rawMode = true;
  job.segmentSizeKB = uint32_t(size / 1024 / 2 + 1);
  RunAviSmartSplitJob(job, path);
  job.editMode = true;
  job.clipStart = 0.3;
  job.clipStop = 1.1;
  RunAviSmartSplitJob(job, path);
}

}  // namespace tess::fuzzing
