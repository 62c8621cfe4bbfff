/*
 * Walks an MPEG program stream unit by unit and lists its packs, the packets of one video stream
 * and their pictures. WalkProgramStream reads blocks for Feed, which returns how much it took; the
 * rest moves to the front and is given again. TakeVideoPayload must run before
 * ScanElementaryStream, which searches the joined bytes and keeps their tail for the next packet.
 */
#include "mpeg/pack_walker.h"

#include <algorithm>
#include <cstring>

#include "mpeg/byte_patterns.h"

namespace tess {

size_t PackWalker::Feed(const uint8_t* data, size_t size, int64_t base, bool atEnd) {
  size_t pos = 0;
  while (!done_) {
    // The longest packet is 65541 bytes, so before the end this test alone keeps TakePack and
    // TakePacket from meeting a cut unit.
    if (size - pos < kMaxUnit && !atEnd) break;
    if (size - pos < 4) {
      done_ = true;
      break;
    }
    const uint8_t* p = data + pos;
    if (!(p[0] == 0 && p[1] == 0 && p[2] == 1)) {
      Resync(data, size, pos, atEnd);
      continue;
    }
    const uint8_t code = p[3];
    if (code == 0xBA) {
      TakePack(data, size, pos, base);
    } else if (code == 0xB9) {
      // The end code does not stop the walk: packs that follow it are still listed.
      pos += 4;
    } else if (code < 0xBB) {
      pos += 1;  // not a system-level start code here
    } else if (!TakePacket(data, size, pos, base, atEnd)) {
      break;
    }
  }
  if (atEnd) done_ = true;
  return pos;
}

void PackWalker::Resync(const uint8_t* data, size_t size, size_t& pos, bool atEnd) {
  // On the next start code prefix; without one, the last three bytes may
  // begin one that the next bytes complete.
  const int64_t next = FindPattern(0x00000100, data, pos + 1, size, true, 0xFFFFFF00);
  if (next < 0 && atEnd) {
    done_ = true;
    return;
  }
  pos = next < 0 ? (size >= 3 ? size - 3 : size) : static_cast<size_t>(next);
}

void PackWalker::TakePack(const uint8_t* data, size_t size, size_t& pos, int64_t base) {
  const uint8_t* p = data + pos;
  const size_t left = size - pos;
  if (left < 12 || ((p[4] >> 6) == 1 && left < 14)) {
    done_ = true;  // cut short at the end
    return;
  }
  // An MPEG-2 pack is tolerated.
  const size_t len = (p[4] >> 6) == 1 ? 14 + (p[13] & 7) : 12;
  pack_offset_ = base + static_cast<int64_t>(pos);
  walk_.packs.push_back(pack_offset_);
  // Stuffing can stretch an MPEG-2 pack to 14 + 7 = 21 bytes; the min keeps pos within size, or
  // Feed's unsigned size - pos would wrap.
  pos += std::min(len, left);
}

bool PackWalker::TakePacket(const uint8_t* data, size_t size, size_t& pos, int64_t base, bool atEnd) {
  const size_t left = size - pos;
  if (left < 6) {
    done_ = true;
    return false;
  }
  // The length field counts the bytes after itself: 07 DC is 2012, so the packet takes 2018.
  const size_t total = 6 + ReadBE16(data + pos + 4);
  if (total > left) {
    if (atEnd) done_ = true;  // a truncated last packet
    return false;
  }
  const int code = data[pos + 3];
  if (code >= 0xE0 && code <= 0xEF && (video_id_ < 0 || video_id_ == code)) {
    // With no id from the caller, the first video packet fixes it; packets of other streams are
    // then only stepped over.
    video_id_ = code;
    walk_.videoId = code;
    PacketHeaderInfo h = ParsePacketHeader(data, pos + total, pos);
    if (h.complete && h.payloadStart <= pos + total) {
      TakeVideoPayload(data, h.payloadStart, pos + total, base);
      ScanElementaryStream(walk_.packets.back(), h.hasPts, h.pts);
    }
  }
  pos += total;
  return true;
}

void PackWalker::TakeVideoPayload(const uint8_t* data, size_t begin, size_t end, int64_t base) {
  VideoPesEntry e;
  e.packOffset = pack_offset_;
  e.payloadOffset = base + static_cast<int64_t>(begin);
  e.payloadLength = static_cast<uint32_t>(end - begin);
  walk_.packets.push_back(e);
  // The carried tail of the last payload, then this one, each byte with
  // its pack and file offset.
  es_.assign(carry_, carry_ + carry_len_);
  es_pack_.assign(carry_pack_, carry_pack_ + carry_len_);
  es_offset_.assign(carry_offset_, carry_offset_ + carry_len_);
  es_.insert(es_.end(), data + begin, data + end);
  es_pack_.resize(es_.size(), pack_offset_);
  for (int64_t o = e.payloadOffset; es_offset_.size() < es_.size(); ++o) es_offset_.push_back(o);
}

void PackWalker::ScanElementaryStream(VideoPesEntry& entry, bool packetHasPts, int64_t packetPts) {
  bool ptsUsed = false;
  for (size_t i = 0; i + 6 <= es_.size(); ++i) {
    if (es_[i] != 0 || es_[i + 1] != 0 || es_[i + 2] != 1) continue;
    if (es_[i + 3] == 0xB8) {
      ++gop_;
    } else if (es_[i + 3] == 0x00) {
      WalkedPicture r;
      r.packOffset = es_pack_[i];
      r.offset = es_offset_[i];
      // Bytes 01 50 give temporal reference 4 + 1 = 5 and, on the next line, type 10 & 7 = 2, a P
      // picture.
      r.temporalReference = (es_[i + 4] << 2) | (es_[i + 5] >> 6);
      r.codingType = (es_[i + 5] >> 3) & 7;
      r.gop = gop_;
      // The stamp belongs to the first picture that starts in this packet.
      const bool inThisPacket = i >= carry_len_;
      r.hasPts = inThisPacket && packetHasPts && !ptsUsed;
      r.pts = packetPts;
      if (inThisPacket) {
        if (entry.firstPicture < 0) entry.firstPicture = static_cast<int>(walk_.pictures.size());
        ptsUsed = true;
      }
      walk_.pictures.push_back(r);
    }
  }
  // The loop needs six bytes, so a start code in the last five was not examined yet: it is tried
  // with the next payload, and none is counted twice. The length changes only now because the loop
  // tells carried bytes from new ones by it.
  carry_len_ = std::min<size_t>(5, es_.size());
  if (carry_len_ == 0) return;
  std::memcpy(carry_, es_.data() + es_.size() - carry_len_, carry_len_);
  std::memcpy(carry_pack_, es_pack_.data() + es_pack_.size() - carry_len_, carry_len_ * sizeof(int64_t));
  std::memcpy(carry_offset_, es_offset_.data() + es_offset_.size() - carry_len_, carry_len_ * sizeof(int64_t));
}

bool WalkProgramStream(const WalkReader& read, PackWalk& walk, size_t block, int64_t start, int videoId) {
  // Before the end Feed leaves fewer than kMaxUnit bytes, so more than a block is free and read is
  // never asked for 0 bytes, whose result would pass for the end.
  std::vector<uint8_t> buf(std::max<size_t>(block, 1) + PackWalker::kMaxUnit);
  size_t have = 0;       // valid bytes in buf
  int64_t base = start;  // file offset of buf[0]
  bool eof = false;
  bool ok = true;
  PackWalker walker(videoId);
  while (!walker.done()) {
    const int64_t n = read(buf.data() + have, buf.size() - have);
    if (n < 0) {
      ok = false;
      break;
    }
    eof = n == 0;
    have += static_cast<size_t>(n);
    const size_t taken = walker.Feed(buf.data(), have, base, eof);
    std::memmove(buf.data(), buf.data() + taken, have - taken);
    base += static_cast<int64_t>(taken);
    have -= taken;
  }
  walk = std::move(walker.walk());
  // Set after the move, which replaces the whole of walk. It is a file offset, start included, and
  // counts bytes read but not taken.
  walk.end = base + static_cast<int64_t>(have);
  return ok;
}

}  // namespace tess
