#pragma once
// The container route's view of the source's first video stream: every
// frame in display order with its time stamp and decode position, read once
// from the packets, and the cut of a range of them planned from it.

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

namespace tess {

struct ContainerFrame {
  int64_t pts = 0;       // the stream's time base
  int64_t duration = 0;  // the packet's, 0 when unknown
  int64_t decode = 0;    // position in decode order
  bool idr = false;      // resets the decoder: a copy may begin here
  bool entry = false;    // a decoder may begin here though no copy may (idr implies it)
  bool hidden = false;   // before the source's edit list starts: decoded, never shown
};

struct ContainerIndex {
  AVRational timeBase{1, 1};
  std::vector<ContainerFrame> frames;    // display order
  std::vector<int64_t> displayOfDecode;  // inverse of frames[].decode
  int64_t reorder = 0;                   // most places a frame is decoded ahead of where it shows
  int maxBRun = 0;                       // longest run decoded after a frame shown later than them
  int gop = 1;                           // longest distance between decoder resets, in frames
  std::vector<int> usedIds;              // parameter set ids the stream itself carries
  int64_t shownFrom = 0;                 // the first frame shown; those before are hidden

  // Seconds from the first shown frame's start to frame i's (i may be the
  // count: the end of the last frame).
  double Seconds(size_t i) const;
  // The display index of the frame with time stamp pts, -1 when none.
  int64_t DisplayOf(int64_t pts) const;
  // The display index of the first frame starting at or after t seconds.
  size_t FirstAtOrAfter(double t) const;
};

// Builds index.frames from packets given in decode order; false with a
// reason when time stamps are missing or repeated.
bool FinishIndex(ContainerIndex& index, std::string* why);

// One run of frames the cut decodes and encodes again: display [lo, hi),
// decoded from packets [from, to) in decode order.
struct CutRun {
  int64_t lo = 0, hi = 0, from = 0, to = 0;
  bool empty() const { return hi <= lo; }
};

// Display frames [fs, fe): head re-encoded up to the first decoder reset,
// packets [copyFrom, copyTo) copied but for the first reset's leading
// pictures (those shown before copyShownFrom, `leading` of them, right
// after it in decode order), tail re-encoded from the last reset.
struct CutPlan {
  bool ok = false;
  std::string why;
  CutRun head, tail;
  int64_t copyFrom = 0, copyTo = 0;
  int64_t copyShownFrom = 0, copyLast = -1;  // display frames [copyShownFrom, copyLast] are copied
  int64_t leading = 0;
  int64_t firstPacket() const;  // the first packet read, in decode order
  int64_t endPacket() const;    // one past the last
};

CutPlan PlanContainerCut(const ContainerIndex& index, int64_t fs, int64_t fe);

}  // namespace tess
