/*
 * Answers questions about DV-AVI files by decoding bytes directly: which type a file is, what its
 * headers declare, what a DV frame carries, and whether frames and index entries are where they
 * belong. The buffer functions take a pointer and a size, check the size before reading and keep
 * no state between calls. ParseAviHeaders finds the header list and passes each stream list to
 * ParseStreamList; the type and declared-audio queries rest on its result. The functions that take
 * a path load some bytes first and then hand them to the buffer functions.
 */
#include "media/dv_avi.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>

#include "job/frontend.h"
#include "platform/file.h"
#include "platform/file_util.h"

namespace tess {
namespace {

// Built from single bytes, so p needs no alignment and the host's byte order does not matter: 01
// 02 00 00 gives 0x201. The caller must have checked that four bytes are there.
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

constexpr size_t kDifBlock = 80;
constexpr size_t kDifSequence = kDvSequenceBytes;
static_assert(kDifSequence == 150 * kDifBlock);

// One RIFF chunk inside [begin, end) of the buffer: its id, where its data
// lies and where the next chunk starts. The data end is clamped to end, so
// a chunk cut off by the end of the bytes is still seen as far as it goes.
struct Chunk {
  uint32_t id = 0;
  size_t data = 0;
  size_t dataEnd = 0;
  size_t next = 0;
  bool complete = false;
};

// false when fewer than 8 bytes are left at at.
bool ChunkAt(const uint8_t* d, size_t at, size_t end, Chunk& c) {
  // at > end is tested first because end - at is unsigned and would wrap to a huge count.
  if (at > end || end - at < 8) return false;
  c.id = Le32(d + at);
  const uint64_t size = Le32(d + at + 4);
  c.data = at + 8;
  // Summed in 64 bits, so a size field near 4 GiB cannot wrap where size_t has 32 bits.
  const uint64_t want = uint64_t(c.data) + size;
  c.complete = want <= end;
  c.dataEnd = c.complete ? size_t(want) : end;
  // An odd-sized chunk is followed by a pad byte its size does not count: with at = 100 and size 5
  // the data is [108, 113) and the next chunk starts at 114.
  const uint64_t next = want + (size & 1);
  c.next = next < end ? size_t(next) : end;
  return true;
}

void ParseStreamList(const uint8_t* d, size_t begin, size_t end, AviHeaderInfo& out) {
  AviStreamInfo s;
  bool haveHeader = false;
  Chunk c;
  // After a successful ChunkAt, next is at least 8 past at, so the walk always advances; once next
  // is clamped to end, the following call fails and ends it.
  for (size_t at = begin; ChunkAt(d, at, end, c) && c.next > at; at = c.next) {
    if (c.id == FourCC("strh")) {
      // 36 bytes reach to the end of the length field, the last one read below. Returning here
      // skips the push_back, so the stream is dropped.
      if (!c.complete || c.dataEnd - c.data < 36) return;  // cut off
      const uint8_t* h = d + c.data;
      s.fccType = Le32(h);
      s.fccHandler = Le32(h + 4);
      s.scale = Le32(h + 20);
      s.rate = Le32(h + 24);
      s.length = Le32(h + 32);
      s.headerAt = c.data;
      haveHeader = true;
    } else if (c.id == FourCC("strf") && haveHeader) {
      // A cut-off format drops the whole stream, even though its header was read.
      if (!c.complete) return;
      s.format.assign(d + c.data, d + c.dataEnd);
    }
  }
  // A list with a header but no format block still counts as a stream. Its format is then empty,
  // so users must check format.size() before reading it.
  if (haveHeader) out.streams.push_back(std::move(s));
}

}  // namespace

void StoreDvInfo(const DVINFO& info, uint8_t out[kDvInfoSize]) {
  // The order here is the stored layout and must stay the same as the offsets in LoadDvInfo.
  const uint32_t v[8] = {info.dwDVAAuxSrc, info.dwDVAAuxCtl, info.dwDVAAuxSrc1,    info.dwDVAAuxCtl1,
                         info.dwDVVAuxSrc, info.dwDVVAuxCtl, info.dwDVReserved[0], info.dwDVReserved[1]};
  for (size_t i = 0; i < 8; ++i) Put32(out + 4 * i, v[i]);
}

DVINFO LoadDvInfo(const uint8_t* data, size_t size) {
  DVINFO info;
  // Too few bytes give the all-ones defaults, which DvPackSampleRate turns into 0, no known rate.
  if (size < kDvInfoSize) return info;
  info.dwDVAAuxSrc = Le32(data);
  info.dwDVAAuxCtl = Le32(data + 4);
  info.dwDVAAuxSrc1 = Le32(data + 8);
  info.dwDVAAuxCtl1 = Le32(data + 12);
  info.dwDVVAuxSrc = Le32(data + 16);
  info.dwDVVAuxCtl = Le32(data + 20);
  info.dwDVReserved[0] = Le32(data + 24);
  info.dwDVReserved[1] = Le32(data + 28);
  return info;
}

// The pack's fourth byte is the top byte of the little-endian value, so its bits 5..3 are bits
// 29..27 here. A top byte of 0xC8 holds 001 there and gives 44100.
uint32_t DvPackSampleRate(uint32_t aauxSource) {
  // SMP, bits 5..3 of the pack's fourth byte.
  switch ((aauxSource >> 27) & 7) {
    case 0: return 48000;
    case 1: return 44100;
    case 2: return 32000;
    default: return 0;
  }
}

std::optional<DvFrameFacts> ParseDvFrame(const uint8_t* data, size_t size) {
  // One whole sequence is enough to read the header block and the VAUX blocks below before the
  // frame's real size is known.
  if (!data || size < kDifSequence) return std::nullopt;
  // The first block of a frame is the header block of sequence 0; its DSF
  // bit tells the system.
  if ((data[0] >> 5) != 0 || (data[1] >> 4) != 0) return std::nullopt;
  DvFrameFacts f;
  f.pal = (data[3] & 0x80) != 0;
  f.difSequences = f.pal ? 12 : 10;
  // 12 * 12000 = 144000 bytes for 625/50, 10 * 12000 = 120000 for 525/60.
  const size_t perChannel = size_t(f.difSequences) * kDifSequence;
  if (size < perChannel) return std::nullopt;
  // The VAUX source pack's STYPE says how many DIF channels the frame has.
  f.difChannels = 1;
  // Blocks 3 to 5 are the VAUX blocks of the first sequence, each with 15 five-byte packs after a
  // three-byte block id. The last pack ends at byte 78, inside the block's 80.
  for (size_t off = 3 * kDifBlock; off < 6 * kDifBlock; off += kDifBlock) {
    for (size_t k = 0; k < 15; ++k) {
      const uint8_t* p = data + off + 3 + 5 * k;
      if (p[0] != 0x60) continue;
      const int stype = p[3] & 0x1F;
      f.difChannels = stype == 0x04 ? 2 : (stype == 0x14 || stype == 0x15 || stype == 0x18) ? 4 : 1;
      // Ends the outer loop too, so the first source pack found decides.
      off = 6 * kDifBlock;
      break;
    }
  }
  f.frameSize = perChannel * size_t(f.difChannels);
  // Bytes beyond the frame are accepted and ignored; only too few are refused.
  if (size < f.frameSize) return std::nullopt;
  // Separate flags mark what was found, since a pack's own value may equal the all-ones default.
  // The first pack of each kind wins.
  bool src = false, ctl = false, src1 = false, ctl1 = false, vsrc = false, vctl = false;
  // The packs of the first DIF channel: the first half of its sequences
  // carries the first audio block, the second half the second.
  for (size_t off = 0; off + kDifBlock <= perChannel; off += kDifBlock) {
    const uint8_t* b = data + off;
    const int sct = b[0] >> 5;
    const int dseq = b[1] >> 4;
    if (sct == 3) {
      const uint8_t* p = b + 3;
      // With 10 sequences, 0 to 4 fill the first audio block's fields and 5 to 9 the second's.
      const bool second = dseq >= f.difSequences / 2;
      if (p[0] == 0x50 && !(second ? src1 : src)) {
        (second ? f.info.dwDVAAuxSrc1 : f.info.dwDVAAuxSrc) = Le32(p + 1);
        (second ? src1 : src) = true;
      } else if (p[0] == 0x51 && !(second ? ctl1 : ctl)) {
        (second ? f.info.dwDVAAuxCtl1 : f.info.dwDVAAuxCtl) = Le32(p + 1);
        (second ? ctl1 : ctl) = true;
      }
    } else if (sct == 2) {
      for (size_t k = 0; k < 15; ++k) {
        const uint8_t* p = b + 3 + 5 * k;
        if (p[0] == 0x60 && !vsrc) {
          f.info.dwDVVAuxSrc = Le32(p + 1);
          vsrc = true;
        } else if (p[0] == 0x61 && !vctl) {
          f.info.dwDVVAuxCtl = Le32(p + 1);
          vctl = true;
        }
      }
    }
  }
  if (src) f.sampleRate = DvPackSampleRate(f.info.dwDVAAuxSrc);
  return f;
}

std::optional<AviHeaderInfo> ParseAviHeaders(const uint8_t* d, size_t size) {
  if (!d || size < 12 || Le32(d) != FourCC("RIFF") || Le32(d + 8) != FourCC("AVI ")) return std::nullopt;
  // The RIFF size leaves out its own 8-byte header. The sum is 64-bit so it cannot wrap, and the
  // walk stays inside this first RIFF.
  const uint64_t riffEnd = uint64_t(Le32(d + 4)) + 8;
  const size_t end = riffEnd < size ? size_t(riffEnd) : size;
  Chunk c;
  for (size_t at = 12; ChunkAt(d, at, end, c) && c.next > at; at = c.next) {
    // The list need not be complete: dataEnd is clamped, so a header list cut off by the buffer
    // still yields the streams that are whole.
    if (c.id == FourCC("LIST") && c.dataEnd - c.data >= 4 && Le32(d + c.data) == FourCC("hdrl")) {
      AviHeaderInfo out;
      Chunk k;
      for (size_t h = c.data + 4; ChunkAt(d, h, c.dataEnd, k) && k.next > h; h = k.next) {
        if (k.id == FourCC("avih") && k.complete && k.dataEnd - k.data >= 40) {
          out.totalFrames = Le32(d + k.data + 16);
          out.width = Le32(d + k.data + 32);
          out.height = Le32(d + k.data + 36);
        } else if (k.id == FourCC("LIST") && k.dataEnd - k.data >= 4 && Le32(d + k.data) == FourCC("strl")) {
          ParseStreamList(d, k.data + 4, k.dataEnd, out);
        }
      }
      // The first header list ends the search, even when it gave no streams; callers must check
      // for an empty list.
      return out;
    }
  }
  return std::nullopt;
}

bool OpensAsAvi(const uint8_t* d, size_t size) {
  if (!d) return false;
  return (size >= 4 && Le32(d) == FourCC("RIFF")) || (size >= 12 && Le32(d + 8) == FourCC("AVI "));
}

size_t DvSequencesInPlace(const uint8_t* d, size_t size) {
  if (!d || size == 0 || size % kDifSequence != 0) return 0;
  const size_t sequences = size / kDifSequence;
  // 12 sequences a channel in the 625/50 system, 10 in the 525/60 one.
  const size_t perChannel = sequences % 12 == 0 ? 12 : 10;
  size_t inPlace = 0;
  for (size_t s = 0; s < sequences; ++s) {
    const uint8_t* b = d + s * kDifSequence;
    // The header block: section type 0, the sequence's number, block 0.
    if ((b[0] >> 5) == 0 && (b[1] >> 4) == s % perChannel && b[2] == 0) ++inPlace;
  }
  return inPlace;
}

std::optional<size_t> NearestDvFrameChunk(const uint8_t* d, size_t size, size_t dataAt, size_t frameSize,
                                          size_t moreThan) {
  // size < 8 is tested before size - 8 is formed, which would otherwise wrap.
  if (!d || frameSize == 0 || size < 8 || frameSize > size - 8) return std::nullopt;
  const size_t last = size - 8 - frameSize;  // the last header with all its data in the bytes
  const size_t at = dataAt >= 8 ? dataAt - 8 : 0;
  // h must not exceed last, so that the 8-byte header and frameSize bytes after it can be read.
  // The cheap id and size tests come before the count of sequences.
  const auto isFrameChunk = [&](size_t h) {
    const uint8_t* c = d + h;
    const bool digits = std::isdigit(c[0]) && std::isdigit(c[1]);
    const bool video = (c[2] == 'd' && (c[3] == 'c' || c[3] == 'b')) || (c[2] == '_' && c[3] == '_');
    return digits && video && Le32(c + 4) == frameSize && DvSequencesInPlace(c + 8, frameSize) > moreThan;
  };
  // Searches outwards one byte at a time, the lower place first: from 100 it tries 100, 99, 101,
  // 98. Stepping by bytes matters because deleted or inserted bytes can shift a chunk by any
  // amount.
  for (size_t step = 0;; ++step) {
    const bool below = at >= step && at - step <= last, above = step > 0 && at + step <= last;
    if (below && isFrameChunk(at - step)) return at - step + 8;
    if (above && isFrameChunk(at + step)) return at + step + 8;
    if (step > at && at + step > last) break;  // both ways past the bytes
  }
  return std::nullopt;
}

int DvAviTypeOf(const uint8_t* data, size_t size) {
  auto h = ParseAviHeaders(data, size);
  if (!h || h->streams.empty()) return -1;
  if (h->streams[0].fccType == FourCC("iavs")) return 1;
  if (h->streams[0].fccType == FourCC("vids")) return 2;
  return -1;
}

namespace {

// The first 2 MiB of path; nothing (errno set, stage says which call) on failure.
enum class ReadStage { Open, Read };
std::optional<std::vector<uint8_t>> ReadHead(const std::string& path, ReadStage& stage) {
  File f = File::OpenRead(path);
  if (!f.IsOpen()) {
    stage = ReadStage::Open;
    return std::nullopt;
  }
  std::vector<uint8_t> buf(kDvTypeProbeBytes);
  const int64_t got = f.Read(buf.data(), buf.size());
  if (got < 0) {
    stage = ReadStage::Read;
    return std::nullopt;
  }
  // A file shorter than the probe leaves just the bytes read; an empty one gives an empty buffer,
  // not a failure.
  buf.resize(size_t(got));
  return buf;
}

}  // namespace

bool FileOpensAsAvi(const std::string& path) {
  File f = File::OpenRead(path);
  uint8_t head[12] = {};
  const int64_t got = f.IsOpen() ? f.Read(head, sizeof head) : -1;
  // Passing the count read keeps the zeros left in head from being tested as file data.
  return got > 0 && OpensAsAvi(head, size_t(got));
}

bool AviIndexEntriesSound(const uint8_t* d, size_t size) {
  if (!d) return true;
  // Entries are 16 bytes with the chunk id first; a shorter remainder at the end is not checked.
  for (size_t at = 0; at + 16 <= size; at += 16) {
    const uint8_t* id = d + at;
    // Record-list entries name no stream, and their 'r' would fail the hex digit test below.
    if (Le32(id) == FourCC("rec ")) continue;
    const bool stream = std::isxdigit(id[0]) && std::isxdigit(id[1]);
    // "01wb" passes, while an id whose third byte was overwritten with zero fails.
    const bool kind = std::isalpha(id[2]) || id[2] == '_';
    if (!stream || !kind) return false;
  }
  return true;
}

bool AviIndexEntriesSound(const std::string& path) {
  // More than the index of any file this program writes or reads whole.
  constexpr uint64_t kMaxIndex = uint64_t(256) << 20;
  File f = File::OpenRead(path, AccessHint::RandomAccess);
  uint8_t h[12] = {};
  if (!f.IsOpen() || f.ReadAt(h, 12, 0) != 12 || Le32(h) != FourCC("RIFF")) return true;
  const uint64_t fileSize = uint64_t(std::max<int64_t>(0, f.Size()));
  const uint64_t end = std::min<uint64_t>(fileSize, uint64_t(Le32(h + 4)) + 8);
  // Reads just the 8-byte header of each chunk and skips its data, so a large file costs few bytes
  // read. The first idx1 met settles the answer.
  for (uint64_t at = 12; at + 8 <= end;) {
    if (f.ReadAt(h, 8, int64_t(at)) != 8) return true;
    const uint64_t n = Le32(h + 4);
    if (Le32(h) == FourCC("idx1")) {
      // The size field is bounded by the RIFF's end and by kMaxIndex before it sets the
      // allocation.
      const uint64_t have = std::min<uint64_t>({n, end - at - 8, kMaxIndex});
      std::vector<uint8_t> entries(static_cast<size_t>(have));
      if (f.ReadAt(entries.data(), entries.size(), int64_t(at + 8)) != int64_t(have)) return true;
      return AviIndexEntriesSound(entries.data(), entries.size());
    }
    at += 8 + n + (n & 1);
  }
  return true;
}

int ReadDvAviType(FrontEnd& ui, const std::string& path) {
  ReadStage stage = ReadStage::Open;
  std::optional<std::vector<uint8_t>> head;
  try {
    // ReadHead allocates its whole buffer up front, and that is what can throw here.
    head = ReadHead(path, stage);
  } catch (const std::bad_alloc&) {
    ui.MessageBox("ERROR:\n\nUnable to allocate memory for operation!\n\nApplication will now be terminated",
                  Buttons::Ok, Icon::Error);
    return kDvAviTypeFatal;
  }
  if (!head) {
    const std::string err = GetSystemErrorText();
    ui.MessageBox(std::string(stage == ReadStage::Open ? "ERROR:\n\nUnable to open file:  "
                                                       : "ERROR:\n\nUnable to read file:  ") +
                      path + "  -  " + err,
                  Buttons::Ok, Icon::Error);
    // The same value as for a readable file that is no DV-AVI; only this path and the fatal one
    // show a message.
    return -1;
  }
  return DvAviTypeOf(head->data(), head->size());
}

std::optional<MediaType> DvAviDeclaredAudioType(const std::string& path) {
  ReadStage stage;
  auto head = ReadHead(path, stage);
  if (!head) return std::nullopt;
  auto h = ParseAviHeaders(head->data(), head->size());
  if (!h || h->streams.empty()) return std::nullopt;
  const AviStreamInfo& first = h->streams[0];
  if (first.fccType == FourCC("iavs")) {
    if (first.format.size() < kDvInfoSize) return std::nullopt;
    const uint32_t rate = DvPackSampleRate(LoadDvInfo(first.format.data(), first.format.size()).dwDVAAuxSrc);
    if (rate == 0) return std::nullopt;
    // Only the rate comes from the pack; the channel count and sample size are fixed.
    return PcmAudioType(2, rate, 16);
  }
  for (const AviStreamInfo& s : h->streams) {
    // 16 bytes cover the fields up to the bits per sample. A stream with a shorter format is
    // passed over and the search goes on.
    if (s.fccType != FourCC("auds") || s.format.size() < 16) continue;
    const uint8_t* w = s.format.data();
    MediaType t;
    t.majortype = MajorType::Audio;
    t.formattype = FormatType::WaveFormatEx;
    t.cbFormat = uint32_t(s.format.size());
    // The last field needs 18 bytes and is 0 for the 16-byte form of the format block, which ends
    // before it.
    t.wfx = {Le16(w),
             Le16(w + 2),
             Le32(w + 4),
             Le32(w + 8),
             Le16(w + 12),
             Le16(w + 14),
             uint16_t(s.format.size() >= 18 ? Le16(w + 16) : 0)};
    t.subtype = t.wfx.wFormatTag;
    return t;
  }
  return std::nullopt;
}

}  // namespace tess
