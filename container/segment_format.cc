/*
 * Reads and writes index header fields in place in the raw 1024 bytes, and wraps CRC-32, MD5 and
 * aligned memory for code that handles whole blocks. The setters leave the stored header CRC as it
 * was, so a writer sets the other fields first and calls UpdateCrc last. Md5 keeps one running
 * context; Peek and copies branch off it, so an intermediate digest does not end the stream.
 */
#include "container/segment_format.h"

#include <isa-l/crc.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdlib>
#include <new>

namespace tess {

uint32_t Crc32(const void* data, size_t length) {
  // zlib's CRC-32 (the reflected IEEE one), computed by ISA-L with carry-less
  // multiplies at several times zlib's speed: every block of a split and a
  // rebuild goes through here.
  return crc32_gzip_refl(0, static_cast<const unsigned char*>(data), length);
}

MagicKind IndexHeader::Magic() const {
  // The magic is the text up to its zero byte within the 16-byte field.
  const char* m = reinterpret_cast<const char*>(bytes + hdr::kMagic);
  // The search stops at 16, so a field without a zero byte is not read past its end; it counts as
  // Other.
  size_t len = strnlen(m, 16);
  std::string text(m, len);
  if (len < 16 && text == kMagicCurrent) return MagicKind::Current;
  if (len < 16 && text == kMagicOld) return MagicKind::Old;
  return MagicKind::Other;
}

void IndexHeader::SetMagicCurrent() {
  std::memset(bytes + hdr::kMagic, 0, 16);
  std::memcpy(bytes + hdr::kMagic, kMagicCurrent, std::strlen(kMagicCurrent));
}

float IndexHeader::Version() const {
  // The float's bit pattern is stored as a little-endian integer: 4.0 is 0x40800000, on disk 00 00
  // 80 40.
  uint32_t bits = LoadLE32(bytes + hdr::kVersion);
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void IndexHeader::SetVersion(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  StoreLE32(bytes + hdr::kVersion, bits);
}

std::string IndexHeader::SourcePath() const {
  const char* p = reinterpret_cast<const char*>(bytes + hdr::kSourcePath);
  return std::string(p, strnlen(p, hdr::kSourcePathSize));
}

void IndexHeader::SetSourcePath(const std::string& path) {
  std::memset(bytes + hdr::kSourcePath, 0, hdr::kSourcePathSize);
  // At most 947 bytes are copied, so the last byte of the field stays zero and ends the text.
  size_t n = path.size() < hdr::kSourcePathSize - 1 ? path.size() : hdr::kSourcePathSize - 1;
  std::memcpy(bytes + hdr::kSourcePath, path.data(), n);
}

uint32_t IndexHeader::ComputeCrc() const {
  uint8_t copy[kIndexHeaderSize];
  // Working on a copy leaves the stored CRC in place for CrcMatches to compare with.
  std::memcpy(copy, bytes, sizeof copy);
  std::memset(copy + hdr::kHeaderCrc, 0, 4);
  return Crc32(copy, sizeof copy);
}

struct Md5::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx) throw std::bad_alloc();
  Reset();
}

Md5::~Md5() {
  if (impl_ && impl_->ctx) EVP_MD_CTX_free(impl_->ctx);
}

Md5::Md5(const Md5& other) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx) throw std::bad_alloc();
  EVP_MD_CTX_copy_ex(impl_->ctx, other.impl_->ctx);
}

Md5& Md5::operator=(const Md5& other) {
  if (this != &other) EVP_MD_CTX_copy_ex(impl_->ctx, other.impl_->ctx);
  return *this;
}

void Md5::Reset() { EVP_DigestInit_ex(impl_->ctx, EVP_md5(), nullptr); }

void Md5::Update(const void* data, size_t length) {
  if (length > 0) EVP_DigestUpdate(impl_->ctx, data, length);
}

void Md5::Peek(uint8_t out[16]) const {
  // Finalising ends a context, so it is done on a duplicate and Update can go on afterwards.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (!copy) throw std::bad_alloc();
  EVP_MD_CTX_copy_ex(copy, impl_->ctx);
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, out, &len);
  EVP_MD_CTX_free(copy);
}

void Md5::Digest(const void* data, size_t length, uint8_t out[16]) {
  Md5 m;
  m.Update(data, length);
  m.Peek(out);
}

std::string Md5::Hex(const uint8_t digest[16]) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s += kHex[digest[i] >> 4];
    s += kHex[digest[i] & 15];
  }
  return s;
}

AlignedBuffer::~AlignedBuffer() { std::free(data_); }

bool AlignedBuffer::Allocate(size_t size) {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
  // aligned_alloc wants a multiple of the alignment.
  size_t rounded = (size + 31) / 32 * 32;
  // Size 0 still gets a block, so after success empty() is false while size() is 0.
  if (rounded == 0) rounded = 32;
  data_ = static_cast<uint8_t*>(std::aligned_alloc(32, rounded));
  if (!data_) return false;
  // The size asked for, not the rounded one: 33 reserves 64 bytes but reports 33.
  size_ = size;
  return true;
}

bool CCompressionBuffer::Allocate(size_t n) { return buffer_.Allocate(CompressBoundOf(n)); }

}  // namespace tess
