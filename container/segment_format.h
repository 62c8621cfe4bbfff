#pragma once
// The segment file format: the 1024-byte index header, block frames, CRC-32
// and MD5. All integers are little-endian. The header is kept as its raw
// bytes so that a header read from disk, repaired or rewritten keeps every
// byte it had.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace tess {

inline constexpr size_t kIndexHeaderSize = 1024;
inline constexpr uint32_t kMaxBlockData = 1048576;  // 1 MiB
inline constexpr size_t kCrcFrameSize = 4;
inline constexpr size_t kCompressedFrameSize = 12;

inline constexpr uint32_t HF_COMPRESSED = 1u << 0;
inline constexpr uint32_t HF_RAID = 1u << 1;
inline constexpr uint32_t HF_NO_PARITY = 1u << 2;

inline constexpr const char* kMagicCurrent = "KZVTessaline";
inline constexpr const char* kMagicOld = "KZVDorvantic";

// Field offsets within the header.
namespace hdr {
inline constexpr size_t kMagic = 0x000;          // char[16]
inline constexpr size_t kVersion = 0x010;        // float
inline constexpr size_t kTotalKB = 0x014;        // uint32
inline constexpr size_t kFileDigest = 0x018;     // 16 bytes
inline constexpr size_t kSegmentCount = 0x028;   // uint32
inline constexpr size_t kRunningDigest = 0x02C;  // 16 bytes
inline constexpr size_t kSourcePath = 0x03C;     // char[948]
inline constexpr size_t kSourcePathSize = 948;
inline constexpr size_t kSegmentLength = 0x3F0;  // uint64
inline constexpr size_t kHeaderCrc = 0x3F8;      // uint32
inline constexpr size_t kFlags = 0x3FC;          // uint32
}  // namespace hdr

inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t LoadLE64(const uint8_t* p) { return uint64_t(LoadLE32(p)) | uint64_t(LoadLE32(p + 4)) << 32; }
inline void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
  StoreLE32(p, uint32_t(v));
  StoreLE32(p + 4, uint32_t(v >> 32));
}

// CRC-32 of ISO-HDLC / zlib (reflected 0xEDB88320, init and final complement):
// known as CCrc32. It holds no state, so it is a function rather than an
// object handed along.
uint32_t Crc32(const void* data, size_t length);
// The CRC-32 crc of earlier bytes carried on over these.
uint32_t Crc32Update(uint32_t crc, const void* data, size_t length);

enum class MagicKind { Current, Old, Other };

struct IndexHeader {
  uint8_t bytes[kIndexHeaderSize] = {};

  void Clear() { std::memset(bytes, 0, sizeof bytes); }
  MagicKind Magic() const;
  void SetMagicCurrent();
  float Version() const;
  void SetVersion(float v);
  uint32_t TotalKB() const { return LoadLE32(bytes + hdr::kTotalKB); }
  void SetTotalKB(uint32_t v) { StoreLE32(bytes + hdr::kTotalKB, v); }
  const uint8_t* FileDigest() const { return bytes + hdr::kFileDigest; }
  void SetFileDigest(const uint8_t d[16]) { std::memcpy(bytes + hdr::kFileDigest, d, 16); }
  uint32_t SegmentCount() const { return LoadLE32(bytes + hdr::kSegmentCount); }
  void SetSegmentCount(uint32_t v) { StoreLE32(bytes + hdr::kSegmentCount, v); }
  const uint8_t* RunningDigest() const { return bytes + hdr::kRunningDigest; }
  void SetRunningDigest(const uint8_t d[16]) { std::memcpy(bytes + hdr::kRunningDigest, d, 16); }
  // The stored path up to its zero byte (or all 948 bytes when it has none).
  std::string SourcePath() const;
  // Stores path; text beyond 947 bytes is cut. The rest of the field is zeroed.
  void SetSourcePath(const std::string& path);
  uint64_t SegmentLength() const { return LoadLE64(bytes + hdr::kSegmentLength); }
  void SetSegmentLength(uint64_t v) { StoreLE64(bytes + hdr::kSegmentLength, v); }
  uint32_t HeaderCrc() const { return LoadLE32(bytes + hdr::kHeaderCrc); }
  void SetHeaderCrc(uint32_t v) { StoreLE32(bytes + hdr::kHeaderCrc, v); }
  uint32_t Flags() const { return LoadLE32(bytes + hdr::kFlags); }
  void SetFlags(uint32_t v) { StoreLE32(bytes + hdr::kFlags, v); }

  // CRC-32 of the 1024 bytes with the headerCrc field taken as zero.
  uint32_t ComputeCrc() const;
  // Recomputes and stores headerCrc.
  void UpdateCrc() { SetHeaderCrc(ComputeCrc()); }
  bool CrcMatches() const { return ComputeCrc() == HeaderCrc(); }
  // "KZVTessaline" with version 4.0 or more: the flags mean something.
  bool HasCurrentFormat() const { return Magic() == MagicKind::Current && Version() >= 4.0f; }
};
static_assert(sizeof(IndexHeader) == kIndexHeaderSize);

// The 12-byte frame of a compressed block.
struct CompressedFrame {
  uint32_t rawLength = 0;
  uint32_t storedLength = 0;
  uint32_t blockCrc = 0;
  void Store(uint8_t out[12]) const {
    StoreLE32(out, rawLength);
    StoreLE32(out + 4, storedLength);
    StoreLE32(out + 8, blockCrc);
  }
  static CompressedFrame Load(const uint8_t in[12]) {
    return CompressedFrame{LoadLE32(in), LoadLE32(in + 4), LoadLE32(in + 8)};
  }
};

// MD5 (RFC 1321) running digest; copies give intermediate results.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5& other);
  Md5& operator=(const Md5& other);
  void Reset();
  void Update(const void* data, size_t length);
  // The digest of everything fed so far; the context is left unchanged.
  void Peek(uint8_t out[16]) const;
  static void Digest(const void* data, size_t length, uint8_t out[16]);
  static std::string Hex(const uint8_t digest[16]);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A heap block aligned to 32 bytes.
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  explicit AlignedBuffer(size_t size) { Allocate(size); }
  ~AlignedBuffer();
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  AlignedBuffer(AlignedBuffer&& o) noexcept : data_(o.data_), size_(o.size_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  // False when the memory cannot be had.
  bool Allocate(size_t size);
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// zlib's compressBound(n): n + n/4096 + n/16384 + 11.
inline size_t CompressBoundOf(size_t n) { return n + n / 4096 + n / 16384 + 11; }

// Output buffer for compressing or inflating one block.
class CCompressionBuffer {
 public:
  CCompressionBuffer() = default;
  // Capacity = compressBound(n); false when the memory cannot be had.
  bool Allocate(size_t n);
  uint8_t* data() { return buffer_.data(); }
  size_t capacity() const { return buffer_.size(); }

 private:
  AlignedBuffer buffer_;
};

}  // namespace tess
