#pragma once
// MPEG-1 system streams written by mjpegtools, as users bring them:
// mpeg2enc's video and ffmpeg's MP2 sound, multiplexed by mplex.

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/mpeg/ffmpeg_fixture.h"
#include "tests/support/fixture_store.h"
#include "tests/support/test_util.h"

namespace tess::testing {

inline bool HaveMjpegtools() {
  static const bool have =
      HaveFfmpeg() && RunCommand({"sh", "-c", "command -v mpeg2enc && command -v mplex"}).exitCode == 0;
  return have;
}

enum class MjpegStream {
  // mplex -f 0, the default: one sequence header for the whole stream, so
  // every later segment gets one inserted. Noisy pictures, each larger than
  // a packet: no picture lies whole between a cut's pack and its GOP.
  // About 2.7 MB, 175 pictures (I and P).
  Generic,
  // mplex -f 1: a sequence header at every GOP, B-frames, the two header
  // packs of a Video-CD. About 2.4 MB.
  VideoCd,
};

// Writes the stream to path (once per build, then copied from the fixture
// store); false, with the tools' complaint in why, when one failed.
inline bool MakeMjpegStream(MjpegStream kind, const std::string& path, std::string* why = nullptr) {
  const bool generic = kind == MjpegStream::Generic;
  const std::string seconds = generic ? "7" : "14";
  const std::string format = generic ? "0" : "1";
  const std::string picture = generic ? " -vf noise=alls=20:allf=t" : "";
  const std::string rate = generic ? " -b 3000 -V 230" : "";
  // The store appends the output path: it is $1 here.
  const std::string script =
      "set -eo pipefail; t=$(mktemp -d); trap 'rm -rf \"$t\"' EXIT\n"
      "ffmpeg -v error -f lavfi -i testsrc=size=176x144:rate=25 -t " +
      seconds + picture + " -pix_fmt yuv420p -f yuv4mpegpipe - | mpeg2enc -v 0 -f " + format + rate +
      " -o \"$t/v.m1v\"\n"
      "ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=44100 -t " +
      seconds + " -ac 2 -c:a mp2 -b:a 128k \"$t/a.mp2\"\n" + "mplex -v 0 -f " + format +
      " -o \"$1\" \"$t/v.m1v\" \"$t/a.mp2\"\n";
  return RunFfmpegStored({"bash", "-c", script, "mjpegtools"}, path, why);
}

// What mplayer makes of a file: the pictures it decoded and whether it
// complained about a sequence header.
struct MplayerResult {
  bool ran = false;
  int pictures = -1;
  bool sequenceHeaderDamaged = false;
  std::string text;
};

inline MplayerResult PlayWithMplayer(const std::string& path) {
  MplayerResult m;
  CommandResult r = RunCommand({"mplayer", "-vo", "null", "-nosound", "-benchmark", path});
  m.ran = r.exitCode == 0;
  m.text = r.out + r.err;
  m.sequenceHeaderDamaged = m.text.find("sequence header damaged") != std::string::npos;
  // The status line, rewritten after every picture: "V:   4.8  59/ 59 ...".
  const size_t status = m.text.rfind("V:");
  if (status != std::string::npos) {
    std::istringstream line(m.text.substr(status + 2, 40));
    double seconds = 0;
    int pictures = -1;
    if (line >> seconds >> pictures) m.pictures = pictures;
  }
  return m;
}

inline bool HaveMplayer() {
  static const bool have = RunCommand({"sh", "-c", "command -v mplayer"}).exitCode == 0;
  return have;
}

// The pictures each segment decodes, set against the source's in order. A
// segment followed by another may end with `torn` pictures that differ from
// the source's (the one whose tail lies past the cut, and what leans on
// it): they take their place in the source's order but are not compared.
struct PictureAccount {
  bool inOrder = true;  // every compared picture is the source's, none twice
  size_t decoded = 0;   // pictures the segments decode
  size_t lost = 0;      // source pictures no segment holds
  std::string why;
};

inline PictureAccount AccountPictures(const std::vector<std::vector<std::string>>& segments,
                                      const std::vector<std::string>& source, size_t torn) {
  PictureAccount a;
  size_t next = 0;  // the first source picture no segment has given yet
  for (size_t k = 0; k < segments.size(); ++k) {
    const std::vector<std::string>& seg = segments[k];
    a.decoded += seg.size();
    if (seg.empty()) continue;
    const size_t compared = k + 1 < segments.size() ? seg.size() - std::min(seg.size(), torn) : seg.size();
    size_t at = next;
    while (at < source.size() && source[at] != seg[0]) ++at;
    bool same = at + seg.size() <= source.size();
    for (size_t i = 0; same && i < compared; ++i) same = seg[i] == source[at + i];
    if (!same) {
      a.inOrder = false;
      a.why = "segment " + std::to_string(k) + " does not continue the source's pictures";
      return a;
    }
    a.lost += at - next;
    next = at + seg.size();
  }
  a.lost += source.size() - next;
  return a;
}

}  // namespace tess::testing
