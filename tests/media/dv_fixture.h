#pragma once
// DV-AVI fixtures: Type-2 files made with the ffmpeg command, Type-1 files
// made by our own writer from the frames of `ffmpeg -f dv` output.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/dv_avi.h"
#include "media/dv_riff_writer.h"
#include "platform/file.h"
#include "tests/mpeg/ffmpeg_fixture.h"
#include "tests/support/fixture_store.h"
#include "tests/support/test_util.h"

namespace tess::testing {

struct DvSource {
  const char* name;
  bool pal = true;
  int sampleRate = 48000;  // 0: no audio
  int audioStreams = 1;
  bool type1 = false;
  double seconds = 1.6;
  const char* audioCodec = "pcm_s16le";
};

// The ffmpeg arguments of the picture and sound of s, then the encoder.
inline std::vector<std::string> DvInputArgs(const DvSource& s) {
  const std::string size = s.pal ? "720x576" : "720x480";
  const std::string rate = s.pal ? "25" : "30000/1001";
  std::vector<std::string> a = {"ffmpeg", "-y",    "-v", "error",
                                "-f",     "lavfi", "-i", "testsrc2=size=" + size + ":rate=" + rate};
  for (int i = 0; s.sampleRate && i < s.audioStreams; ++i) {
    a.insert(a.end(),
             {"-f", "lavfi", "-i",
              "sine=frequency=" + std::to_string(440 + 220 * i) + ":sample_rate=" + std::to_string(s.sampleRate)});
  }
  a.insert(a.end(), {"-t", std::to_string(s.seconds), "-map", "0:v"});
  for (int i = 0; s.sampleRate && i < s.audioStreams; ++i) a.insert(a.end(), {"-map", std::to_string(i + 1) + ":a"});
  a.insert(a.end(), {"-c:v", "dvvideo", "-pix_fmt", s.pal ? "yuv420p" : "yuv411p"});
  if (s.sampleRate) a.insert(a.end(), {"-c:a", s.audioCodec, "-ac", "2"});
  return a;
}

// Splits a raw DV stream into its frames.
inline std::vector<std::vector<uint8_t>> DvFrames(const std::vector<uint8_t>& raw) {
  std::vector<std::vector<uint8_t>> frames;
  size_t at = 0;
  while (at < raw.size()) {
    auto f = ParseDvFrame(raw.data() + at, raw.size() - at);
    if (!f) break;
    frames.emplace_back(raw.begin() + long(at), raw.begin() + long(at + f->frameSize));
    at += f->frameSize;
  }
  return frames;
}

// Writes frames as a Type-1 file; info overrides the DVINFO taken from the
// first frame when given.
inline bool WriteType1(const std::string& path, const std::vector<std::vector<uint8_t>>& frames, bool pal,
                       const DVINFO* info = nullptr, int64_t riffLimit = CType1AviWriter::kRiffLimit, int repeat = 1) {
  if (frames.empty()) return false;
  CType1AviWriter w(riffLimit);
  CType1AviWriter::Format f;
  f.rate = pal ? 25 : 30000;
  f.scale = pal ? 1 : 1001;
  f.width = 720;
  f.height = pal ? 576 : 480;
  f.info = info ? *info : ParseDvFrame(frames[0].data(), frames[0].size())->info;
  if (!w.Open(path, f)) return false;
  for (int r = 0; r < repeat; ++r)
    for (const auto& fr : frames)
      if (!w.AddFrame(fr.data(), fr.size())) return false;
  return w.Finish();
}

// Makes the fixture s at path (a Type-1 goes through a raw DV file beside it).
inline bool MakeDvFixture(const DvSource& s, const std::string& path, std::string* why = nullptr) {
  std::vector<std::string> a = DvInputArgs(s);
  const std::string target = s.type1 ? path + ".dv" : path;
  a.insert(a.end(), {"-f", s.type1 ? "dv" : "avi"});
  if (!RunFfmpegStored(a, target, why)) return false;
  if (!s.type1) return true;
  const bool ok = WriteType1(path, DvFrames(ReadFile(target)), s.pal);
  DeleteFile(target);
  return ok;
}

// The first stream header's type code ("iavs", "vids"), or "".
inline std::string FirstStreamType(const std::string& path) {
  std::vector<uint8_t> head = ReadFile(path);
  if (head.size() > kDvTypeProbeBytes) head.resize(kDvTypeProbeBytes);
  auto h = ParseAviHeaders(head.data(), head.size());
  if (!h || h->streams.empty()) return "";
  const uint32_t t = h->streams[0].fccType;
  return std::string{char(t), char(t >> 8), char(t >> 16), char(t >> 24)};
}

// The decoded samples of the n-th audio stream as raw s16le bytes.
inline std::string AudioSamples(const std::string& path, int n) {
  return RunCommand({"ffmpeg", "-v", "error", "-i", path, "-map", "0:a:" + std::to_string(n), "-f", "s16le", "-"}).out;
}

// Packets of the n-th audio stream.
inline int AudioPacketCount(const std::string& path, int n) {
  CommandResult r = RunCommand({"ffprobe", "-v", "error", "-select_streams", "a:" + std::to_string(n), "-count_packets",
                                "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path});
  return std::atoi(r.out.c_str());
}

inline int AudioStreamCount(const std::string& path) {
  CommandResult r = RunCommand(
      {"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "stream=index", "-of", "csv=p=0", path});
  int n = 0;
  for (char c : r.out) n += c == '\n';
  return n;
}

}  // namespace tess::testing
