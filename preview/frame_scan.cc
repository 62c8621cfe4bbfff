#include "preview/frame_scan.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "job/frontend.h"
#include "job/log.h"
#include "media/decode_pipeline.h"
#include "mpeg/byte_patterns.h"
#include "platform/file.h"
#include "preview/mpeg_picture_index.h"
#include "preview/preview_source.h"

namespace tess::preview {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kKeyframeSetupFailure =
    "ERROR:\n\nUnable to add the Source Filter to the graph.\nKeyframe detection function can not be used";
constexpr auto kSlice = std::chrono::milliseconds(1000);

// Positions computed from a frame rate round to whole units: a frame within
// a quarter frame of a chunk's edge lies on it.
int64_t EdgeTolerance(const FrameScanState& s) { return s.frameDuration > 0 ? s.frameDuration / 4 : 0; }

bool InRange(uint8_t v, int lo, int hi) { return v >= lo && v <= hi; }

// Reports the scan position once per slice and handles "Abort Scan".
// Returns false when the scan must stop (aborted).
class SliceClock {
 public:
  SliceClock(ScanProgress& progress, FrameScanState& s, int64_t start, int64_t end)
      : progress_(progress), s_(s), start_(start), end_(end), next_(Clock::now() + kSlice) {}
  bool Tick(int64_t current) {
    // Between slices a call costs one clock read, so it can run for each sample without flooding
    // the window.
    if (Clock::now() < next_) return true;
    next_ = Clock::now() + kSlice;
    // A reverse scan still reads forward, so the position is mirrored to make the display run
    // backwards: with start 100, end 400 and current 150 it shows 350.
    progress_.ShowPosition(s_.forward ? current : start_ + end_ - current);
    if (progress_.Poll()) s_.abort = true;
    return !s_.abort;
  }
  // The chunk ran to its end: its far end is shown.
  bool Finish() {
    progress_.ShowPosition(s_.forward ? end_ : start_);
    if (progress_.Poll()) s_.abort = true;
    return !s_.abort;
  }

 private:
  ScanProgress& progress_;
  FrameScanState& s_;
  int64_t start_, end_;
  Clock::time_point next_;
};

// One chunk's run over its samples in time order.
class ChunkRun {
 public:
  ChunkRun(ScanProgress& progress, FrameScanState& s, int64_t start, int64_t end)
      : s_(s), clock_(progress, s, start, end), start_(start), end_(end) {}
  // A sample at time t, handed to grab; false ends the run: past the
  // chunk's end, a forward find, or "Abort Scan".
  bool Sample(int64_t t, const std::function<void()>& grab) {
    if (t == INT64_MIN) return true;
    if (t > end_ + EdgeTolerance(s_)) {
      s_.sampleAfter = std::min(s_.sampleAfter, t);
      return false;
    }
    if (t < start_) s_.sampleBefore = std::max(s_.sampleBefore, t);
    sampled_ |= t >= start_;
    grab();
    if (s_.forward && s_.found) return false;
    if (!clock_.Tick(t)) {
      aborted_ = true;
      return false;
    }
    return true;
  }
  // The scan's answer once the samples have stopped.
  bool Result() {
    if (aborted_) return false;
    if (s_.forward && s_.found) return true;
    return clock_.Finish() || s_.found;
  }
  bool Sampled() const { return sampled_; }  // a sample fell in the chunk

 private:
  FrameScanState& s_;
  SliceClock clock_;
  int64_t start_, end_;
  bool aborted_ = false;
  bool sampled_ = false;
};

void SetupFailure(FrontEnd& ui, const ScanSource& src, const char* label, const std::string& message) {
  ui.MessageBox(message, Buttons::Ok, Icon::Error);
  if (src.logging) WriteLog(std::string(label) + message);
}

// Keyframes of a program stream: its video packets as the splitter would
// deliver them, each timed by the first picture that starts in it.
bool ScanMpegKeyframes(FrontEnd& ui, const ScanSource& src, int64_t start, int64_t end, FrameScanState& s,
                       ScanProgress& progress) {
  const char* fail = kKeyframeSetupFailure;
  File in = File::OpenRead(src.path, AccessHint::RandomAccess);
  if (!in.IsOpen() || !src.index) {
    SetupFailure(ui, src, "FindNextKeyframe:  ", fail);
    return false;
  }
  const MpegPictureIndex& index = *src.index;
  const auto& pics = index.pictures();
  const int64_t from = index.SeekOffsetFor(start);
  // A partial index that lacks a packet the scan reaches: the answer is the
  // whole index's to give, and nothing is shown.
  if (index.ranOut()) return false;
  ChunkRun run(progress, s, start, end);
  std::vector<uint8_t> payload;
  bool stopped = false;
  for (const VideoPesEntry& e : index.packets()) {
    if (e.packOffset < from) continue;
    if (!index.Covers(from, e.packOffset + 1)) {
      index.NoteRanOut();
      return false;
    }
    if (e.firstPicture < 0 || e.firstPicture >= static_cast<int>(pics.size())) continue;
    const IndexedPicture& first = pics[e.firstPicture];
    // Anchor pictures come in time order: past the chunk's end, nothing
    // later can lie in it (a B-picture may still lie before its anchor).
    stopped = first.codingType != 3 && first.time > end + s.frameDuration;
    if (stopped) break;
    payload.resize(e.payloadLength);
    if (in.ReadAt(payload.data(), payload.size(), e.payloadOffset) != static_cast<int64_t>(payload.size())) {
      SetupFailure(ui, src, "FindNextKeyframe:  ", fail);
      return false;
    }
    const int64_t t = std::min(first.time, end);
    stopped = !run.Sample(t, [&] { KeyframeGrabberCB(s, payload.data(), payload.size(), first.time - start, false); });
    if (stopped) break;
  }
  if (!stopped && !index.Covers(from, INT64_MAX)) {
    index.NoteRanOut();
    return false;
  }
  return run.Result();
}

// Keyframes of a file whose packets come in another order than their
// pictures show, without stamps to tell when: decoded, each picture at its
// own time (a keyframe may show after B-pictures stored behind it).
bool ScanDecodedKeyframes(FrontEnd& ui, const ScanSource& src, int64_t start, int64_t end, FrameScanState& s,
                          ScanProgress& progress) {
  media::DecodePipeline pipe;
  media::PipelineOptions opts;  // no conversion: only the picture's kind is read
  if (!pipe.Open(src.path, opts) || !pipe.Seek(start)) {
    SetupFailure(ui, src, "FindNextKeyframe:  ", kKeyframeSetupFailure);
    return false;
  }
  ChunkRun run(progress, s, start, end);
  media::PipelineCallbacks cb;
  cb.video = [&](const media::VideoFrame& f) {
    return run.Sample(f.time, [&] { KeyframeGrabberCB(s, nullptr, 0, f.time - start, f.keyframe); });
  };
  pipe.Run(cb);
  return run.Result();
}

}  // namespace

void RecordFind(FrameScanState& s, int64_t t) {
  const int64_t tol = EdgeTolerance(s);
  // Hits just outside the chunk are pulled onto its edge: with a tolerance of 100000, -60000
  // becomes 0. Anything further out is rejected below, which also disposes of samples read before
  // the chunk's start.
  if (t < 0 && t >= -tol) t = 0;
  if (t > s.chunkLength && t <= s.chunkLength + tol) t = s.chunkLength;
  if (t < 0 || t > s.chunkLength) return;
  if (s.forward) {
    if (s.found) return;
    s.found = true;
    s.foundTime = t;
  } else {
    // Overwriting keeps the hit of the latest call, so the callers must deliver samples in time
    // order.
    s.found = true;
    s.foundTime = t;
  }
}

void KeyframeGrabberCB(FrameScanState& s, const uint8_t* data, size_t length, int64_t sampleTime, bool syncPoint) {
  if (s.forward && s.found) return;
  // Outside MPEG the caller has already judged the sample, and its bytes are not looked at.
  if (!s.mpegSource) {
    if (syncPoint) RecordFind(s, sampleTime);
    return;
  }
  int count = 0;
  // Six bytes are needed: the four of the start code and the two read below.
  for (size_t i = 0; i + 6 <= length; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1 || data[i + 3] != 0) continue;
    ++count;
    // The temporal reference is ten bits wide and the coding type is the three bits after it.
    // Bytes 01 48 give reference 5 and type 1, an I-picture.
    int reference = (data[i + 4] << 2) | (data[i + 5] >> 6);
    int type = (data[i + 5] >> 3) & 7;
    // This is the first picture of a new sample, the one sampleTime belongs to, so the waiting
    // I-picture is placed by the distance in references. Waiting 5 against 3 here puts it two
    // frames after sampleTime.
    if (s.pendingReference >= 0) {
      RecordFind(s, sampleTime + (s.pendingReference - reference) * s.frameDuration);
      s.pendingReference = -1;
    }
    if (type != 1) continue;
    if (count == 1) {
      RecordFind(s, sampleTime);
      continue;
    }
    // Its time follows from the next sample's first picture.
    s.pendingReference = reference;
    // Going on would resolve the reference against another picture of this same sample, whose time
    // is not sampleTime.
    return;
  }
}

void SolidFrameGrabberCB(FrameScanState& s, const uint8_t* frame, size_t length, int64_t sampleTime) {
  if (s.forward && s.found) return;
  const int64_t count = s.pixelCount;
  // A frame shorter than the picture cannot be judged.
  if (count <= 0 || length < static_cast<size_t>(count) * 3) return;
  // These limits serve the black test: all three bytes of a pixel must lie in 0 to 30.
  int lo[3] = {0, 0, 0}, hi[3] = {30, 30, 30};
  if (!s.black) {
    // For even sizes this is the pixel at the centre: at 320 x 240, 241 * 160 = 38560, which is
    // row 120, column 160. Very small pictures can put it outside the frame, hence the check that
    // follows.
    size_t ref = 3 * (static_cast<size_t>(s.pictureHeight + 1) * static_cast<size_t>(s.pictureWidth / 2));
    if (ref + 3 > length) return;
    for (int c = 0; c < 3; ++c) {
      // The limits are ints, so a reference byte of 250 gives 235 to 265 without wrapping round.
      lo[c] = frame[ref + c] - 15;
      hi[c] = frame[ref + c] + 15;
    }
  }
  const double needed = 0.95 * static_cast<double>(count);
  int64_t matches = 0;
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t* p = frame + 3 * i;
    if (InRange(p[0], lo[0], hi[0]) && InRange(p[1], lo[1], hi[1]) && InRange(p[2], lo[2], hi[2])) {
      ++matches;
    } else if (static_cast<double>(count - i + matches) < needed) {
      // The sum still counts the current pixel as a possible match, so the exit comes slightly
      // late but not too early: of 1000 pixels, the 52nd mismatch ends the loop.
      return;  // 95 % is out of reach
    }
  }
  // 0.95f widened to double is a little below 0.95, so exactly 950 matches in 1000 pass.
  if (static_cast<double>(matches) / static_cast<double>(count) > static_cast<double>(0.95f)) RecordFind(s, sampleTime);
}

bool ConfirmKeyframe(const std::string& codec, const uint8_t* data, size_t length) {
  // Calls visit with the index of the byte after a 00 00 01 prefix, until it accepts one. The loop
  // bound keeps that index and the one after it inside the data.
  auto startCodes = [&](auto&& visit) {
    for (size_t i = 0; i + 4 < length; ++i)
      if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && visit(i + 3)) return true;
    return false;
  };
  if (codec == "mpeg4") {  // a VOP coded as I
    return startCodes([&](size_t c) { return data[c] == 0xB6 && c + 1 < length && (data[c + 1] >> 6) == 0; });
  }
  if (codec == "mpeg1video" || codec == "mpeg2video") {
    // The coding type sits two bytes after the 00 code byte, in the same bits that
    // KeyframeGrabberCB reads.
    return startCodes([&](size_t c) { return data[c] == 0x00 && c + 2 < length && ((data[c + 2] >> 3) & 7) == 1; });
  }
  if (codec == "h264") {
    // A packet opening with 00 00 00 01 or 00 00 01 is handled as start-code data below; other
    // openings are read as a four-byte length.
    if (length >= 4 && ReadBE32(data) != 1 && (ReadBE32(data) >> 8) != 1) {
      // Length-prefixed NAL units.
      for (size_t i = 0; i + 4 < length;) {
        uint32_t n = ReadBE32(data + i);
        // NAL unit type 5 is a slice of an IDR picture.
        if ((data[i + 4] & 0x1F) == 5) return true;
        // A length reaching past the packet ends the walk before i is advanced by it.
        if (n > length - i - 4) break;
        i += 4 + n;
      }
      return false;
    }
    return startCodes([&](size_t c) { return (data[c] & 0x1F) == 5; });
  }
  // For other codecs the caller's key flag alone decides.
  return true;
}

bool FindNextKeyframe(FrontEnd& ui, const ScanSource& src, int64_t start, int64_t end, FrameScanState& s,
                      ScanProgress& progress) {
  if (src.mpeg) return ScanMpegKeyframes(ui, src, start, end, s, progress);
  media::DecodePipeline pipe;
  media::PipelineOptions opts;
  opts.video = false;  // compressed samples
  if (!pipe.Open(src.path, opts) || !pipe.Seek(start)) {
    SetupFailure(ui, src, "FindNextKeyframe:  ", kKeyframeSetupFailure);
    return false;
  }
  const std::string codec = pipe.VideoCodecName();
  if (pipe.ReordersUnstamped()) return ScanDecodedKeyframes(ui, src, start, end, s, progress);
  ChunkRun run(progress, s, start, end);
  media::PipelineCallbacks cb;
  cb.packet = [&](const media::VideoPacket& p) {
    return run.Sample(p.time, [&] {
      bool sync = p.keyFlag && ConfirmKeyframe(codec, p.data, p.size);
      KeyframeGrabberCB(s, p.data, p.size, p.time - start, sync);
    });
  };
  pipe.Run(cb);
  s.streamEnded = pipe.AtEnd();
  return run.Result();
}

namespace {

// The time of the last video packet before t, INT64_MIN when none.
int64_t LastPacketBefore(const std::string& path, int64_t t) {
  media::DecodePipeline pipe;
  media::PipelineOptions opts;
  opts.video = false;
  int64_t before = INT64_MIN;
  if (!pipe.Open(path, opts) || !pipe.Seek(t)) return before;
  media::PipelineCallbacks cb;
  cb.packet = [&](const media::VideoPacket& p) {
    if (p.time != INT64_MIN && p.time < t) before = std::max(before, p.time);
    return p.time == INT64_MIN || p.time < t;
  };
  pipe.Run(cb);
  return before;
}

}  // namespace

bool FindNextSolidframe(FrontEnd& ui, const ScanSource& src, int64_t start, int64_t end, FrameScanState& s,
                        ScanProgress& progress) {
  media::DecodePipeline pipe;
  media::PipelineOptions opts;
  opts.layout = media::PixelLayout::Bgr24BottomUp;
  opts.outWidth = src.pictureWidth;
  opts.outHeight = src.pictureHeight;
  bool ok = pipe.Open(src.path, opts);
  if (ok) ok = src.mpeg && src.index ? pipe.Seek(start, src.index->SeekOffsetFor(start)) : pipe.Seek(start);
  if (!ok) {
    SetupFailure(ui, src, "FindNextSolidframe:  ",
                 "ERROR:\n\nUnable to add the Source Filter to the graph.\nFrame detection function can not be used");
    return false;
  }
  ChunkRun run(progress, s, start, end);
  media::PipelineCallbacks cb;
  cb.video = [&](const media::VideoFrame& f) {
    return run.Sample(f.time, [&] { SolidFrameGrabberCB(s, f.pixels, f.size, f.time - start); });
  };
  pipe.Run(cb);
  s.streamEnded = pipe.AtEnd();
  // Seek drops the decoded frames before the chunk: a reverse scan learns
  // where the one before it lies from the packets.
  if (!s.forward && !run.Sampled()) s.sampleBefore = LastPacketBefore(src.path, start);
  return run.Result();
}

namespace {

// a + b and a - b held to the range of int64_t: positions come from the
// command line and from header lengths that may not be representable.
int64_t SaturatedAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}
int64_t SaturatedSub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// The scan's bounds: the request's, no further than what the file holds,
// never before the start of the video.
struct ScanBounds {
  int64_t low = 0;
  int64_t high = 0;
};

// The next chunk from pos in the scan's direction; last when it reaches a
// bound. False when no chunk is left (the bounds hold nothing).
bool NextChunk(const ScanBounds& b, bool forward, int64_t chunk, int64_t pos, int64_t& start, int64_t& end,
               bool& last) {
  last = false;
  if (forward) {
    start = pos;
    end = SaturatedAdd(pos, chunk);
    if (end > b.high) {
      end = b.high;
      last = true;
    }
  } else {
    start = SaturatedSub(pos, chunk);
    end = pos;
    if (start < b.low) {
      start = b.low;
      last = true;
    }
  }
  return end >= start;
}

// Where the scan goes on after a chunk that held no target: the chunk's far
// end, or the nearest sample beyond the next chunk. A damaged header can
// put frames billions of seconds apart, and the scan then steps from frame
// to frame, not through every empty chunk between.
int64_t NextPosition(bool forward, int64_t chunk, int64_t start, int64_t end, const FrameScanState& s) {
  if (forward) return s.sampleAfter != INT64_MAX && s.sampleAfter > SaturatedAdd(end, chunk) ? s.sampleAfter : end;
  return s.sampleBefore != INT64_MIN && s.sampleBefore < SaturatedSub(start, chunk) ? s.sampleBefore + 1 : start;
}

}  // namespace

std::optional<int64_t> DetectFrame(FrontEnd& ui, const ScanSource& src, const DetectRequest& req,
                                   ScanProgress& progress) {
  if (req.type == FrameType::None) {
    ui.MessageBox("No frame-type is selected for detection.", Buttons::Ok, Icon::Error);
    return std::nullopt;
  }
  const bool keyframes = req.type == FrameType::Keyframe;
  FrameScanState s;
  s.forward = req.forward;
  s.mpegSource = keyframes && src.mpeg;
  s.black = req.type == FrameType::Black;
  s.pixelCount = src.pictureArea;
  s.pictureWidth = src.pictureWidth;
  s.pictureHeight = src.pictureHeight;
  s.frameDuration = src.frameDuration;
  const int64_t chunk = keyframes ? kKeyframeChunk : kSolidFrameChunk;

  // A start past the file's real end scans from that end: a header's
  // length is not trusted.
  const int64_t contentEnd = ContentEnd(src, src.frameDuration);
  const ScanBounds bounds{std::max<int64_t>(req.defaultStart, 0), std::min(req.defaultStop, contentEnd)};
  int64_t pos = std::clamp<int64_t>(req.position, 0, std::max<int64_t>(contentEnd, 0));
  for (;;) {
    int64_t start = 0, end = 0;
    bool last = false;
    if (!NextChunk(bounds, req.forward, chunk, pos, start, end, last)) break;
    // "Abort Scan" pressed before the next chunk begins.
    if (progress.Poll()) return std::nullopt;
    s.chunkLength = end - start;
    s.found = false;
    s.foundTime = 0;
    s.pendingReference = -1;
    s.sampleBefore = INT64_MIN;
    s.sampleAfter = INT64_MAX;
    s.streamEnded = false;
    bool ok = keyframes ? FindNextKeyframe(ui, src, start, end, s, progress)
                        : FindNextSolidframe(ui, src, start, end, s, progress);
    if (!ok) return std::nullopt;
    if (s.found) {
      int64_t target = start + s.foundTime;
      if (target == pos)
        ui.MessageBox(keyframes ? "The current frame is a keyframe. " : "The current frame is a target frame. ",
                      Buttons::Ok, Icon::Information);
      return target;
    }
    // Nothing past this chunk: the rest up to a header's length is empty.
    if (last || (req.forward && s.streamEnded && s.sampleAfter == INT64_MAX)) break;
    pos = NextPosition(req.forward, chunk, start, end, s);
  }
  ui.MessageBox(keyframes ? "No further keyframes detected in this direction"
                          : "No further target frames detected in this direction",
                Buttons::Ok, Icon::Information);
  return std::nullopt;
}

}  // namespace tess::preview
