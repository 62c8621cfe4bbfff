#pragma once
// AVIs from writers other than ffmpeg (mencoder, GStreamer) over a source
// whose sound can be timed against its picture: a white frame once a
// second, and a tone burst that plays only during that frame. What the
// checks read back: each flash's time and each burst's onset, on the
// file's own timeline as ffmpeg plays it.

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fixture_store.h"
#include "tests/support/test_util.h"

namespace tess::testing {

inline constexpr int kSyncFps = 25;
inline constexpr int kSyncFlashFrame = 12;  // of every second

// The raw source for a writer (a moving picture, so that no frame repeats
// the one before), made by ffmpeg beside the writer's output
// ($0, the path the store appends) and removed after. audioLead: seconds
// the bursts come before their flash, for a writer told to delay the audio.
inline std::string SyncSourceCommand(double audioLead) {
  std::ostringstream s;
  s << "ffmpeg -y -v error -f lavfi -i \"testsrc2=s=176x144:r=" << kSyncFps
    << ",drawbox=c=white:t=fill:enable='eq(mod(n\\," << kSyncFps << ")\\," << kSyncFlashFrame << ")'\""
    << " -f lavfi -i \"aevalsrc='if(eq(mod(floor((t+" << audioLead << ")*" << kSyncFps << ")\\," << kSyncFps << ")\\,"
    << kSyncFlashFrame << ")\\,0.5*sin(2*PI*1000*t)\\,0)':s=44100:c=stereo\""
    << " -t 4 -c:v rawvideo -pix_fmt yuv420p -c:a pcm_s16le \"$0.in.avi\"";
  return s.str();
}

struct SyncFixture {
  const char* name;
  const char* tool;  // the writer, named when it is missing
  const char* have;  // a shell test that it is installed
  double audioLead;
  std::string writer;  // reads "$0.in.avi", writes "$0"
};

inline const std::vector<SyncFixture>& SyncFixtures() {
  constexpr const char* kMencoder = "command -v mencoder";
  constexpr const char* kGst =
      "command -v gst-launch-1.0 && gst-inspect-1.0 x264enc && gst-inspect-1.0 lamemp3enc && gst-inspect-1.0 avimux "
      "&& gst-inspect-1.0 mpegaudioparse";
  const std::string mencoder =
      "mencoder \"$0.in.avi\" -really-quiet -noskip -mc 0 -ovc lavc -lavcopts vcodec=mpeg4:vqscale=4:keyint=12 ";
  const std::string gst =
      "gst-launch-1.0 -q filesrc location=\"$0.in.avi\" ! avidemux name=d d.video_0 ! queue ! videoconvert ! "
      "x264enc key-int-max=12 speed-preset=ultrafast ! queue ! avimux name=m ! filesink location=\"$0\" "
      "d.audio_0 ! queue ! audioconvert ! ";
  static const std::vector<SyncFixture> fixtures = {
      // The delay goes into the audio header's dwStart (in bytes).
      {"mencoder_mp3_delay", "mencoder", kMencoder, 0.3,
       mencoder + "-oac mp3lame -lameopts cbr:br=64 -audio-delay 0.3 -o \"$0\""},
      {"mencoder_mp3", "mencoder", kMencoder, 0, mencoder + "-oac mp3lame -lameopts cbr:br=64 -o \"$0\""},
      {"mencoder_pcm_delay", "mencoder", kMencoder, 0.3, mencoder + "-oac pcm -audio-delay 0.3 -o \"$0\""},
      // VBR MP3 behind a constant-rate header: scale 1, the byte rate, sample size 1.
      {"gst_mp3_vbr", "GStreamer (x264enc, lamemp3enc, avimux)", kGst, 0,
       gst + "lamemp3enc target=quality quality=4 ! queue ! m."},
      // The control: CBR, which avimux times by frames.
      {"gst_mp3_cbr", "GStreamer (x264enc, lamemp3enc, avimux)", kGst, 0,
       gst + "lamemp3enc target=bitrate bitrate=128 cbr=true ! mpegaudioparse ! queue ! m."},
  };
  return fixtures;
}

inline void PrintTo(const SyncFixture& f, std::ostream* os) { *os << f.name; }

inline bool HaveWriter(const SyncFixture& f) {
  return RunCommand({"sh", "-c", std::string(f.have) + " >/dev/null 2>&1"}).exitCode == 0;
}

inline bool MakeSyncFixture(const SyncFixture& f, const std::string& path, std::string* why) {
  const std::string script =
      SyncSourceCommand(f.audioLead) + " && " + f.writer + "; r=$?; rm -f \"$0.in.avi\"; [ $r = 0 ] && [ -s \"$0\" ]";
  return RunFfmpegStored({"sh", "-c", script}, path, why);
}

// The times (seconds) of the frames that turn white, and how many frames
// there are.
struct Flashes {
  std::vector<double> at;
  int frames = 0;
};

inline Flashes FindFlashes(const std::string& path) {
  CommandResult luma = RunCommand({"ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode", "passthrough",
                                   "-vf", "scale=8:8,format=gray", "-f", "rawvideo", "-"});
  Flashes f;
  f.frames = int(luma.out.size() / 64);
  bool white = false;
  for (int i = 0; i < f.frames; ++i) {
    int sum = 0;
    for (int j = 0; j < 64; ++j) sum += uint8_t(luma.out[size_t(i) * 64 + size_t(j)]);
    const bool now = sum > 64 * 200;
    // An AVI's video runs from 0, a frame to each tick.
    if (now && !white) f.at.push_back(double(i) / kSyncFps);
    white = now;
  }
  return f;
}

// The onsets (seconds) of the bursts in the first audio stream, decoded
// from where the stream starts on the file's timeline.
struct Bursts {
  std::vector<double> at;
  double seconds = 0;  // the audio's end
};

inline Bursts FindBursts(const std::string& path) {
  constexpr int kRate = 44100;
  CommandResult r =
      RunCommand({"ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-af", "aresample=async=1:first_pts=0", "-ac",
                  "1", "-ar", std::to_string(kRate), "-f", "s16le", "-"});
  Bursts b;
  const size_t n = r.out.size() / 2;
  b.seconds = double(n) / kRate;
  int64_t last = -kRate;
  for (size_t i = 0; i < n; ++i) {
    const int16_t v = int16_t(uint16_t(uint8_t(r.out[2 * i])) | uint16_t(uint8_t(r.out[2 * i + 1])) << 8);
    if (std::abs(v) < 3000) continue;
    if (int64_t(i) - last > kRate * 3 / 10) b.at.push_back(double(i) / kRate);
    last = int64_t(i);
  }
  return b;
}

}  // namespace tess::testing
