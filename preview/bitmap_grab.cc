/*
 * Saves one decoded video frame as an uncompressed 24-bit BMP file. GrabBitmap settles the file
 * name first, then opens and seeks a decode pipeline, takes a single frame from its callback, has
 * BuildBitmap put the headers before the pixels and writes the result. The pipeline is asked for
 * bottom-up B,G,R, the order BMP files store, so rows are copied without flipping or swapping.
 */
#include "preview/bitmap_grab.h"

#include <cerrno>
#include <cstring>

#include "job/frontend.h"
#include "job/log.h"
#include "media/decode_pipeline.h"
#include "platform/file.h"
#include "platform/file_util.h"
#include "preview/mpeg_picture_index.h"
#include "preview/preview_source.h"

namespace tess::preview {
namespace {

// BMP fields are little-endian whatever the machine: 0x1234 is stored as 34 12. The caller makes
// sure that b reaches at + 1.
void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}

void GrabError(FrontEnd& ui, const GrabSource& src, const std::string& message) {
  ui.MessageBox(message, Buttons::Ok, Icon::Error);
  if (src.logging) WriteLog("GrabBitmap:  " + message);
}

}  // namespace

// Adding 3 and clearing the two low bits rounds up: width 5 gives 15 + 3 = 18, then 16; width 4
// stays at 12.
int BitmapRowStride(int width) { return (width * 3 + 3) & ~3; }

std::vector<uint8_t> BuildBitmap(const uint8_t* frame, int width, int height) {
  const size_t stride = static_cast<size_t>(BitmapRowStride(width));
  const size_t row = static_cast<size_t>(width) * 3;
  const size_t data = stride * static_cast<size_t>(height);
  // The zero fill supplies the padding bytes and the header fields not set below, among them
  // compression, where 0 means uncompressed. A 5 by 2 picture has 16-byte rows, 32 data bytes and
  // a file of 86.
  std::vector<uint8_t> b(kBitmapHeaderSize + data, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, static_cast<uint32_t>(data + kBitmapHeaderSize));
  Put32(b, 10, kBitmapHeaderSize);
  Put32(b, 14, 40);
  Put32(b, 18, static_cast<uint32_t>(width));
  Put32(b, 22, static_cast<uint32_t>(height));  // positive: rows bottom-up
  Put16(b, 26, 1);
  Put16(b, 28, 24);
  // Each row padded to 4 bytes, as every bitmap reader expects.
  for (int y = 0; y < height; ++y)
    std::memcpy(b.data() + kBitmapHeaderSize + stride * static_cast<size_t>(y), frame + row * static_cast<size_t>(y),
                row);
  return b;
}

std::string WithBitmapExtension(const std::string& name) {
  if (name.size() >= 4 && ToUpper(name.substr(name.size() - 4)) == ".BMP") return name;
  return name + ".BMP";
}

bool GrabBitmap(FrontEnd& ui, const GrabSource& src, int64_t position, const ChooseBitmapName& choose) {
  std::string name;
  // Ends with a name that is free; a refused overwrite or a failed delete asks again.
  for (;;) {
    std::optional<std::string> chosen = choose();
    if (!chosen || chosen->empty()) {
      ui.MessageBox("Frame capture not performed.", Buttons::Ok, Icon::Information);
      return false;
    }
    name = WithBitmapExtension(*chosen);
    if (!FileExists(name)) break;
    Answer a = ui.MessageBox("A file with this name already exists.\n\nDo you want to overwrite this file?        ",
                             Buttons::YesNo, Icon::Error, DefaultButton::Second);
    if (a == Answer::Yes && DeleteFile(name).ok() && !FileExists(name)) break;
  }

  media::DecodePipeline pipe;
  media::PipelineOptions opts;
  opts.layout = media::PixelLayout::Bgr24BottomUp;
  opts.outWidth = src.pictureWidth;
  opts.outHeight = src.pictureHeight;
  bool ok = PictureArea(src.pictureWidth, src.pictureHeight) > 0 && pipe.Open(src.path, opts);
  if (ok) ok = src.mpeg && src.index ? pipe.Seek(position, src.index->SeekOffsetFor(position)) : pipe.Seek(position);
  if (!ok) {
    GrabError(ui, src, "ERROR:\n\nUnable to add the Source Filter to the graph.\nBitmap grab function can not be used");
    return false;
  }
  // Past the last frame the file holds there is nothing to capture, even
  // where the decoder hands over a picture without a time.
  std::vector<uint8_t> frame;
  // The frame duration comes from the opened pipeline, so this check has to follow Open. A
  // position equal to the end already counts as past the last frame.
  if (position >= ContentEnd(src, FrameDurationUnits(pipe.FrameRate()))) {
    ui.MessageBox("Frame capture not performed.", Buttons::Ok, Icon::Information);
    return false;
  }
  media::PipelineCallbacks cb;
  cb.video = [&](const media::VideoFrame& f) {
    frame.assign(f.pixels, f.pixels + f.size);
    return false;  // one shot
  };
  pipe.Run(cb);
  // When no frame arrived the vector is empty and fails here too. BuildBitmap reads width * height
  // * 3 bytes without a check of its own, so the size must match exactly.
  if (frame.size() != static_cast<size_t>(src.pictureWidth) * src.pictureHeight * 3) {
    ui.MessageBox("Frame capture not performed.", Buttons::Ok, Icon::Information);
    return false;
  }
  std::vector<uint8_t> bmp = BuildBitmap(frame.data(), src.pictureWidth, src.pictureHeight);
  File out = File::Create(name);
  int err = 0;
  if (!out.IsOpen()) {
    err = errno;
  } else if (!out.Write(bmp.data(), bmp.size())) {
    // errno is saved first because Close and DeleteFile may change it.
    err = errno;
    out.Close();
    DeleteFile(name);
  } else if (!out.Close()) {
    err = errno;
    DeleteFile(name);
  }
  if (err != 0) {
    GrabError(ui, src,
              "ERROR:\n\nWrite error on file:  " + name + "  -  " + GetSystemErrorText(err) +
                  "\nFrame capture not performed.");
    return false;
  }
  return true;
}

}  // namespace tess::preview
