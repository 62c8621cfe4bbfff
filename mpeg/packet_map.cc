#include "mpeg/packet_map.h"

#include <algorithm>
#include <bitset>

#include "mpeg/byte_patterns.h"

namespace tess {
namespace {

// Length of the pack header at pos (MPEG-1 or MPEG-2 syntax), 0 when its
// marker bits say it is none.
size_t PackHeaderLength(const uint8_t* b, size_t n, size_t pos) {
  if (n < 12 || pos > n - 12) return 0;
  const uint8_t* h = b + pos;
  if ((h[4] & 0xF1) == 0x21 && (h[6] & 1) && (h[8] & 1) && (h[9] & 0x80) && (h[11] & 1)) return 12;
  if ((h[4] & 0xC4) == 0x44 && pos <= n - 14 && (h[6] & 4) && (h[8] & 4) && (h[9] & 1) && (h[12] & 3) == 3)
    return 14 + (h[13] & 7);
  return 0;
}

// Is there a start code that may follow a pack or packet at pos (or does
// the window end there)?
bool ChainsOn(const uint8_t* b, size_t n, size_t pos) {
  if (pos + 4 > n) return true;
  return MatchLeadingBits(0x000001, b, n, 24, pos) && b[pos + 3] >= 0xB9;
}

// Where the start code after a run of zero bytes at pos is (a Video CD
// fills its sectors so), 0 when no zero or no such code follows.
size_t AfterZeroFill(const uint8_t* b, size_t n, size_t pos) {
  size_t at = pos;
  while (at < n && b[at] == 0) ++at;
  if (at == pos || at < 2) return 0;
  // The code's own two leading zeros are part of the run.
  return at < n && b[at] == 1 && ChainsOn(b, n, at - 2) ? at - 2 : 0;
}

// The temporal references of the pictures since the last GOP header seen.
// Each shows once in a GOP: one seen again means that a GOP header between
// was lost to damage.
struct GopPictures {
  std::bitset<1024> seen;
  bool off = false;  // MPEG-2 video, whose two fields of a frame share one
  // The last bytes of the video payload before, for a GOP start code split
  // between two packets.
  uint8_t tail[3] = {1, 1, 1};

  void Lost() {
    seen.reset();
    std::fill(std::begin(tail), std::end(tail), uint8_t(1));
  }
  // Takes the payload [from, to) after the tail: a GOP start code that
  // begins in the tail and ends in the payload starts a GOP.
  void Straddle(const uint8_t* b, size_t from, size_t to) {
    uint8_t joined[6] = {tail[0], tail[1], tail[2]};
    size_t m = 3;
    for (size_t k = 0; k < 3 && from + k < to; ++k) joined[m++] = b[from + k];
    for (size_t k = 0; k + 3 < m; ++k)
      if (joined[k] == 0 && joined[k + 1] == 0 && joined[k + 2] == 1 && joined[k + 3] == uint8_t(kGopStartCode))
        seen.reset();
    const uint8_t* last = to - from >= 3 ? b + to - 3 : joined + m - 3;
    std::copy(last, last + 3, tail);
  }
};

// The GOP and sequence headers inside one video payload [from, to) of a
// window of n bytes.
void MapVideoPayload(const uint8_t* b, size_t from, size_t to, size_t n, PacketMap& map, GopPictures& pictures) {
  pictures.Straddle(b, from, to);
  for (int64_t at = FindPattern(0x00000100, b, from, to, true, 0xFFFFFF00); at >= 0;
       at = FindPattern(0x00000100, b, size_t(at) + 3, to, true, 0xFFFFFF00)) {
    const size_t i = size_t(at);
    if (b[i + 3] == 0x00 && i + 6 <= to && !pictures.off) {
      const size_t reference = size_t(b[i + 4]) << 2 | b[i + 5] >> 6;
      if (pictures.seen[reference]) map.damage.push_back(uint32_t(i));
      pictures.seen[reference] = true;
    } else if (b[i + 3] == 0xB5) {
      pictures.off = true;
    } else if (b[i + 3] == uint8_t(kGopStartCode) && i + 8 > to) {
      // Cut short by the window's end, which a chosen end may fall right
      // after: its bytes are judged when the segment is written.
      if (to == n) map.gops.push_back(uint32_t(i));
      pictures.seen.reset();
    } else if (b[i + 3] == uint8_t(kGopStartCode)) {
      // What follows a GOP header is a picture, or user or extension data.
      const bool next = i + 12 > to || (MatchLeadingBits(0x000001, b, to, 24, i + 8) &&
                                        (b[i + 11] == 0x00 || b[i + 11] == 0xB2 || b[i + 11] == 0xB5));
      // Bytes that only look like a GOP header are no damage; a real one
      // (a picture follows) with fields out of range is.
      if (next) (ValidGopHeader(b + i) ? map.gops : map.damage).push_back(uint32_t(i));
      if (next) pictures.seen.reset();
    } else if (b[i + 3] == uint8_t(kSequenceHeaderCode) && i + 12 <= to) {
      // Its next start code ends it: after 12 bytes, or one or two
      // quantiser matrices more (unseen when the payload ends first).
      const int64_t after = FindPattern(0x00000100, b, i + 4, to, true, 0xFFFFFF00);
      const int64_t length = after - int64_t(i);
      const bool whole = after < 0 || length == 12 || length == 76 || length == 140;
      if (whole) (ValidSequenceHeader(b + i) ? map.sequences : map.damage).push_back(uint32_t(i));
    }
  }
}

// The first pack, system header or packet start code at or after from, or -1.
int64_t NextSystemCode(const uint8_t* b, size_t n, size_t from) {
  for (int64_t at = FindPattern(0x00000100, b, from, n, true, 0xFFFFFF00); at >= 0;
       at = FindPattern(0x00000100, b, size_t(at) + 3, n, true, 0xFFFFFF00)) {
    if (b[at + 3] >= 0xBA) return at;
  }
  return -1;
}

}  // namespace

bool ValidGopHeader(const uint8_t* h) {
  const int hours = (h[4] >> 2) & 0x1F;
  const int minutes = ((h[4] & 3) << 4) | (h[5] >> 4);
  const int seconds = ((h[5] & 7) << 3) | (h[6] >> 5);
  const int pictures = ((h[6] & 0x1F) << 1) | (h[7] >> 7);
  return (h[5] & 0x08) && hours < 24 && minutes < 60 && seconds < 60 && pictures < 60;
}

bool ValidSequenceHeader(const uint8_t* h) {
  const int width = (int(h[4]) << 4) | (h[5] >> 4);
  const int height = (int(h[5] & 0x0F) << 8) | h[6];
  const int aspect = h[7] >> 4, rate = h[7] & 0x0F;
  return width > 0 && height > 0 && aspect >= 1 && aspect <= 14 && rate >= 1 && rate <= 8 && (h[10] & 0x20);
}

int64_t LastBetween(const std::vector<uint32_t>& list, uint32_t from, uint32_t to) {
  auto it = std::lower_bound(list.begin(), list.end(), from);
  int64_t last = -1;
  for (; it != list.end() && uint64_t(*it) + 4 <= to; ++it) last = *it;
  return last;
}

PacketMap MapPackets(const uint8_t* b, size_t n, uint32_t videoPacketCode) {
  PacketMap map;
  // A window may begin inside a packet: the walk starts at the first code
  // that chains on.
  int64_t pos = NextSystemCode(b, n, 0);
  bool chained = false;  // pos is where the item before it ends
  GopPictures pictures;
  while (pos >= 0 && size_t(pos) + 4 <= n) {
    const size_t at = size_t(pos);
    const uint32_t code = ReadBE32(b + at);
    size_t next = 0;  // where the following start code must be; 0: lost
    size_t end = 0;   // where this item ends by its length; 0: unknown
    if (code == kPackStartCode && at + 12 > n) {
      map.packs.push_back(uint32_t(at));  // cut short by the window's end
      break;
    }
    if (code == kPackStartCode) {
      const size_t length = PackHeaderLength(b, n, at);
      if (length > 0) end = at + length;
      if (length > 0 && ChainsOn(b, n, at + length)) {
        map.packs.push_back(uint32_t(at));
        next = at + length;
      }
    } else if (code == kEndCode) {
      next = at + 4;
    } else if ((code >> 8) == 1 && (code & 0xFF) >= 0xBB && at + 6 <= n) {
      end = at + 6 + ReadBE16(b + at + 4);
      if (ChainsOn(b, n, end)) {
        next = end;
        if (code == kSystemHeaderCode) map.systemHeaders.push_back(uint32_t(at));
        if (code == videoPacketCode) {
          map.videoPackets.push_back(uint32_t(at));
          const PacketHeaderInfo ph = ParsePacketHeader(b, n, at);
          if (ph.complete && ph.payloadStart <= end)
            MapVideoPayload(b, ph.payloadStart, std::min(end, n), n, map, pictures);
        }
      }
    }
    // Lost (damage, or a false code where the walk began): on at the next
    // code after the start of this item. Zero fill before that code is no
    // damage, and the walk goes on chained from it.
    const size_t filled = next == 0 && end > 0 ? AfterZeroFill(b, n, end) : 0;
    if (next == 0 && chained && filled == 0) map.damage.push_back(uint32_t(at));
    // A payload passed over may hold a GOP header.
    if (next == 0) pictures.Lost();
    pos = next > 0 ? int64_t(next) : NextSystemCode(b, n, at + 1);
    chained = next > 0 || (filled > 0 && pos == int64_t(filled));
  }
  return map;
}

}  // namespace tess
