/*
 * Builds a Type-1 DV-AVI file front to back and patches its sizes and counts in place. Open writes
 * a fixed-size header and opens the first movi list, and AddFrame appends one chunk per frame,
 * starting a new RIFF when the size counter asks for it. Closing a RIFF turns the collected frame
 * entries into its index and adds one record to super_, from which PatchHeader fills the super
 * index. Finish must succeed for the file to survive, since the destructor deletes an unfinished
 * one.
 */
#include "media/dv_riff_writer.h"

#include <cerrno>
#include <cmath>
#include <cstring>

namespace tess {
namespace {

// Header layout (offsets from the file start).
constexpr int64_t kAvihData = 32;  // 'RIFF' 12, 'LIST' hdrl 12, 'avih' 8
// 32 + 56 bytes of avih data + 12 for the strl 'LIST' + 8 for the 'strh' header = 108.
constexpr int64_t kStrhData = kAvihData + 56 + 12 + 8;
constexpr int64_t kStrfData = kStrhData + 56 + 8;
constexpr int64_t kIndxChunk = kStrfData + kDvInfoSize;
constexpr int kSuperEntries = 256;  // 256 RIFFs of 1 GiB
// Reserved in full from the start, 24 + 16 * 256 = 4120 bytes, so the super index can grow without
// moving the frames behind it.
constexpr int64_t kIndxSize = 24 + 16 * kSuperEntries;
constexpr int64_t kOdmlList = kIndxChunk + 8 + kIndxSize;
constexpr int64_t kDmlhData = kOdmlList + 12 + 8;
constexpr int64_t kDmlhSize = 248;
constexpr int64_t kHeaderEnd = kDmlhData + kDmlhSize;  // the first movi 'LIST'

// Collects fields in little-endian order whatever the host: U32(0x0102) appends 02 01 00 00.
class Bytes {
 public:
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  }
  void U16(uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
  }
  void U64(uint64_t v) {
    U32(uint32_t(v));
    U32(uint32_t(v >> 32));
  }
  void Cc(const char (&s)[5]) { U32(FourCC(s)); }
  void Zero(size_t n) { b.insert(b.end(), n, 0); }
  std::vector<uint8_t> b;
};

}  // namespace

AviLayout CType1AviWriter::Layout(int64_t riffLimit) {
  AviLayout l;
  l.headerBytes = kHeaderEnd + 12;  // the first movi 'LIST' header
  l.streams = 1;
  l.riffLimit = riffLimit;
  l.riffs = AviLayout::Riffs::CloseBeforeLimit;
  return l;
}

CType1AviWriter::CType1AviWriter(int64_t riffLimit) : riff_limit_(riffLimit), size_(Layout(riffLimit)) {}

CType1AviWriter::~CType1AviWriter() {
  if (!finished_) Discard();
}

// A finished file is kept. Otherwise the handle is closed before the delete, and clearing
// riff_open_ makes later AddFrame calls fail with EINVAL.
void CType1AviWriter::Discard() {
  if (file_.IsOpen()) file_.Close();
  if (!path_.empty() && !finished_) DeleteFile(path_);
  riff_open_ = false;
}

// Keeps only the first errno, so a later failure cannot hide the cause. Refusals that set errno
// directly bypass this and leave write_error_ at 0.
bool CType1AviWriter::Io(bool ok) {
  if (!ok && write_error_ == 0) write_error_ = errno;
  return ok;
}

bool CType1AviWriter::Io(const Status& s) {
  if (!s && write_error_ == 0) write_error_ = s.err() != 0 ? s.err() : errno;
  return s.ok();
}

// Appends only: pos_ moves on success, while the WriteAt patches leave it alone, so it can serve
// as the offset of the next chunk.
bool CType1AviWriter::Put(const void* data, size_t n) {
  if (!Io(file_.Write(data, n))) return false;
  pos_ += int64_t(n);
  return true;
}

bool CType1AviWriter::Open(const std::string& path, const Format& format) {
  path_ = path;
  format_ = format;
  size_ = AviSizeCounter(Layout(riff_limit_));
  // PatchHeader divides by scale and then by the resulting fps, so neither may be zero.
  if (format_.rate == 0 || format_.scale == 0) {
    errno = EINVAL;
    return false;
  }
  file_ = File::Create(path, AccessHint::Sequential);
  if (!Io(file_.IsOpen())) return false;
  return WriteHeader() && StartRiff(true);
}

bool CType1AviWriter::WriteHeader() {
  Bytes h;
  h.Cc("RIFF");
  h.U32(0);
  h.Cc("AVI ");
  h.Cc("LIST");
  h.U32(uint32_t(kHeaderEnd - 20));
  h.Cc("hdrl");
  h.Cc("avih");
  h.U32(56);
  h.Zero(56);  // filled by PatchHeader
  h.Cc("LIST");
  h.U32(uint32_t(kOdmlList - (kAvihData + 56) - 8));
  h.Cc("strl");
  h.Cc("strh");
  h.U32(56);
  h.Zero(56);
  h.Cc("strf");
  h.U32(kDvInfoSize);
  uint8_t info[kDvInfoSize];
  StoreDvInfo(format_.info, info);
  h.b.insert(h.b.end(), info, info + kDvInfoSize);
  h.Cc("indx");
  h.U32(uint32_t(kIndxSize));
  h.Zero(size_t(kIndxSize));
  h.Cc("LIST");
  h.U32(uint32_t(4 + 8 + kDmlhSize));
  h.Cc("odml");
  h.Cc("dmlh");
  h.U32(uint32_t(kDmlhSize));
  h.Zero(size_t(kDmlhSize));
  // PatchHeader writes at the fixed offsets above; a header of another length would put its fields
  // over the wrong bytes.
  if (int64_t(h.b.size()) != kHeaderEnd) {
    errno = EINVAL;
    return false;
  }
  if (!Put(h.b.data(), h.b.size())) return false;
  return PatchHeader();
}

// The first RIFF's header is already in place at offset 0, so only its movi list is opened here;
// later ones get their own 'AVIX' header. With 256 RIFFs closed the super index is full and a
// further one is refused with EFBIG.
bool CType1AviWriter::StartRiff(bool first) {
  if (!first) {
    if (super_.size() >= size_t(kSuperEntries)) {
      errno = EFBIG;
      return false;
    }
    riff_start_ = pos_;
    Bytes r;
    r.Cc("RIFF");
    r.U32(0);
    r.Cc("AVIX");
    if (!Put(r.b.data(), r.b.size())) return false;
  }
  movi_start_ = pos_;
  Bytes m;
  m.Cc("LIST");
  m.U32(0);
  m.Cc("movi");
  if (!Put(m.b.data(), m.b.size())) return false;
  entries_.clear();
  riff_open_ = true;
  return true;
}

bool CType1AviWriter::AddFrame(const uint8_t* data, size_t size) {
  // The upper bound also keeps the top bit of the size clear, which the ix00 entries rely on.
  if (!riff_open_ || size == 0 || size > 0x7FFFFFF0) {
    errno = EINVAL;
    return false;
  }
  // Asked before the frame is counted or written, so a frame is never divided between two RIFFs.
  if (size_.WouldSplit(int64_t(size))) {
    if (!CloseRiff() || !StartRiff(false)) return false;
  }
  size_.Add(0, int64_t(size));
  Bytes hdr;
  hdr.Cc("00__");
  hdr.U32(uint32_t(size));
  if (!Put(hdr.b.data(), hdr.b.size())) return false;
  const int64_t at = pos_;
  if (!Put(data, size)) return false;
  // RIFF chunks start on even offsets. The pad byte is not part of the recorded size: 3 bytes at
  // offset 5000 are stored as size 3, and the next chunk starts at 5004.
  if (size & 1) {
    const uint8_t pad = 0;
    if (!Put(&pad, 1)) return false;
  }
  entries_.push_back({at, uint32_t(size)});
  // super_ stays empty until the first RIFF is closed, so only that RIFF's frames are gathered for
  // idx1.
  if (super_.empty()) first_riff_.push_back({at, uint32_t(size)});
  ++total_frames_;
  if (size > max_frame_) max_frame_ = uint32_t(size);
  return true;
}

bool CType1AviWriter::CloseRiff() {
  // The standard index of this RIFF, at the end of its movi list.
  const int64_t ixAt = pos_;
  Bytes ix;
  ix.Cc("ix00");
  ix.U32(uint32_t(24 + 8 * entries_.size()));
  ix.U16(2);  // longs per entry
  ix.b.push_back(0);
  ix.b.push_back(1);  // index of chunks
  ix.U32(uint32_t(entries_.size()));
  ix.Cc("00__");
  ix.U64(uint64_t(movi_start_));
  ix.U32(0);
  for (const Entry& e : entries_) {
    // Relative to the movi 'LIST' and pointing at the data, not the chunk header: the first frame
    // gives 12 + 8 = 20.
    ix.U32(uint32_t(e.dataOffset - movi_start_));
    ix.U32(e.size);  // top bit clear: every DV frame is a key frame
  }
  if (!Put(ix.b.data(), ix.b.size())) return false;
  super_.push_back({ixAt, uint32_t(ix.b.size()), uint32_t(entries_.size())});
  uint8_t size[4];
  auto patch = [&](int64_t at, int64_t value) {
    for (int i = 0; i < 4; ++i) size[i] = uint8_t(uint64_t(value) >> (8 * i));
    return Io(file_.WriteAt(size, 4, at));
  };
  // Must come before idx1 is written, because idx1 lies after the movi list but inside the RIFF,
  // whose own size is patched last.
  if (!patch(movi_start_ + 4, pos_ - movi_start_ - 8)) return false;
  if (super_.size() == 1) {
    // idx1: offsets from the 'movi' code to each chunk's header.
    Bytes idx;
    idx.Cc("idx1");
    idx.U32(uint32_t(16 * first_riff_.size()));
    for (const Entry& e : first_riff_) {
      idx.Cc("00__");
      idx.U32(0x10);  // key frame
      // The first frame gives 20 - 8 - 8 = 4, just past the 'movi' code.
      idx.U32(uint32_t(e.dataOffset - 8 - (movi_start_ + 8)));
      idx.U32(e.size);
    }
    if (!Put(idx.b.data(), idx.b.size())) return false;
    first_riff_.clear();
    first_riff_.shrink_to_fit();
  }
  if (!patch(riff_start_ + 4, pos_ - riff_start_ - 8)) return false;
  riff_open_ = false;
  return true;
}

// Runs once with zero counts when the header is written and again from Finish with the final ones.
// The main header's frame count covers the first RIFF only, while the stream header and dmlh carry
// the total.
bool CType1AviWriter::PatchHeader() {
  const double fps = double(format_.rate) / double(format_.scale);
  const uint32_t firstFrames = super_.empty() ? uint32_t(total_frames_) : super_[0].duration;
  Bytes a;
  // Microseconds per frame: 25 / 1 gives 40000, 30000 / 1001 gives 33367.
  a.U32(uint32_t(std::lround(1000000.0 / fps)));
  a.U32(uint32_t(double(max_frame_) * fps));
  a.U32(0);
  a.U32(0x10 | 0x100 | 0x800);  // has index, interleaved, trust chunk types
  a.U32(firstFrames);
  a.U32(0);
  a.U32(1);
  a.U32(max_frame_ + 8);
  a.U32(format_.width);
  a.U32(format_.height);
  a.Zero(16);
  Bytes s;
  s.Cc("iavs");
  s.Cc("dvsd");
  s.U32(0);
  s.U16(0);
  s.U16(0);
  s.U32(0);
  s.U32(format_.scale);
  s.U32(format_.rate);
  s.U32(0);
  s.U32(uint32_t(total_frames_));
  s.U32(max_frame_);
  s.U32(0xFFFFFFFF);
  s.U32(0);
  s.U16(0);
  s.U16(0);
  s.U16(uint16_t(format_.width));
  s.U16(uint16_t(format_.height));
  Bytes ix;
  ix.U16(4);
  ix.b.push_back(0);
  ix.b.push_back(0);  // index of indexes
  ix.U32(uint32_t(super_.size()));
  ix.Cc("00__");
  ix.Zero(12);
  for (const SuperEntry& e : super_) {
    ix.U64(uint64_t(e.offset));
    ix.U32(e.size);
    ix.U32(e.duration);
  }
  Bytes d;
  d.U32(uint32_t(total_frames_));
  return Io(file_.WriteAt(a.b.data(), a.b.size(), kAvihData) && file_.WriteAt(s.b.data(), s.b.size(), kStrhData) &&
            file_.WriteAt(ix.b.data(), ix.b.size(), kIndxChunk + 8) &&
            file_.WriteAt(d.b.data(), d.b.size(), kDmlhData));
}

bool CType1AviWriter::Finish() {
  if (!file_.IsOpen()) {
    errno = EBADF;
    return false;
  }
  // The last RIFF must be closed first, since that adds the super_ entry PatchHeader writes out.
  if (riff_open_ && !CloseRiff()) return false;
  if (!PatchHeader()) return false;
  if (!Io(file_.Close())) return false;
  // Set only after the close succeeds, so a failed close still leaves the file to be deleted.
  finished_ = true;
  return true;
}

}  // namespace tess
