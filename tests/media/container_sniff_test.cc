// Today's containers told apart from AVI, ASF and MPEG program streams by
// their first bytes, and damaged headers read without a read past them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_core/container_sniff.h"

namespace tess::testing {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An EBML header holding one DocType element.
Bytes Ebml(const std::string& docType) {
  Bytes type = Cat({0x42, 0x82, uint8_t(0x80 | docType.size())}, Str(docType));
  Bytes head = Cat({0x42, 0x86, 0x81, 0x01}, type);
  return Cat(Cat({0x1A, 0x45, 0xDF, 0xA3, uint8_t(0x80 | head.size())}, head), Bytes(32, 0));
}

// packets transport packets of stride bytes, the sync byte at offset sync.
Bytes Transport(size_t packets, size_t stride, size_t sync) {
  Bytes b(packets * stride, 0xFF);
  for (size_t k = 0; k < packets; ++k) b[k * stride + sync] = 0x47;
  return b;
}

TEST(ContainerSniff, TellsTheContainersApart) {
  Bytes brokenTs = Transport(10, 188, 0);
  brokenTs[size_t(5) * 188] = 0;
  Bytes lyingEbml = Ebml("webm");
  lyingEbml[4] = 0x80 | 0x7F;  // a header longer than the bytes read
  const struct {
    const char* name;
    Bytes bytes;
    ContainerKind kind;
  } rows[] = {
      {"mp4", Cat({0, 0, 0, 0x20}, Str("ftypisom")), ContainerKind::kIsoMedia},
      {"old mov", Cat({0, 0, 0, 0x08}, Str("wide")), ContainerKind::kIsoMedia},
      {"box too small", Cat({0, 0, 0, 0x04}, Str("ftypisom")), ContainerKind::kNone},
      {"64-bit box", Cat({0, 0, 0, 0x01}, Str("mdat")), ContainerKind::kIsoMedia},
      {"mkv", Ebml("matroska"), ContainerKind::kMatroska},
      {"webm", Ebml("webm"), ContainerKind::kWebm},
      {"webm, padded DocType", Cat(Ebml(std::string("webm\0", 5)), {}), ContainerKind::kWebm},
      {"EBML without DocType", Bytes{0x1A, 0x45, 0xDF, 0xA3, 0x80}, ContainerKind::kMatroska},
      {"EBML header past the end", lyingEbml, ContainerKind::kWebm},
      {"EBML cut in its size", Bytes{0x1A, 0x45, 0xDF, 0xA3}, ContainerKind::kMatroska},
      {"ts", Transport(10, 188, 0), ContainerKind::kMpegTs},
      {"ts, two packets", Transport(2, 188, 0), ContainerKind::kMpegTs},
      {"ts, one packet", Transport(1, 188, 0), ContainerKind::kNone},
      {"ts, lost sync", brokenTs, ContainerKind::kNone},
      {"m2ts", Transport(10, 192, 4), ContainerKind::kM2ts},
      {"avi", Cat(Str("RIFF"), Cat({0x10, 0, 0, 0}, Str("AVI LIST"))), ContainerKind::kNone},
      {"mpeg program stream", Cat({0, 0, 1, 0xBA, 0x44}, Bytes(400, 0)), ContainerKind::kNone},
      {"empty", Bytes{}, ContainerKind::kNone},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Exactly the bytes, on the heap, so that a read past them is caught.
    const Bytes copy = r.bytes;
    EXPECT_EQ(SniffContainer(copy.empty() ? nullptr : copy.data(), copy.size()), r.kind);
  }
  EXPECT_STREQ(ContainerName(ContainerKind::kWebm), "WebM");
  EXPECT_STREQ(ContainerName(ContainerKind::kNone), "");
}

// Every prefix of a header is read without going past it.
TEST(ContainerSniff, EveryPrefixStaysInsideItsBytes) {
  for (const Bytes& whole : {Ebml("matroska"), Cat({0, 0, 0, 0x20}, Str("ftypisom")), Transport(3, 192, 4)})
    for (size_t n = 0; n <= whole.size(); ++n) {
      const Bytes prefix(whole.begin(), whole.begin() + long(n));
      (void)SniffContainer(prefix.data(), prefix.size());
    }
}

}  // namespace
}  // namespace tess::testing
