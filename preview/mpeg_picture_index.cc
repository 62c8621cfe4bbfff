/*
 * Builds and queries tables of the packs, video packets and pictures of a program stream. Build
 * walks the file once through a sliding buffer, gathers raw picture headers, and then turns
 * presentation stamps and temporal references into times that begin at zero. The lookups read only
 * the tables it leaves: pictures_ stays in file order, while by_time_ lists indices into it in
 * display order. A failed Build leaves pictures_ empty, though packs_ and packets_ may already
 * hold entries.
 */
#include "preview/mpeg_picture_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "mpeg/byte_patterns.h"
#include "platform/file.h"

namespace tess::preview {
namespace {

constexpr size_t kBlock = 1 << 20;
// The largest unit the walk needs whole: a packet (6 + 65535 bytes).
constexpr size_t kMaxUnit = 6 + 65535;

// A picture as read from the stream, before its time can be worked out; pictures with the same gop
// number share one time base.
struct RawPicture {
  int64_t packOffset;
  int64_t offset;
  int temporalReference;
  int codingType;
  int gop;
  bool hasPts;
  int64_t pts;
};

}  // namespace

bool MpegPictureIndex::Build(const std::string& path, double frameRate, std::string* error) {
  held_no_picture_ = false;
  pictures_.clear();
  packets_.clear();
  by_time_.clear();
  packs_.clear();
  File in = File::OpenRead(path, AccessHint::Sequential);
  if (!in.IsOpen()) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  // A refill happens with less than kMaxUnit bytes left over, so at least kBlock bytes are free
  // for the read and a zero result really means the end of the file.
  std::vector<uint8_t> buf(kBlock + kMaxUnit);
  size_t have = 0;   // valid bytes in buf
  size_t pos = 0;    // parse position in buf
  int64_t base = 0;  // file offset of buf[0]
  bool eof = false;
  int64_t packOffset = 0;
  int videoId = -1;
  std::vector<RawPicture> raw;
  int gop = 0;
  // The last bytes of the video elementary stream, so that a start code
  // split between two packets is found; each with the pack it came from.
  uint8_t carry[5];
  int64_t carryPack[5];
  size_t carryLen = 0;
  int64_t carryOffset[5];
  std::vector<uint8_t> es;
  std::vector<int64_t> esPack;
  std::vector<int64_t> esOffset;

  // Moves the unread rest to the front and appends new data, advancing base so that base + pos
  // remains the file offset. False means end or error; only the end sets eof, which is how the
  // caller tells them apart.
  auto refill = [&]() -> bool {
    if (eof) return false;
    if (pos > 0) {
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      base += static_cast<int64_t>(pos);
      have -= pos;
      pos = 0;
    }
    int64_t n = in.Read(buf.data() + have, buf.size() - have);
    if (n < 0) return false;
    if (n == 0) eof = true;
    have += static_cast<size_t>(n);
    return n > 0;
  };

  bool readFailed = false;
  for (;;) {
    if (have - pos < kMaxUnit && !eof) {
      if (!refill() && !eof) {
        readFailed = true;
        break;
      }
    }
    if (have - pos < 4) break;
    const uint8_t* p = buf.data() + pos;
    size_t left = have - pos;
    if (!(p[0] == 0 && p[1] == 0 && p[2] == 1)) {
      // Resynchronise on the next start code prefix.
      int64_t next = FindPattern(0x00000100, buf.data(), pos + 1, have, true, 0xFFFFFF00);
      // The last three bytes are kept because a start code may begin there and continue in the
      // next block.
      pos = next < 0 ? (have >= 3 ? have - 3 : have) : static_cast<size_t>(next);
      if (next < 0 && eof) break;
      continue;
    }
    uint8_t code = p[3];
    int64_t here = base + static_cast<int64_t>(pos);
    if (code == 0xBA) {
      if (left < 12) break;
      size_t len = 12;
      if ((p[4] >> 6) == 1) {  // an MPEG-2 pack: tolerated
        if (left < 14) break;
        // The low three bits of byte 13 count the stuffing bytes after the 14-byte header, so a
        // value of 3 gives 17.
        len = 14 + (p[13] & 7);
      }
      packOffset = here;
      packs_.push_back(here);
      pos += std::min(len, left);
      continue;
    }
    if (code == 0xB9) {
      pos += 4;
      continue;
    }
    if (code < 0xBB) {
      // Moving one byte makes the next turn search for the following prefix.
      pos += 1;  // not a system-level start code here
      continue;
    }
    if (left < 6) break;
    size_t total = 6 + ReadBE16(p + 4);
    // A unit is at most kMaxUnit bytes, so a packet that does not fit implies the refill condition
    // at the top of the loop holds and more data is fetched.
    if (total > left) {
      if (eof) break;  // truncated last packet
      continue;        // refill brings the rest
    }
    // The first video stream met fixes the id; packets of other streams are stepped over whole.
    if (code >= 0xE0 && code <= 0xEF && (videoId < 0 || videoId == code)) {
      videoId = code;
      PacketHeaderInfo h = ParsePacketHeader(buf.data(), pos + total, pos);
      if (h.complete && h.payloadStart <= pos + total) {
        VideoPesEntry e;
        e.packOffset = packOffset;
        e.payloadOffset = base + static_cast<int64_t>(h.payloadStart);
        e.payloadLength = static_cast<uint32_t>(pos + total - h.payloadStart);
        // es joins the carried bytes to this payload, with esPack and esOffset in step, so a
        // picture found in the carry keeps the pack and offset it came from.
        es.assign(carry, carry + carryLen);
        esPack.assign(carryPack, carryPack + carryLen);
        es.insert(es.end(), buf.data() + h.payloadStart, buf.data() + pos + total);
        esPack.resize(es.size(), packOffset);
        esOffset.assign(carryOffset, carryOffset + carryLen);
        for (int64_t o = e.payloadOffset; esOffset.size() < es.size(); ++o) esOffset.push_back(o);
        bool ptsUsed = false;
        for (size_t i = 0; i + 6 <= es.size(); ++i) {
          if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
          if (es[i + 3] == 0xB8) {
            ++gop;
          } else if (es[i + 3] == 0x00) {
            RawPicture r;
            r.packOffset = esPack[i];
            r.offset = esOffset[i];
            r.temporalReference = (es[i + 4] << 2) | (es[i + 5] >> 6);
            r.codingType = (es[i + 5] >> 3) & 7;
            r.gop = gop;
            // The stamp belongs to the first picture that starts in this packet.
            r.hasPts = i >= carryLen && h.hasPts && !ptsUsed;
            r.pts = h.pts;
            if (i >= carryLen) {
              // Taken before the push, this is the new picture's own index; pictures_ later keeps
              // the same order, so it is valid there too.
              if (e.firstPicture < 0) e.firstPicture = static_cast<int>(raw.size());
              ptsUsed = true;
            }
            raw.push_back(r);
          }
        }
        // The scan stops six bytes short of nothing left, so starts in the last five bytes are
        // untested. Carrying exactly those finds a split header once and without duplicates.
        carryLen = std::min<size_t>(5, es.size());
        std::memcpy(carry, es.data() + es.size() - carryLen, carryLen);
        std::memcpy(carryPack, esPack.data() + esPack.size() - carryLen, carryLen * sizeof(int64_t));
        std::memcpy(carryOffset, esOffset.data() + esOffset.size() - carryLen, carryLen * sizeof(int64_t));
        packets_.push_back(e);
      }
    }
    pos += total;
  }
  end_ = base + static_cast<int64_t>(have);
  if (readFailed) {
    if (error) *error = "read error on " + path;
    return false;
  }
  if (raw.empty()) {
    held_no_picture_ = true;
    if (error) *error = path + " holds no MPEG video picture";
    return false;
  }

  // Times: each GOP's base from a picture with a stamp (time = base +
  // temporal_reference frames); a GOP without any follows on from the last.
  const double frame = frameRate > 0 ? 1e7 / frameRate : 0.0;
  const double ticksPerUnit = 9.0 / 1000.0;  // 90 kHz ticks per 100 ns
  pictures_.resize(raw.size());
  double prevBase = 0.0;
  int prevCount = 0;
  bool havePrev = false;
  for (size_t i = 0; i < raw.size();) {
    size_t j = i;
    int count = 0;
    bool found = false;
    double gopBase = 0.0;
    while (j < raw.size() && raw[j].gop == raw[i].gop) {
      // References count from 0, so the highest plus one is the GOP's length in frames, whatever
      // order the pictures are stored in.
      count = std::max(count, raw[j].temporalReference + 1);
      if (!found && raw[j].hasPts) {
        // At 25 frames per second a stamp of 90000 on reference 2 gives 10000000 - 2 * 400000 =
        // 9200000 as the base.
        gopBase = static_cast<double>(raw[j].pts) / ticksPerUnit - raw[j].temporalReference * frame;
        found = true;
      }
      ++j;
    }
    // After a GOP of 15 frames with base 0, one without a stamp starts at 15 * 400000 = 6000000.
    if (!found) gopBase = havePrev ? prevBase + prevCount * frame : 0.0;
    for (size_t k = i; k < j; ++k) {
      IndexedPicture& pic = pictures_[k];
      pic.packOffset = raw[k].packOffset;
      pic.offset = raw[k].offset;
      pic.temporalReference = raw[k].temporalReference;
      pic.codingType = raw[k].codingType;
      pic.time = std::llround(gopBase + raw[k].temporalReference * frame);
    }
    prevBase = gopBase;
    prevCount = count;
    havePrev = true;
    i = j;
  }
  int64_t first = std::numeric_limits<int64_t>::max();
  for (const IndexedPicture& p : pictures_) first = std::min(first, p.time);
  // Shifts the earliest picture to time 0; the amount is kept as a 90 kHz stamp so that TimeOfPts
  // applies the same shift.
  for (IndexedPicture& p : pictures_) p.time -= first;
  origin_pts_ = std::llround(static_cast<double>(first) * ticksPerUnit);
  by_time_.resize(pictures_.size());
  for (size_t i = 0; i < by_time_.size(); ++i) by_time_[i] = static_cast<int>(i);
  // Stable, so pictures with equal times stay in file order.
  std::stable_sort(by_time_.begin(), by_time_.end(),
                   [this](int a, int b) { return pictures_[a].time < pictures_[b].time; });
  return true;
}

int64_t MpegPictureIndex::TimeOfOffset(int64_t offset) const {
  if (pictures_.empty()) return 0;
  // A search in file order, so the result is the first picture stored from offset on, not the one
  // with the smallest time.
  for (const IndexedPicture& p : pictures_)
    if (p.packOffset >= offset) return p.time;
  return pictures_[by_time_.back()].time;
}

int64_t MpegPictureIndex::OffsetOfTime(int64_t t) const {
  if (pictures_.empty()) return 0;
  auto it =
      std::upper_bound(by_time_.begin(), by_time_.end(), t, [this](int64_t v, int i) { return v < pictures_[i].time; });
  // it is the first picture later than t, so the one before it is shown at t; there is none when t
  // precedes them all.
  if (it == by_time_.begin()) return pictures_[by_time_.front()].packOffset;
  return pictures_[*(it - 1)].packOffset;
}

int64_t MpegPictureIndex::NextPackAfter(int64_t offset) const {
  auto it = std::upper_bound(packs_.begin(), packs_.end(), offset);
  return it == packs_.end() ? end_ : *it;
}

int64_t MpegPictureIndex::CutEndFor(int64_t t) const {
  if (pictures_.empty()) return 0;
  auto it =
      std::upper_bound(by_time_.begin(), by_time_.end(), t, [this](int64_t v, int i) { return v < pictures_[i].time; });
  const IndexedPicture& p = pictures_[it == by_time_.begin() ? by_time_.front() : *(it - 1)];
  // The 4 covers the pack's start code, so that a backward search can still see that pack; the end
  // of the data limits the result.
  return std::min(NextPackAfter(p.offset) + 4, end_);
}

int64_t MpegPictureIndex::SeekOffsetFor(int64_t t) const {
  int64_t best = 0;
  for (const IndexedPicture& p : pictures_) {
    if (p.codingType == 1 && p.time <= t) best = p.packOffset;
    // Stops at the first later I-picture, which relies on I-pictures being stored in time order;
    // P- and B-pictures are passed over.
    if (p.codingType == 1 && p.time > t) break;
  }
  return best;
}

// One 90 kHz tick is 1000/9 units of 100 ns, so 90000 ticks past the origin give 10000000.
// Multiplying first keeps the fraction until the final division.
int64_t MpegPictureIndex::TimeOfPts(int64_t pts) const { return (pts - origin_pts_) * 1000 / 9; }

}  // namespace tess::preview
