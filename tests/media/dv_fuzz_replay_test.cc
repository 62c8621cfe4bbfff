// Replays a generated mutation corpus through the DV-AVI fuzz entry point,
// so the normal and sanitizer builds check it on every run. Save the cases
// as a seed corpus with TESS_WRITE_FUZZ_CORPUS=DIR.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "tests/fuzz/dv_riff_entry.h"
#include "tests/media/dv_fixture.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Damage typical of broken AVI files, mostly in the headers: flipped bits,
// chunk codes in odd places, sizes of 0 or all ones, truncation.
Bytes Mutate(Bytes d, Rng& r) {
  const int edits = 1 + int(r.Below(6));
  for (int e = 0; e < edits && !d.empty(); ++e) {
    const size_t span = r.Below(4) ? std::min<size_t>(d.size(), 4800) : d.size();
    const size_t at = r.Below(span);
    switch (r.Below(6)) {
      case 0: d[at] ^= uint8_t(1u << r.Below(8)); break;
      case 1: {
        static const char* codes[] = {"RIFF", "LIST", "hdrl", "strl", "strh", "strf", "iavs", "vids", "indx", "00__"};
        const char* c = codes[r.Below(10)];
        d.insert(d.begin() + long(at), c, c + 4);
        break;
      }
      case 2:
        for (size_t k = at; k < d.size() && k < at + 4; ++k) d[k] = r.Below(2) ? 0xFF : 0x00;
        break;
      case 3: d.resize(at); break;
      case 4: d.erase(d.begin() + long(at), d.begin() + long(std::min(d.size(), at + r.Below(64)))); break;
      default: d[at] = uint8_t(r.Next()); break;
    }
  }
  return d;
}

Bytes HeaderSeed() {
  // A header list with an 'iavs' stream (DVINFO) and a 'vids'+'auds' pair.
  auto u32 = [](Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  };
  auto chunk = [&](const char* id, const Bytes& data) {
    Bytes b(id, id + 4);
    u32(b, uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
  };
  auto list = [&](const char* type, const Bytes& data) {
    Bytes d(type, type + 4);
    d.insert(d.end(), data.begin(), data.end());
    return chunk("LIST", d);
  };
  auto strh = [&](const char* type) {
    Bytes h(type, type + 4);
    h.insert(h.end(), {'d', 'v', 's', 'd'});
    h.resize(56, 0);
    return chunk("strh", h);
  };
  Bytes wave = {1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0, 0xEE, 2, 0, 4, 0, 16, 0, 0, 0};
  Bytes dvinfo(32, 0xFF);
  Bytes strl1 = strh("iavs"), s1f = chunk("strf", dvinfo);
  strl1.insert(strl1.end(), s1f.begin(), s1f.end());
  Bytes strl3 = strh("auds"), s3f = chunk("strf", wave);
  strl3.insert(strl3.end(), s3f.begin(), s3f.end());
  Bytes hdrl = chunk("avih", Bytes(56, 0));
  for (const Bytes& l : {list("strl", strl1), list("strl", strh("vids")), list("strl", strl3)})
    hdrl.insert(hdrl.end(), l.begin(), l.end());
  Bytes body = {'A', 'V', 'I', ' '};
  Bytes h = list("hdrl", hdrl);
  body.insert(body.end(), h.begin(), h.end());
  return chunk("RIFF", body);
}

// What the readers report of input (also at path as a file): stream format
// blocks that lie in the bytes, a type that agrees with the first stream
// and with the file reader, DV frames no longer than the bytes after them,
// and the same answers twice. Empty when so, else what is wrong.
std::string ReadFault(const Bytes& input, const std::string& path) {
  auto facts = [](const std::optional<AviHeaderInfo>& h) {
    const AviHeaderInfo i = h.value_or(AviHeaderInfo{});
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, Bytes>> v;
    for (const AviStreamInfo& s : i.streams)
      v.emplace_back(s.fccType, s.fccHandler, s.scale, s.rate, s.length, s.format);
    return std::make_tuple(h.has_value(), i.totalFrames, i.width, i.height, v);
  };
  const auto h = ParseAviHeaders(input.data(), input.size());
  if (facts(h) != facts(ParseAviHeaders(input.data(), input.size()))) return "a second walk finds otherwise";
  const int type = DvAviTypeOf(input.data(), input.size());
  fuzzing::MpegFuzzFrontEnd ui;
  if (ReadDvAviType(ui, path) != DvAviTypeOf(input.data(), std::min(input.size(), kDvTypeProbeBytes)))
    return "the file reader finds another type";
  const AviHeaderInfo walked = h.value_or(AviHeaderInfo{});
  const uint32_t first = walked.streams.empty() ? 0 : walked.streams[0].fccType;
  if (type != (first == FourCC("iavs") ? 1 : first == FourCC("vids") ? 2 : -1)) return "type " + std::to_string(type);
  for (const AviStreamInfo& s : walked.streams) {
    if (std::search(input.begin(), input.end(), s.format.begin(), s.format.end()) == input.end())
      return "a format block not in the bytes";
  }
  for (size_t at : {size_t(0), size_t(8), size_t(80), size_t(12000)}) {
    if (at >= input.size()) break;
    const auto f = ParseDvFrame(input.data() + at, input.size() - at);
    if (f && (f->frameSize == 0 || f->frameSize > input.size() - at))
      return "a frame of " + std::to_string(f->frameSize);
  }
  return "";
}

void Replay(const std::vector<Bytes>& seeds, int perSeed, bool withMedia, uint32_t seed, const std::string& tag) {
  IsolatedHome home;
  const char* save = std::getenv("TESS_WRITE_FUZZ_CORPUS");
  Rng r{seed};
  int n = 0;
  for (const Bytes& s : seeds) {
    for (int k = 0; k < perSeed; ++k) {
      Bytes input = k == 0 ? s : Mutate(s, r);
      if (save) WriteFile(std::string(save) + "/dv_" + tag + std::to_string(n++), input);
      TempDir dir;
      fuzzing::RunDvFileCase(input.data(), input.size(), dir.path(), withMedia);
      WriteFile(dir / "h.avi", input);
      EXPECT_EQ(ReadFault(input, dir / "h.avi"), "") << tag << " case " << k;
    }
  }
}

TEST(FuzzReplay, DvAviReadersSurviveDamagedHeaders) {
  Replay({HeaderSeed()}, 300, false, 4242, "hdr");
  TempDir dir;
  fuzzing::RunDvFileCase(nullptr, 0, dir.path(), true);
}

// Short real files of both types through the render and the audio check.
TEST(FuzzReplay, DvRenderSurvivesDamagedFiles) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg command is not installed";
  TempDir dir;
  ASSERT_TRUE(MakeDvFixture({"t1", true, 48000, 1, true, 0.12}, dir / "t1.avi"));
  ASSERT_TRUE(MakeDvFixture({"t2", true, 32000, 1, false, 0.12}, dir / "t2.avi"));
  Replay({ReadFile(dir / "t1.avi"), ReadFile(dir / "t2.avi")}, 60, true, 99, "media");
}

}  // namespace
}  // namespace tess::testing
