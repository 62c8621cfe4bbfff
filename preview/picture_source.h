#pragma once
// What every preview tool that decodes the source reads: the file, its
// mode and its picture.

#include <string>

namespace tess::preview {

class MpegPictureIndex;

struct PictureSource {
  std::string path;
  bool mpeg = false;
  const MpegPictureIndex* index = nullptr;  // MPEG: the job's picture index
  int pictureWidth = 0;
  int pictureHeight = 0;
  bool logging = false;
};

}  // namespace tess::preview
