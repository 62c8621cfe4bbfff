// The MPEG-2 video headers the container route reads and edits, on bytes
// made by hand: what a copy that opens at an I-picture needs, and no read
// or write past the bytes given.

#include <gtest/gtest.h>

#include <vector>

#include "media_core/mpeg2_video.h"

namespace tess {
namespace {

using Bytes = std::vector<uint8_t>;

// Sequence header with an extension, an open group, an I-picture with
// temporal reference 2, and a slice.
Bytes OpenGroupIPicture() {
  return {0, 0, 1, 0xB3, 0x14, 0x00, 0xF0, 0x13, 0xFF, 0xFF, 0xE0, 0x18,  // sequence header
          0, 0, 1, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00,              // sequence extension
          0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x00,                          // group: open, no broken link
          0, 0, 1, 0x00, 0x00, 0x8F, 0xFF, 0xF8,                          // picture: tr 2, I
          0, 0, 1, 0x01, 0x12, 0x34};                                     // slice
}

TEST(Mpeg2Video, ReadsTheHeadersOfAPicture) {
  const Bytes i = OpenGroupIPicture();
  Mpeg2Picture p;
  ASSERT_TRUE(ReadMpeg2Picture(i.data(), i.size(), &p));
  EXPECT_TRUE(p.sequenceHeader);
  EXPECT_TRUE(p.gopHeader);
  EXPECT_FALSE(p.closedGop);
  EXPECT_EQ(p.codingType, 1);
  EXPECT_EQ(p.temporalReference, 2);
  const ByteRange seq = SequenceHeaderBytes(i.data(), i.size());
  EXPECT_EQ(seq.offset, 0u);
  EXPECT_EQ(seq.size, 22u) << "the header and its extension, up to the group";

  const Bytes b = {0, 0, 1, 0x00, 0x00, 0x5F, 0xFF, 0xF8, 0, 0, 1, 0x01};  // tr 1, B
  ASSERT_TRUE(ReadMpeg2Picture(b.data(), b.size(), &p));
  EXPECT_EQ(p.codingType, 3);
  EXPECT_EQ(p.temporalReference, 1);
  EXPECT_FALSE(p.sequenceHeader);
  EXPECT_EQ(SequenceHeaderBytes(b.data(), b.size()).size, 0u);
}

TEST(Mpeg2Video, ClosesTheGroupAndCountsFromTheReset) {
  Bytes i = OpenGroupIPicture();
  ASSERT_TRUE(CloseGroupOfPictures(i.data(), i.size()));
  ASSERT_TRUE(LowerTemporalReference(i.data(), i.size(), 2));
  Mpeg2Picture p;
  ASSERT_TRUE(ReadMpeg2Picture(i.data(), i.size(), &p));
  EXPECT_TRUE(p.closedGop);
  EXPECT_EQ(p.temporalReference, 0);
  EXPECT_EQ(p.codingType, 1) << "the bits after the reference stay";
  EXPECT_FALSE(LowerTemporalReference(i.data(), i.size(), 1)) << "no reference below 0";
  Bytes noGroup(i.begin() + 30, i.end());
  EXPECT_FALSE(CloseGroupOfPictures(noGroup.data(), noGroup.size()));

  // Two fields: both references move.
  Bytes fields = {0, 0, 1, 0x00, 0x00, 0xCF, 0xFF, 0xF8, 0, 0, 1, 0x01, 0x55,   // tr 3, I (top field)
                  0, 0, 1, 0x00, 0x00, 0xD7, 0xFF, 0xF8, 0, 0, 1, 0x01, 0x66};  // tr 3, P (bottom field)
  ASSERT_TRUE(LowerTemporalReference(fields.data(), fields.size(), 2));
  ASSERT_TRUE(ReadMpeg2Picture(fields.data(), fields.size(), &p));
  EXPECT_EQ(p.temporalReference, 1);
  ASSERT_TRUE(ReadMpeg2Picture(fields.data() + 13, fields.size() - 13, &p));
  EXPECT_EQ(p.temporalReference, 1);
  EXPECT_EQ(p.codingType, 2);
}

TEST(Mpeg2Video, TruncatedBytesAreNeverReadPast) {
  const Bytes whole = OpenGroupIPicture();
  for (size_t n = 0; n < whole.size(); ++n) {
    Bytes part(whole.begin(), whole.begin() + long(n));
    Mpeg2Picture p;
    const bool read = ReadMpeg2Picture(part.data(), part.size(), &p);
    EXPECT_EQ(read, n >= 36) << n;
    const ByteRange seq = SequenceHeaderBytes(part.data(), part.size());
    EXPECT_LE(seq.offset + seq.size, n);
    CloseGroupOfPictures(part.data(), part.size());
    LowerTemporalReference(part.data(), part.size(), 1);
  }
  EXPECT_FALSE(ReadMpeg2Picture(nullptr, 0, nullptr));
}

TEST(Mpeg2Video, ProgramStreamsToldByTheirPackHeaders) {
  const Bytes mpeg2Pack = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8};
  const Bytes mpeg1Pack = {0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0x1B, 0x91};
  const Bytes nav = {0, 0, 1, 0xBF, 0x03, 0xD4};
  Bytes dvd = mpeg2Pack;
  dvd.insert(dvd.end(), nav.begin(), nav.end());
  const struct {
    const char* name;
    Bytes bytes;
    bool mpeg2, navigation;
  } rows[] = {{"MPEG-2 packs", mpeg2Pack, true, false},
              {"a DVD title's, with navigation", dvd, true, true},
              {"MPEG-1 packs", mpeg1Pack, false, false},
              {"no pack", nav, false, false},
              {"a pack start code cut short", {0, 0, 1, 0xBA}, false, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const ProgramStreamSniff s = SniffProgramStream(r.bytes.data(), r.bytes.size());
    EXPECT_EQ(s.mpeg2, r.mpeg2);
    EXPECT_EQ(s.navigationPacks, r.navigation);
  }
}

}  // namespace
}  // namespace tess
