#pragma once
// One entry point over the ASF copier: the header walk and the packet
// parser on the bytes as they are, then the copier and the DVR-MS split and
// edit on them as a file. Every outcome is allowed except a crash or a read
// outside a buffer. Used by the libFuzzer target and the replay test.

#include <cstdint>
#include <string>
#include <vector>

#include "job/job_record.h"
#include "media_core/asf_copier.h"
#include "media_core/asf_format.h"
#include "media_core/asf_packet.h"
#include "media_core/dvrms_splitter.h"
#include "platform/file.h"
#include "tests/fuzz/mpeg_scan_entry.h"

namespace tess::fuzzing {

inline void RunAsfPacketsCase(const uint8_t* data, size_t size) {
  AsfLayout layout;
  size_t first = 0, packetSize = 64;
  if (ParseAsfLayout(data, size, int64_t(size), layout)) {
    first = layout.headerSize + asf::kDataObjectHeaderSize;
    packetSize = layout.packetSize;
  }
  asf::Packet pk;
  std::vector<uint8_t> out(packetSize);
  std::vector<bool> keep;
  for (size_t at = first; at + packetSize <= size && at < first + 64 * packetSize; at += packetSize) {
    if (!asf::ParsePacket(data + at, packetSize, pk)) continue;
    keep.assign(pk.payloads.size(), false);
    for (size_t j = 0; j < keep.size(); j += 2) keep[j] = true;
    asf::RebuildPacket(data + at, pk, keep, out.data(), packetSize);
    for (const asf::Payload& pl : pk.payloads) asf::PictureCodingType(data + at + pl.dataAt, pl.dataSize);
  }
}

// The ranges the case copies (100-ns units): all, and 1 s to 3 s.
inline constexpr int kAsfCopyRanges = 2;
inline constexpr int64_t kAsfCopyRange[kAsfCopyRanges][2] = {{0, int64_t(1) << 40}, {10000000, 30000000}};
inline std::string AsfCopyPath(const std::string& dir, int range) {
  return dir + "/copy" + std::to_string(range) + ".dvr-ms";
}

inline void RunAsfCopyCase(const uint8_t* data, size_t size, const std::string& dir) {
  RunAsfPacketsCase(data, size);
  const std::string path = dir + "/in.dvr-ms";
  {
    File f = File::Create(path);
    if (size) f.Write(data, size);
  }
  // Each range to a target of its own (AsfCopyPath), for the test to read.
  for (int i = 0; i < kAsfCopyRanges; ++i) {
    CAsfRangeCopier copier;
    if (!copier.Initialize(AsfCopyPath(dir, i), path).ok()) break;
    copier.AppendEx(path, kAsfCopyRange[i][0], kAsfCopyRange[i][1]);
    copier.Close();
  }
  MpegFuzzFrontEnd ui;
  for (int edit = 0; edit < 2; ++edit) {
    JobRecord job;
    job.ui = &ui;
    job.rawMode = true;
    job.segmentSizeKB = uint32_t(size / 3 / 1024 + 1);
    job.editMode = edit == 1;
    job.clipStart = 0.5;
    job.clipStop = 3.5;
    RunDvrMsSmartSplit(job, path);
  }
}

}  // namespace tess::fuzzing
