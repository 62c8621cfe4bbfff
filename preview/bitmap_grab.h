#pragma once
// "Grab": the frame at the preview's position saved as a 24-bit bitmap.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "preview/picture_source.h"

namespace tess {
class FrontEnd;
}

namespace tess::preview {

inline constexpr int kBitmapHeaderSize = 54;

// Bytes per row in the file: 3 per pixel, padded to a multiple of 4.
int BitmapRowStride(int width);
// The whole file: headers and the rows of a bottom-up B,G,R frame of
// width * height pixels without padding (frame holds width * height * 3 bytes).
std::vector<uint8_t> BuildBitmap(const uint8_t* frame, int width, int height);
// name with ".BMP" appended unless it already ends in .bmp (any case).
std::string WithBitmapExtension(const std::string& name);

using GrabSource = PictureSource;

// The file name dialog: the chosen name, or nothing when cancelled.
using ChooseBitmapName = std::function<std::optional<std::string>()>;

// Asks for the name (again after an overwrite refused), decodes the frame
// at position and writes it. True when the file was written.
bool GrabBitmap(FrontEnd& ui, const GrabSource& src, int64_t position, const ChooseBitmapName& choose);

}  // namespace tess::preview
