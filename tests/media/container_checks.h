#pragma once
// Checks the container route's tests share: ffprobe's answers as lines,
// and the frames of a run of segments against the source's, each the same
// or, where it was encoded again, close.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/media/avi_fixtures.h"
#include "tests/media/container_probe.h"
#include "tests/mpeg/ffmpeg_fixture.h"
#include "tests/support/test_util.h"

namespace tess::testing {

struct Comparison {
  size_t copied = 0, encoded = 0;
  double worstPsnr = 99, psnrSum = 0;
};

// Frames of the segments, in order, against the source's from frame first:
// each the same, or at least 35 dB close.
inline void CompareFrames(const std::string& source, const std::vector<std::string>& parts, size_t first, size_t count,
                          int width, int height, Comparison& c) {
  const std::vector<std::string> srcHash = FrameMd5s(source);
  const std::vector<std::string> srcLuma = LumaFrames(source, width, height);
  std::vector<std::string> hash, luma;
  for (const std::string& p : parts) {
    for (std::string& h : FrameMd5s(p)) hash.push_back(std::move(h));
    for (std::string& l : LumaFrames(p, width, height)) luma.push_back(std::move(l));
  }
  ASSERT_EQ(hash.size(), count) << "frames lost or doubled";
  ASSERT_EQ(luma.size(), count);
  ASSERT_LE(first + count, srcHash.size());
  for (size_t i = 0; i < count; ++i) {
    if (hash[i] == srcHash[first + i]) {
      ++c.copied;
      continue;
    }
    ++c.encoded;
    const double psnr = Psnr(luma[i], srcLuma[first + i]);
    c.worstPsnr = std::min(c.worstPsnr, psnr);
    c.psnrSum += psnr;
    EXPECT_GE(psnr, 35) << "frame " << first + i;
    // Nearer its own source frame than either neighbour that differs from
    // it: not shifted (the one before frame 0 wraps past the end).
    for (const size_t n : {first + i - 1, first + i + 1}) {
      if (n < srcLuma.size() && srcLuma[n] != srcLuma[first + i]) {
        EXPECT_GT(psnr, Psnr(luma[i], srcLuma[n])) << "frame " << first + i;
      }
    }
  }
}

// Segment n of the source called name, in dir: NAME_0000.EXT.
inline std::string SegmentPath(const TempDir& dir, const std::string& name, int n) {
  return dir / SegmentName(name, n);
}

// Cuts a clip of src with option (--editframe or --edittime) into out, the
// name of its first segment, after removing an older one.
inline CommandResult CutClip(const std::string& src, const std::string& out, const std::string& option) {
  ::unlink(out.c_str());
  return RunCommand({CliPath(), src, "--mode=vid", option});
}

// The share of frames encoded again and their PSNR, for the closing note;
// the copied frames must be the great majority.
inline void ReportShare(const std::string& name, size_t segments, const Comparison& c) {
  std::printf("[ share ] %s: %zu segments, %zu of %zu frames re-encoded, PSNR worst %.1f dB, mean %.1f dB\n",
              name.c_str(), segments, c.encoded, c.copied + c.encoded, c.worstPsnr,
              c.encoded ? c.psnrSum / double(c.encoded) : 99.0);
  EXPECT_GT(c.copied, 2 * c.encoded) << "copied frames are the great majority";
}

}  // namespace tess::testing
