#pragma once
// DV-AVI facts read from the file's own bytes: the AVI stream headers (a
// bounds-checked RIFF walk), the type of DV-AVI, and the AAUX/VAUX packs of
// a DV frame. No media library is needed here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/media_types.h"

namespace tess {

class FrontEnd;

// The format block of a Type-1 'iavs' stream: the AAUX source and control
// packs of both audio blocks and the VAUX source and control packs, each
// the four bytes after the pack id, little-endian.
struct DVINFO {
  uint32_t dwDVAAuxSrc = 0xFFFFFFFF;
  uint32_t dwDVAAuxCtl = 0xFFFFFFFF;
  uint32_t dwDVAAuxSrc1 = 0xFFFFFFFF;
  uint32_t dwDVAAuxCtl1 = 0xFFFFFFFF;
  uint32_t dwDVVAuxSrc = 0xFFFFFFFF;
  uint32_t dwDVVAuxCtl = 0xFFFFFFFF;
  uint32_t dwDVReserved[2] = {0, 0};
};
inline constexpr size_t kDvInfoSize = 32;
void StoreDvInfo(const DVINFO& info, uint8_t out[kDvInfoSize]);
DVINFO LoadDvInfo(const uint8_t* data, size_t size);

// What one DV frame says about itself.
struct DvFrameFacts {
  bool pal = false;         // 625/50 system; else 525/60
  int difSequences = 0;     // per channel: 12 (625) or 10 (525)
  int difChannels = 0;      // 1 for 25 Mbit/s, 2 for 50, 4 for 100
  size_t frameSize = 0;     // bytes
  DVINFO info;              // packs found, 0xFFFFFFFF where none
  uint32_t sampleRate = 0;  // from the first AAUX source pack; 0 none
};

// Sample rate coded in an AAUX source pack's four bytes (0: not a known rate).
uint32_t DvPackSampleRate(uint32_t aauxSource);

// Nothing when the bytes are not a whole DV frame.
std::optional<DvFrameFacts> ParseDvFrame(const uint8_t* data, size_t size);

// Bytes of one DIF sequence: 150 blocks of 80.
inline constexpr size_t kDvSequenceBytes = 12000;

// How many DIF sequences of the bytes open with their header block, as
// each of a DV frame's does (0 when the bytes are no whole number of
// sequences). A chunk read from an offset the file no longer has (bytes
// deleted or inserted before it, an index gone stale) has none in place,
// or only those after the damage; damage inside a frame leaves the rest.
size_t DvSequencesInPlace(const uint8_t* data, size_t size);

// Where the data of the video chunk of one DV frame of frameSize bytes
// begins, of the chunks found in the bytes the one nearest to dataAt (where
// a stale index puts it) with more than moreThan sequences in place.
// Nothing when the bytes hold none.
std::optional<size_t> NearestDvFrameChunk(const uint8_t* data, size_t size, size_t dataAt, size_t frameSize,
                                          size_t moreThan);

// One AVI stream header with its format block.
struct AviStreamInfo {
  uint32_t fccType = 0;
  uint32_t fccHandler = 0;
  uint32_t scale = 0;
  uint32_t rate = 0;
  uint32_t length = 0;
  size_t headerAt = 0;          // where the 'strh' data begins
  std::vector<uint8_t> format;  // the 'strf' bytes
};

// The header list of an AVI file, as far as the given bytes hold it.
struct AviHeaderInfo {
  uint32_t totalFrames = 0;  // 'avih'
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<AviStreamInfo> streams;
};

inline constexpr uint32_t FourCC(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// Walks RIFF 'AVI ' / LIST 'hdrl'; nothing when the bytes are not an AVI
// header. Streams whose headers are cut off by the end of the bytes are
// left out.
std::optional<AviHeaderInfo> ParseAviHeaders(const uint8_t* data, size_t size);

// 1 when the first stream header's type is 'iavs', 2 for 'vids', else -1.
int DvAviTypeOf(const uint8_t* data, size_t size);

// True when the bytes open as a RIFF file, or name the AVI form where a
// RIFF header has it: an AVI whatever else of its header is damaged.
bool OpensAsAvi(const uint8_t* data, size_t size);
// The same of the first bytes of the file at path (false when unreadable).
bool FileOpensAsAvi(const std::string& path);

// False when the first RIFF of the AVI at path has an idx1 index with an
// entry that names no stream's chunk: the demuxer leaves such an entry
// out, and the frames after it then come out of a seek one number early.
// True when the file has no such index, or cannot be read.
bool AviIndexEntriesSound(const std::string& path);
// The same over an idx1 chunk's data.
bool AviIndexEntriesSound(const uint8_t* entries, size_t size);

// The same over the first 2 MiB of the file. A file that cannot be opened
// or read gets its message through ui (stop icon) and -1. When the buffer
// cannot be had, the message says the application ends and the result is
// kDvAviTypeFatal: the caller returns a fatal outcome, the worker ends it.
inline constexpr int kDvAviTypeFatal = -2;
int ReadDvAviType(FrontEnd& ui, const std::string& path);
inline constexpr size_t kDvTypeProbeBytes = 2097152;

// The audio format the file's headers declare: Type-1, from the AAUX source
// pack stored in DVINFO; Type-2, the first 'auds' stream's WAVEFORMATEX.
// This is what a reader of the headers alone reports; the DV frames may
// disagree (the audio check finds that out).
std::optional<MediaType> DvAviDeclaredAudioType(const std::string& path);

}  // namespace tess
