#pragma once
// DVR-MS recordings made with ffmpeg for the tests (MPEG-2 video with
// B-frames in GOPs of 12 pictures at 25 per second, MP2 audio, in ASF with
// the "DVR " video code), and the header fields of an ASF file as stored.

#include <cstdint>
#include <string>
#include <vector>

#include "media_core/asf_format.h"
#include "tests/mpeg/ffmpeg_fixture.h"
#include "tests/support/fixture_store.h"
#include "tests/support/test_util.h"

namespace tess::testing {

// These must agree with "-g 12" and "rate=25" in the ffmpeg command below; one GOP then lasts 12 /
// 25 = 0.48 s.
inline constexpr int kGopFrames = 12;
inline constexpr double kFrameRate = 25.0;
inline constexpr double kGopSeconds = kGopFrames / kFrameRate;

inline bool MakeDvrMsRecording(const std::string& path, double seconds, std::string* why = nullptr) {
  return RunFfmpegStored(
      {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=44100", "-t", std::to_string(seconds), "-c:v", "mpeg2video", "-b:v", "300k",
       "-g", "12", "-bf", "2", "-vtag", "DVR ", "-c:a", "mp2", "-b:a", "64k",
       // One encoder thread: the slices and frame types would otherwise
       // follow the CPUs there are, and the damage rows aim at this file's bytes.
       "-threads", "1", "-f", "asf"},
      path, why);
}

// The 63-second recording, copied once per test program.
inline const std::string& SharedRecording() {
  static TempDir dir;
  // Runs on the first call only, so a failure is remembered as an empty path and not retried.
  static const std::string path = [] {
    std::string p = dir / "recording.dvr-ms";
    if (!MakeDvrMsRecording(p, 63)) p.clear();
    return p;
  }();
  return path;
}

struct AsfFields {
  int64_t actualSize = 0;
  uint64_t headerSize = 0;
  uint64_t fileSize = 0;      // file properties
  uint64_t packetCount = 0;   // file properties
  uint64_t playDuration = 0;  // 100 ns
  uint64_t preroll = 0;       // ms
  uint32_t packetSize = 0;
  uint64_t dataObjectSize = 0;
  uint64_t dataPackets = 0;  // data object
  bool haveIndex = false;    // a simple index object right after the data
  uint32_t indexEntries = 0;
  // Packet number of each index entry; shorter than indexEntries when the file ends inside the
  // index.
  std::vector<uint32_t> indexPackets;
  // Set once the header and data objects were found, with or without an index. When false, the
  // fields read before the stop keep their values.
  bool ok = false;
};

inline AsfFields ReadAsfFields(const std::string& path) {
  using namespace asf;
  AsfFields f;
  std::vector<uint8_t> d = ReadFile(path);
  f.actualSize = int64_t(d.size());
  if (d.size() < 30 || !IsGuid(d.data(), kHeaderGuid)) return f;
  f.headerSize = LE64(d.data() + 16);
  for (uint64_t off = 30; off + 24 <= f.headerSize && off + 24 <= d.size();) {
    const uint8_t* o = d.data() + off;
    if (IsGuid(o, kFilePropertiesGuid) && off + 104 <= d.size()) {
      f.fileSize = LE64(o + 40);
      f.packetCount = LE64(o + 56);
      f.playDuration = LE64(o + 64);
      f.preroll = LE64(o + 80);
      f.packetSize = LE32(o + 92);
    }
    const uint64_t n = LE64(o + 16);
    if (n < 24) return f;
    off += n;
  }
  if (f.headerSize + 50 > d.size() || !IsGuid(d.data() + f.headerSize, kDataGuid)) return f;
  f.dataObjectSize = LE64(d.data() + f.headerSize + 16);
  f.dataPackets = LE64(d.data() + f.headerSize + 40);
  const uint64_t idx = f.headerSize + f.dataObjectSize;
  if (idx + 56 <= d.size() && IsGuid(d.data() + idx, kSimpleIndexGuid)) {
    f.haveIndex = true;
    f.indexEntries = LE32(d.data() + idx + 52);
    for (uint32_t e = 0; e < f.indexEntries && idx + 56 + uint64_t(e) * 6 + 6 <= d.size(); ++e)
      f.indexPackets.push_back(LE32(d.data() + idx + 56 + uint64_t(e) * 6));
  }
  f.ok = true;
  return f;
}

inline double ProbeDuration(const std::string& path) {
  CommandResult r = RunCommand({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path});
  try {
    // Throws when ffprobe printed no number, which becomes -1.
    return std::stod(r.out);
  } catch (...) {
    return -1;
  }
}

}  // namespace tess::testing
