/*
 * Collects stream counts, format data and timing from an ASF header, and a frame rate from the
 * MPEG-2 data behind it. ReadHeaderObjects walks the header and copies raw object bytes into
 * members; IsDvrMsFile and GetASF_CompressionData each run it first and decode from those copies.
 * GetMPEG2_Framerate opens the file again and searches from headerSize on, which
 * GetASF_CompressionData sets.
 */
#include "media_core/asf_header.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "job/frontend.h"
#include "job/log.h"
#include "media_core/asf_format.h"
#include "platform/file.h"
#include "platform/file_util.h"

namespace tess {
namespace {

using asf::kAudioStreamGuid;
using asf::kFilePropertiesGuid;
using asf::kHeaderGuid;
using asf::kStreamPropertiesGuid;
using asf::kVideoStreamGuid;
using asf::LE32;
using asf::LE64;

constexpr size_t kFramerateBlock = 10485760;

}  // namespace

CAsfHeaderInfo::CAsfHeaderInfo(FrontEnd* ui) : ui_(ui) {}
CAsfHeaderInfo::~CAsfHeaderInfo() = default;

void CAsfHeaderInfo::Message(const std::string& text) {
  if (ui_) ui_->MessageBox(text, Buttons::Ok, Icon::Error);
}

// True means the header object was recognised, even if the walk over the objects inside it stopped
// early, so callers look at the stream counts to learn what was found.
bool CAsfHeaderInfo::ReadHeaderObjects(const std::string& path) {
  File f = File::OpenRead(path, AccessHint::Normal);
  if (!f.IsOpen()) {
    Message("ERROR:\n\nUnable to open file:  " + path + "  \n\nSmart Split operation can not continue.");
    return false;
  }
  std::vector<uint8_t> buf;
  try {
    buf.resize(size_t(kMaxHeaderBytes));
  } catch (const std::bad_alloc&) {
    Message("ERROR:\n\nUnable to allocate memory for operation! \nSmart Split operation can not continue.");
    return false;
  }
  const std::string invalid =
      "ERROR:\n\nInvalid ASF Header in file:  " + path + "  \n\nSmart Split operation can not continue.";
  int64_t got = f.Read(headerObject, sizeof headerObject);
  if (got != int64_t(sizeof headerObject) || std::memcmp(headerObject, kHeaderGuid, 16) != 0) {
    Message(invalid);
    return false;
  }
  uint64_t size = LE64(headerObject + 16);
  // The size comes from the file, so it is capped to the buffer before the read. The capped value
  // also goes back into headerObject, because GetASF_CompressionData decodes headerSize from
  // there.
  if (size > uint64_t(kMaxHeaderBytes)) {
    size = uint64_t(kMaxHeaderBytes);
    for (int i = 0; i < 8; ++i) headerObject[16 + i] = uint8_t(size >> (8 * i));
  }
  // Reading from 0 again makes offsets in buf equal offsets in the file. A failed or short read is
  // not reported: it lowers limit, and with n = 0 the walk does not start.
  int64_t n = f.ReadAt(buf.data(), size_t(size), 0);
  f.Close();
  if (n < 0) n = 0;
  // Every copy below stays within the bytes actually read and the header's
  // own size; an object size below 24 ends the walk (it would not advance).
  const uint64_t limit = std::min<uint64_t>(size, uint64_t(n));
  // The header object's own fields take 30 bytes: GUID 16, size 8, object count 4, reserved 2.
  uint64_t off = 30;
  while (off < size && off + 24 <= limit) {
    const uint8_t* obj = buf.data() + off;
    std::memcpy(currentObject, obj, 24);
    uint64_t objSize = LE64(obj + 16);
    if (objSize < 24) break;
    const uint64_t room = limit - off;
    if (std::memcmp(obj, kFilePropertiesGuid, 16) == 0) {
      if (room < sizeof fileProperties || objSize < sizeof fileProperties) break;
      std::memcpy(fileProperties, obj, sizeof fileProperties);
    } else if (std::memcmp(obj, kStreamPropertiesGuid, 16) == 0) {
      if (room < sizeof streamProperties || objSize < sizeof streamProperties) break;
      std::memcpy(streamProperties, obj, sizeof streamProperties);
      if (std::memcmp(obj + 24, kAudioStreamGuid, 16) == 0) {
        // Format data starts at 78, after the 24-byte object header and 54 bytes of fixed fields,
        // so audio needs 78 + 18 = 96 bytes. Stopping before the increment means a counted stream
        // has had its format data copied.
        if (room < 78 + sizeof audioFormatData) break;
        std::memcpy(audioFormatData, obj + 78, sizeof audioFormatData);
        ++audioStreamCount;
      } else if (std::memcmp(obj + 24, kVideoStreamGuid, 16) == 0) {
        if (room < 78 + sizeof videoFormatData) break;
        std::memcpy(videoFormatData, obj + 78, sizeof videoFormatData);
        ++videoStreamCount;
        // Byte 73 is the high half of the little-endian 16-bit flags at 72, so 0x80 here is bit
        // 15, the encrypted content flag.
        videoEncrypted = (obj[73] & 0x80) != 0;
      }
    }
    // Compared by subtraction because off + objSize could wrap for a huge size; the loop condition
    // keeps off below size. It comes after the copies, so an object claiming too much still yields
    // its fields.
    if (objSize > size - off) break;
    off += objSize;
  }
  WriteLog("ReadHeaderObjects: Video Stream Count", videoStreamCount);
  WriteLog("ReadHeaderObjects: Audio Stream Count", audioStreamCount);
  return true;
}

bool CAsfHeaderInfo::IsDvrMsFile(const std::string& path) {
  if (!ReadHeaderObjects(path) || videoStreamCount < 1) return false;
  // biCompression: the BITMAPINFOHEADER starts 11 bytes into the format data.
  const uint8_t* c = videoFormatData + 11 + 16;
  // Four characters and the terminator strcmp needs. Case is ignored but the blank counts: "dvr "
  // matches, "dvr1" does not.
  char code[5];
  for (int i = 0; i < 4; ++i) code[i] = char(std::toupper(c[i]));
  code[4] = 0;
  return std::strcmp(code, "DVR ") == 0;
}

bool CAsfHeaderInfo::GetASF_CompressionData(const std::string& path) {
  if (!ReadHeaderObjects(path)) return false;
  headerSize = int64_t(LE64(headerObject + 16));
  playDuration = int64_t(LE64(fileProperties + 64));
  preroll = int64_t(LE64(fileProperties + 80));
  if (videoStreamCount == 0) {
    Message("ERROR:\n\nDVR-MS file does not contain a video stream.\nSmart Split operation can not continue.");
    return false;
  }
  // The cast to int32_t keeps the sign: a BITMAPINFOHEADER height may be negative for a top-down
  // picture.
  videoWidth = int(int32_t(LE32(videoFormatData + 11 + 4)));
  videoHeight = int(int32_t(LE32(videoFormatData + 11 + 8)));
  WriteLog("GetASF_CompressionData: Video Width", videoWidth);
  WriteLog("GetASF_CompressionData: Video Height", videoHeight);
  return true;
}

double CAsfHeaderInfo::GetMPEG2_Framerate(const std::string& path) {
  File f = File::OpenRead(path, AccessHint::Sequential);
  if (!f.IsOpen()) {
    Message("WARNING:\n\nUnable to open file:  " + path + "  \n\nVideo frame rate can not be determined.");
    return 0.0;
  }
  std::vector<uint8_t> buf;
  try {
    buf.resize(kFramerateBlock);
  } catch (const std::bad_alloc&) {
    Message("WARNING:\n\nUnable to allocate memory for operation! \nVideo frame rate can not be determined.");
    return 0.0;
  }
  auto seekFailed = [&] {
    Message("WARNING:\n\nUnable to seek in file:  " + path + "  -  " + GetSystemErrorText() +
            " \n\nVideo frame rate can not be determined.");
    return 0.0;
  };
  auto readFailed = [&] {
    Message("WARNING:\n\nUnable to read file:  " + path + "  -  " + GetSystemErrorText() +
            " \n\nVideo frame rate can not be determined.");
    return 0.0;
  };
  // First 00 00 01 B3 in buf[0, n).
  auto findSeq = [&](int64_t n) -> int64_t {
    for (int64_t i = 0; i + 4 <= n; ++i)
      if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1 && buf[i + 3] == 0xB3) return i;
    return -1;
  };
  int64_t blockPos = headerSize;
  if (f.Seek(blockPos, SeekMethod::Begin) < 0) return seekFailed();
  int64_t at = -1;
  for (;;) {
    int64_t n = f.Read(buf.data(), buf.size());
    if (n < 0) return readFailed();
    if (n == 0) {
      Message("WARNING:\n\nNo MPEG SEQUENCE Headers were detected. \nVideo frame rate can not be determined.");
      return 0.0;
    }
    at = findSeq(n);
    if (at >= 0) break;
    // Advances by the bytes read, not the buffer size, so blockPos + at stays a true file offset
    // after a short read.
    blockPos += n;
  }
  // Reads again from the start code itself, since a match in a block's last 4 bytes would leave
  // the fields after it out of the buffer.
  if (f.Seek(blockPos + at, SeekMethod::Begin) < 0) return seekFailed();
  int64_t n = f.Read(buf.data(), buf.size());
  if (n < 0) return readFailed();
  int64_t h = findSeq(n);
  if (h < 0 || h + 8 > n) {
    Message("WARNING:\n\nUnable to realign Sequence Header. \nVideo frame rate can not be determined.");
    return 0.0;
  }
  const uint8_t* s = buf.data() + h;
  // After the start code come 12 bits of width, 12 of height, 4 of aspect ratio and 4 of rate
  // code. Bytes 2D 01 E0 24 give 0x2D0 = 720, 0x1E0 = 480 and code 4, which is 30000/1001.
  int code = s[7] & 0x0F;
  int width = (int(s[4]) << 4) | (s[5] >> 4);
  int height = (int(s[5] & 0x0F) << 8) | s[6];
  static const double kRates[9] = {0.0,  24000.0 / 1001.0, 24.0, 25.0, 30000.0 / 1001.0, 30.0,
                                   50.0, 60000.0 / 1001.0, 60.0};
  // Codes 0 and 9 to 15 have no rate in the table; they leave 0.0, the same result as a failed
  // search.
  double rate = 0.0;
  if (code >= 1 && code <= 8) {
    rate = kRates[code];
  } else {
    WriteLog("GetMPEG2_Framerate: Invalid Picture Rate", code);
    Message("WARNING:\n\nThe DVR-MS video stream is using an illegal frame rate.");
  }
  WriteLog("GetMPEG2_Framerate: Video Stream Width [from elemental stream]", width);
  WriteLog("GetMPEG2_Framerate: Video Stream Height [from elemental stream]", height);
  return rate;
}

}  // namespace tess
