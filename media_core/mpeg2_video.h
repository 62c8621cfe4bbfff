#pragma once
// MPEG-2 video as transport and program streams carry it: the headers of
// one picture's bytes (sequence, group of pictures, picture), the two
// edits a copy that opens at an I-picture needs once the B-pictures
// leading it are left out, and an MPEG-2 program stream told by its pack
// headers. Every read and write stays inside the bytes given.

#include <cstddef>
#include <cstdint>

namespace tess {

struct Mpeg2Picture {
  bool sequenceHeader = false;
  bool gopHeader = false;
  bool closedGop = false;
  int codingType = 0;  // 1 I, 2 P, 3 B; 0 when there is no picture header
  int temporalReference = -1;
};

// The headers found in data (one access unit); false when no picture
// header is complete inside it.
bool ReadMpeg2Picture(const uint8_t* data, size_t size, Mpeg2Picture* out);

// The sequence header of data with its extensions, from its start code to
// the next start code of anything else; size 0 when there is none.
struct ByteRange {
  size_t offset = 0, size = 0;
};
ByteRange SequenceHeaderBytes(const uint8_t* data, size_t size);

// Sets closed_gop in the group of pictures header of data; false when
// there is none.
bool CloseGroupOfPictures(uint8_t* data, size_t size);

// Takes `by` from the temporal_reference of each picture header (a frame
// coded as two fields has two; the leading pictures left out showed
// before them); false when there is none or a reference would fall below
// 0.
bool LowerTemporalReference(uint8_t* data, size_t size, int by);

// Whether data opens with MPEG-2 pack headers (the first two agree), and
// whether DVD navigation packs (private stream 2) are among its bytes.
struct ProgramStreamSniff {
  bool mpeg2 = false;
  bool navigationPacks = false;
};
ProgramStreamSniff SniffProgramStream(const uint8_t* data, size_t size);

}  // namespace tess
