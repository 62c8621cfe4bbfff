#pragma once
// The facts the preview tools need about one source, gathered once, and the
// position texts the preview shows.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "preview/bitmap_grab.h"
#include "preview/frame_scan.h"
#include "preview/mpeg_picture_index.h"

namespace tess::preview {

// "%d:%07.4f": minutes and seconds of a position in 100-ns units.
std::string TimeText(int64_t t);
// The frame shown at t: t x 1e-7 x frameRate + 0.1, truncated.
int FrameNumber(int64_t t, double frameRate);
// "%s  -  %d": the time text and the frame number.
std::string PositionText(int64_t t, double frameRate);
// One frame in 100-ns units, round(1e7 / frameRate); 0 when the rate is 0.
int64_t FrameDurationUnits(double frameRate);
// Seconds to 100-ns units, rounded (add 0.5, truncate).
int64_t SecondsToUnits(double seconds);

struct PreviewSource {
  std::string path;
  bool mpeg = false;
  std::shared_ptr<const MpegPictureIndex> index;  // MPEG only
  double frameRate = 0.0;
  int width = 0;
  int height = 0;
  double sampleAspect = 1.0;  // a pixel's width over its height
  int64_t duration = 0;
  int64_t frameDuration = 0;

  ScanSource Scan(bool logging = false) const;
  GrabSource Grab(bool logging = false) const;
};

// Pixels of a width x height picture; 0 when its frame of 3-byte pixels
// would not fit an int (such a picture cannot be judged or saved).
int PictureArea(int width, int height);

// Where what the file really holds ends: past its last video packet (the
// last picture of our own index for MPEG-1), whatever its headers say.
// INT64_MAX when that cannot be told (the file cannot be read, or its
// packets carry no times).
int64_t ContentEnd(const PictureSource& src, int64_t frameDuration);

// Why OpenPreviewSource failed, for callers whose message depends on it.
enum class PreviewOpenFailure { None, Open, Index, NoMpegPicture };

// The stretch of times (100-ns units) that one question is about.
struct TimeSpan {
  int64_t from = 0;
  int64_t to = 0;
};

// Makes an MPEG-1 source's picture index for its frame rate; null with the
// reason, and whether the file held no picture, when it cannot.
using MakeIndex =
    std::function<std::shared_ptr<const MpegPictureIndex>(double frameRate, std::string* error, bool* noPicture)>;

// Opens path and reads its facts; an MPEG-1 program stream gets its
// picture index (reused from index when given, else from makeIndex when
// given; with around, a partial one for those times where the file allows
// it). False with a reason.
bool OpenPreviewSource(const std::string& path, PreviewSource& out, std::string* error,
                       std::shared_ptr<const MpegPictureIndex> index = nullptr, PreviewOpenFailure* failure = nullptr,
                       const TimeSpan* around = nullptr, const MakeIndex& makeIndex = {});

}  // namespace tess::preview
