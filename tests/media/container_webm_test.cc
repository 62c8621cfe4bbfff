// The container route on web video and MPEG-4 Part 2 through the terminal
// program: VP9 and Opus in WebM by ffmpeg (two passes: hidden frames in
// superframes) and by GStreamer, VP9 and Vorbis and AV1 and Opus in WebM,
// MPEG-4 ASP with B-frames and quarter-pel and MP3 in Matroska. Each
// is split into segments of its own container and cut into a clip, every
// frame and the sound checked against the source's. Below them, the frame
// header readers on packets made by hand, and the Opus pre-roll.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "media/container_audio.h"
#include "media/container_cut.h"
#include "media/container_vpx.h"
#include "media_core/container_sniff.h"
#include "tests/media/container_checks.h"
#include "tests/support/fixture_store.h"
#include "tests/support/test_util.h"
#include "tests/support/writer_fixtures.h"

namespace tess::testing {
namespace {

constexpr int kWidth = 320, kHeight = 240;
constexpr double kSeconds = 4, kFps = 25;

// The container family, every stream's codec, profile, picture format and
// colour, and the languages.
std::string Shape(const std::string& path) {
  return Probe(path, {"-show_entries",
                      "format=format_name:stream=codec_type,codec_name,profile,pix_fmt,color_space,sample_rate,"
                      "channels:stream_tags=language"});
}

// The first audio stream decoded to 48 kHz mono samples.
std::vector<int16_t> Sound(const std::string& path) {
  const CommandResult r = RunCommand(
      {"ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "s16le", "-ac", "1", "-ar", "48000", "-"});
  std::vector<int16_t> out(r.out.size() / 2);
  std::memcpy(out.data(), r.out.data(), out.size() * 2);
  return out;
}

double FirstTime(const std::string& path, const char* stream) {
  const std::vector<std::string> l =
      Lines(Probe(path, {"-select_streams", stream, "-show_entries", "frame=pts_time", "-read_intervals", "%+2"}));
  return l.empty() ? -1 : std::atof(l[0].c_str());
}

// The worst 10 ms of b against a, in dB of the error below the signal.
double WorstWindowDb(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  constexpr size_t kWindow = 480;
  double worst = 99;
  for (size_t at = 0; at + kWindow <= std::min(a.size(), b.size()); at += kWindow) {
    double signal = 1, error = 0;
    for (size_t i = at; i < at + kWindow; ++i) {
      signal += double(a[i]) * a[i];
      error += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    }
    if (error > 0) worst = std::min(worst, 10 * std::log10(signal / error));
  }
  return worst;
}

// The video packets of path that hold more than one picture.
int Superframes(const std::string& path) {
  int err = 0;
  InputPtr in = OpenMediaInput(path, &err);
  if (!in) return -1;
  PacketPtr pkt = NewPacket();
  int count = 0;
  while (av_read_frame(in.get(), pkt.get()) >= 0) {
    const AVCodecID codec = in->streams[pkt->stream_index]->codecpar->codec_id;
    if (codec == AV_CODEC_ID_VP9 && ReadFramePacket(codec, pkt->data, size_t(pkt->size)).pictures > 1) ++count;
    av_packet_unref(pkt.get());
  }
  return count;
}

struct Source {
  const char* name;
  const char* writer;
  const char* format;        // ffprobe's format_name
  double audioFrameSeconds;  // the longest audio packet
  bool opus;                 // cut to the sample at both ends
  bool seamless;             // the joined segments sound as the source
};

std::vector<std::string> Ffmpeg(const std::vector<std::string>& codecs) {
  std::vector<std::string> a = {"ffmpeg", "-y",    "-v",       "error",
                                "-f",     "lavfi", "-i",       "testsrc2=size=320x240:rate=25",
                                "-f",     "lavfi", "-i",       "sine=frequency=440:sample_rate=48000",
                                "-t",     "4",     "-pix_fmt", "yuv420p"};
  a.insert(a.end(), codecs.begin(), codecs.end());
  a.insert(a.end(), {"-metadata:s:a", "language=fre"});
  return a;
}

// The fixture of writer at path; "" or the reason it could not be made.
std::string MakeSource(const std::string& writer, const std::string& path) {
  std::string why;
  const auto stored = [&](const std::vector<std::string>& codecs) {
    return RunFfmpegStored(Ffmpeg(codecs), path, &why) ? std::string() : why;
  };
  if (writer == "ffmpeg-vp9") {
    // Two passes, so that libvpx codes hidden alternate reference frames,
    // each in a superframe with the next shown one.
    std::vector<std::string> pass =
        Ffmpeg({"-c:v", "libvpx-vp9", "-b:v", "400k", "-deadline", "good", "-cpu-used", "8", "-g", "12",
                "-auto-alt-ref", "1", "-lag-in-frames", "16", "-c:a", "libopus", "-b:a", "48k"});
    pass.push_back("-passlogfile");
    const std::string line = ShellLine(pass) + " \"$d/pass\" -pass ";
    return MakeByShell("d=$(mktemp -d) && trap 'rm -rf \"$d\"' EXIT && " + line + "1 -f null /dev/null && " + line +
                           "2 -f webm \"$0\"",
                       path);
  }
  if (writer == "ffmpeg-vorbis")
    return stored({"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-g", "12", "-c:a", "libvorbis",
                   "-q:a", "2"});
  if (writer == "ffmpeg-av1")
    return stored(
        {"-c:v", "libsvtav1", "-preset", "12", "-g", "12", "-svtav1-params", "lp=2", "-c:a", "libopus", "-b:a", "48k"});
  if (writer == "ffmpeg-mpeg4")
    return stored({"-c:v", "mpeg4", "-bf", "2", "-flags", "+cgop+qpel", "-sc_threshold", "1000000000", "-g", "12",
                   "-q:v", "4", "-c:a", "libmp3lame", "-b:a", "64k"});
  // GStreamer's own muxer, its VP9 and Opus encoders (its default bit rate
  // and packets).
  return MakeByShell(
      "gst-launch-1.0 -q videotestsrc num-buffers=100 pattern=ball ! "
      "video/x-raw,width=320,height=240,framerate=25/1 ! vp9enc deadline=1 cpu-used=8 keyframe-max-dist=10 ! "
      "webmmux name=m ! filesink location=\"$0\" audiotestsrc num-buffers=200 samplesperbuffer=960 ! "
      "audio/x-raw,rate=48000,channels=1 ! opusenc ! m.",
      path);
}

class ContainerWebm : public ::testing::TestWithParam<Source> {
 protected:
  void SetUp() override {
    if (!HaveFfmpeg()) GTEST_SKIP();
    src_ = dir_ / GetParam().name;
    if (std::string(GetParam().writer) == "gstreamer-vp9" &&
        !HaveGstElements({"vp9enc", "opusenc", "webmmux", "videotestsrc", "audiotestsrc"}))
      GTEST_SKIP() << "GStreamer's vp9enc, opusenc or webmmux is missing";
    ASSERT_EQ(MakeSource(GetParam().writer, src_), "");
    ASSERT_EQ(FrameMd5s(src_).size(), size_t(kSeconds * kFps));
    shape_ = Shape(src_);
    if (std::string(GetParam().writer) == "ffmpeg-vp9") {
      EXPECT_GT(Superframes(src_), 0) << "the source holds hidden frames";
    }
    ASSERT_NE(shape_.find(GetParam().format), std::string::npos);
  }

  std::string Segment(int n) const { return SegmentPath(dir_, GetParam().name, n); }

  // One segment or clip of count frames: the source's streams and codecs,
  // decoded without a complaint, with as much sound as picture. Opus
  // sound starts with the first frame; a segment that begins inside the
  // stream has the sound of the source there (its pre-roll decoded away).
  void CheckPart(const std::string& part, size_t count, bool first, bool last) const {
    SCOPED_TRACE(part);
    EXPECT_EQ(Shape(part), shape_);
    const DecodeResult d = Decode(part);
    EXPECT_EQ(d.complaints, 0) << d.text;
    const double video = double(count) / kFps;
    const double audio = double(Sound(part).size()) / 48000;
    if (!first && !last) {
      EXPECT_NEAR(audio, video, GetParam().opus ? 0.002 : GetParam().audioFrameSeconds + 0.002);
      if (GetParam().opus) {
        EXPECT_NEAR(FirstTime(part, "a:0"), FirstTime(part, "v:0"), 0.001);
      }
    }
  }

  TempDir dir_;
  IsolatedHome home_;
  std::string src_;
  std::string shape_;  // the source's
};

TEST_P(ContainerWebm, SegmentsHoldEveryFrameAndStreamInTheSourcesContainer) {
  const std::string size = "--size=" + std::to_string(ReadFile(src_).size() / 1024 / 3 - 1);
  const CommandResult r = RunCommand({CliPath(), src_, "--mode=vid", size});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "") << "no library prints to the terminal";
  std::vector<std::string> parts;
  while (PathExists(Segment(int(parts.size())))) parts.push_back(Segment(int(parts.size())));
  ASSERT_GE(parts.size(), 3u);
  EXPECT_EQ(ListDir(dir_.path()).size(), parts.size() + 1) << "only the segments are written";
  for (const std::string& p : parts) CheckPart(p, FrameMd5s(p).size(), p == parts.front(), p == parts.back());

  std::vector<int16_t> joined;
  for (const std::string& p : parts) {
    const std::vector<int16_t> s = Sound(p);
    joined.insert(joined.end(), s.begin(), s.end());
  }
  const std::vector<int16_t> whole = Sound(src_);
  EXPECT_NEAR(double(joined.size()), double(whole.size()), 48) << "sound lost or doubled";
  // Copied Opus and Vorbis packets with their warm-up join without a gap or
  // a click.
  if (GetParam().seamless) {
    EXPECT_GE(WorstWindowDb(whole, joined), 25);
  }

  Comparison c;
  CompareFrames(src_, parts, 0, size_t(kSeconds * kFps), kWidth, kHeight, c);
  ReportShare(GetParam().name, parts.size(), c);
}

// A clip holds the frames that start in [start, stop), from inside a GOP.
TEST_P(ContainerWebm, ClipStartsInsideAGopAtItsFrame) {
  const struct {
    const char* option;
    size_t first;
  } rows[] = {{"--editframe=29,69", 29}, {"--edittime=1.3,2.9", 33}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.option);
    const CommandResult r = CutClip(src_, Segment(0), row.option);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    constexpr size_t kCount = 40;
    CheckPart(Segment(0), kCount, false, false);
    Comparison c;
    CompareFrames(src_, {Segment(0)}, row.first, kCount, kWidth, kHeight, c);
    EXPECT_GT(c.encoded, 0u) << "the clip starts between keyframes";
    ReportShare(std::string(GetParam().name) + " clip " + row.option, 1, c);
  }
}

INSTANTIATE_TEST_SUITE_P(, ContainerWebm,
                         ::testing::Values(Source{"vp9.webm", "ffmpeg-vp9", "matroska,webm", 0.02, true, true},
                                           Source{"gstreamer.webm", "gstreamer-vp9", "matroska,webm", 0.02, true, true},
                                           Source{"av1.webm", "ffmpeg-av1", "matroska,webm", 0.02, true, true},
                                           Source{"vorbis.webm", "ffmpeg-vorbis", "matroska,webm", 0.043, false, true},
                                           Source{"mpeg4.mkv", "ffmpeg-mpeg4", "matroska,webm", 0.024, false, false}),
                         [](const ::testing::TestParamInfo<Source>& i) {
                           std::string n = i.param.name;
                           for (char& ch : n)
                             if (ch == '.') ch = '_';
                           return n;
                         });

// A Matroska file named .webm that holds only what WebM carries gives WebM
// segments, as the name says.
TEST(ContainerWebmName, MatroskaNamedWebmGivesWebmSegments) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  TempDir dir;
  IsolatedHome home;
  const std::string src = dir / "named.webm";
  std::vector<std::string> args = Ffmpeg({"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-g", "12",
                                          "-c:a", "libopus", "-f", "matroska"});
  ASSERT_TRUE(RunFfmpegStored(args, src));
  const std::vector<uint8_t> source = ReadFile(src);
  ASSERT_EQ(SniffContainer(source.data(), source.size()), ContainerKind::kMatroska);
  const CommandResult r =
      RunCommand({CliPath(), src, "--mode=vid", "--size=" + std::to_string(source.size() / 1024 / 2)});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  size_t frames = 0;
  int n = 0;
  for (; PathExists(SegmentPath(dir, "named.webm", n)); ++n) {
    const std::vector<uint8_t> bytes = ReadFile(SegmentPath(dir, "named.webm", n));
    EXPECT_EQ(SniffContainer(bytes.data(), bytes.size()), ContainerKind::kWebm) << n;
    frames += FrameMd5s(SegmentPath(dir, "named.webm", n)).size();
  }
  EXPECT_GE(n, 2);
  EXPECT_EQ(frames, size_t(kSeconds * kFps));
}

// A VP9 frame header: frame_marker, profile 0, show_existing_frame 0,
// frame_type (0 key), show_frame; the rest zero.
std::vector<uint8_t> Vp9Frame(bool key, bool shown, size_t size = 8) {
  std::vector<uint8_t> f(size, 0);
  f[0] = uint8_t(0x80 | (key ? 0 : 0x04) | (shown ? 0x02 : 0));
  return f;
}

// Frames joined into a superframe with a 1-byte size index.
std::vector<uint8_t> Superframe(const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<uint8_t> out;
  for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  const uint8_t marker = uint8_t(0xC0 | (frames.size() - 1));
  out.push_back(marker);
  for (const auto& f : frames) out.push_back(uint8_t(f.size()));
  out.push_back(marker);
  return out;
}

// An AV1 OBU with its size field.
std::vector<uint8_t> Obu(int type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out = {uint8_t(type << 3 | 0x02), uint8_t(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ContainerFrameHeaders, ResetsAndShownPicturesOfEachCodec) {
  const std::vector<uint8_t> sequence = Obu(1, {0x00, 0x00, 0x00});
  const std::vector<uint8_t> keyShown = Obu(6, {0x10, 0, 0}), interShown = Obu(6, {0x30, 0, 0});
  const std::vector<uint8_t> hidden = Obu(6, {0x20, 0, 0}), existing = Obu(3, {0x80});
  const struct {
    const char* what;
    AVCodecID codec;
    std::vector<uint8_t> bytes;
    bool reset, shown, headers;
  } rows[] = {
      {"vp9 key frame", AV_CODEC_ID_VP9, Vp9Frame(true, true), true, true, true},
      {"vp9 inter frame", AV_CODEC_ID_VP9, Vp9Frame(false, true), false, true, false},
      {"vp9 hidden alt-ref and a shown frame", AV_CODEC_ID_VP9,
       Superframe({Vp9Frame(false, false), Vp9Frame(false, true)}), false, true, false},
      {"vp9 hidden frame alone", AV_CODEC_ID_VP9, Vp9Frame(false, false), false, false, false},
      {"vp9 show existing frame", AV_CODEC_ID_VP9, {0x88}, false, true, false},
      {"vp9 superframe index past its bytes", AV_CODEC_ID_VP9, {0x00, 0xC1, 0x40, 0x40, 0xC1}, false, false, false},
      {"av1 key frame with its sequence header", AV_CODEC_ID_AV1, Join({Obu(2, {}), sequence, keyShown}), true, true,
       true},
      {"av1 hidden frame and shown inter frame", AV_CODEC_ID_AV1, Join({hidden, interShown}), false, true, false},
      {"av1 shown existing frame", AV_CODEC_ID_AV1, existing, false, true, false},
      {"av1 OBU size past the end", AV_CODEC_ID_AV1, {0x32, 0x40, 0x10}, false, false, false},
      {"mpeg4 I-VOP after its VOL",
       AV_CODEC_ID_MPEG4,
       {0, 0, 1, 0x20, 0x08, 0, 0, 0, 0, 0, 1, 0xB6, 0x10, 0, 0, 0},
       true,
       true,
       true},
      {"mpeg4 P-VOP", AV_CODEC_ID_MPEG4, {0, 0, 1, 0xB6, 0x50, 0, 0, 0}, false, true, false},
      {"empty", AV_CODEC_ID_VP9, {}, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const FramePacketInfo info = ReadFramePacket(row.codec, row.bytes.data(), row.bytes.size());
    EXPECT_EQ(info.reset, row.reset);
    EXPECT_EQ(info.shown, row.shown);
    EXPECT_EQ(info.headers, row.headers);
    // Every shorter piece reads without a read past its end.
    for (size_t n = 0; n < row.bytes.size(); ++n) ReadFramePacket(row.codec, row.bytes.data(), n);
  }
}

// Opus reaches back twice its seek pre-roll, Vorbis one packet; other
// codecs are not taken.
// After a re-encoded run, the first copied packet gets the source's headers
// in front unless it holds its own: an AV1 sequence header after the
// temporal delimiter, an MPEG-4 VOL.
TEST(ContainerFrameHeaders, ResumedPacketsCarryTheSourcesHeaders) {
  const std::vector<uint8_t> sequence = Obu(1, {0x00, 0x00, 0x00}), frame = Obu(6, {0x10, 0, 0});
  const std::vector<uint8_t> vol = {0, 0, 1, 0x20, 0x08, 0x01}, vop = {0, 0, 1, 0xB6, 0x10, 0, 0, 0};
  const struct {
    const char* what;
    AVCodecID codec;
    std::vector<uint8_t> headers, packet, resumed;
  } rows[] = {
      {"av1 without a sequence header", AV_CODEC_ID_AV1, sequence, Join({Obu(2, {}), frame}),
       Join({Obu(2, {}), sequence, frame})},
      {"av1 with its own", AV_CODEC_ID_AV1, sequence, Join({sequence, frame}), {}},
      {"mpeg4 without a VOL", AV_CODEC_ID_MPEG4, vol, vop, Join({vol, vop})},
      {"mpeg4 with its own", AV_CODEC_ID_MPEG4, vol, Join({vol, vop}), {}},
      {"vp9 needs none", AV_CODEC_ID_VP9, {}, Vp9Frame(true, true), {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ContainerSource s;
    s.codec = row.codec;
    s.resumeHeaders = row.headers;
    PacketPtr pkt = NewPacket();
    ASSERT_GE(av_new_packet(pkt.get(), int(row.packet.size())), 0);
    std::copy(row.packet.begin(), row.packet.end(), pkt->data);
    EXPECT_EQ(ResumedFramePacket(s, pkt.get()), row.resumed);
  }
}

TEST(ContainerAudio, PrerollOfEachCodecAndThePreskipThatDropsIt) {
  AVFormatContext* ctx = avformat_alloc_context();
  ASSERT_NE(ctx, nullptr);
  for (AVCodecID codec : {AV_CODEC_ID_OPUS, AV_CODEC_ID_VORBIS, AV_CODEC_ID_AAC}) {
    AVStream* s = avformat_new_stream(ctx, nullptr);
    ASSERT_NE(s, nullptr);
    s->time_base = {1, 1000};
    s->codecpar->codec_id = codec;
    s->codecpar->seek_preroll = 3840;
  }
  AVStream* st = ctx->streams[0];
  AudioPreroll p;
  p.Choose(ctx);
  EXPECT_TRUE(p.IsOpus(0));
  EXPECT_TRUE(p.Wants(1));
  EXPECT_FALSE(p.IsOpus(1));
  EXPECT_FALSE(p.Wants(2));
  PacketPtr pkt = NewPacket();
  for (int stream : {0, 1, 2}) {
    pkt->stream_index = stream;
    for (int64_t t = -7; t < 1000; t += 20) {
      pkt->pts = t;
      p.Note(pkt.get());
    }
  }
  p.Done();
  EXPECT_EQ(p.FirstStart(0, 600), 433);  // the last start at or before 600 - 160 ms
  EXPECT_EQ(p.FirstStart(0, 100), -7);   // the stream does not reach so far back
  EXPECT_EQ(p.FirstStart(1, 600), 593);
  EXPECT_EQ(p.FirstStart(1, 593), 573);
  EXPECT_EQ(p.FirstStart(1, -7), -7);
  EXPECT_EQ(p.FirstStart(2, 600), 600);

  static const uint8_t head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1, 0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, 0};
  st->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(sizeof head + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(st->codecpar->extradata, head, sizeof head);
  st->codecpar->extradata_size = sizeof head;
  EXPECT_TRUE(SetOpusPreskip(st->codecpar, 8160));
  EXPECT_EQ(st->codecpar->extradata[10] | st->codecpar->extradata[11] << 8, 8160);
  EXPECT_EQ(st->codecpar->initial_padding, 8160);
  EXPECT_FALSE(SetOpusPreskip(st->codecpar, 70000));
  st->codecpar->extradata_size = 18;
  EXPECT_FALSE(SetOpusPreskip(st->codecpar, 100));

  pkt->pts = 980;
  pkt->duration = 20;
  EXPECT_EQ(SamplesPast(pkt.get(), 990, st->time_base, 48000), 480);
  EXPECT_EQ(SamplesPast(pkt.get(), 1000, st->time_base, 48000), 0);
  avformat_free_context(ctx);
}

}  // namespace
}  // namespace tess::testing
