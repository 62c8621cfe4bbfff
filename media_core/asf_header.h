#pragma once
// Reading what the DVR-MS route needs straight from an ASF file: stream
// counts, picture size, encryption, duration and preroll from the header
// objects, and the frame rate from the first MPEG-2 sequence header.

#include <cstdint>
#include <string>

namespace tess {

class FrontEnd;

class CAsfHeaderInfo {
 public:
  // ui shows this reader's messages; none: they are not shown.
  explicit CAsfHeaderInfo(FrontEnd* ui = nullptr);
  virtual ~CAsfHeaderInfo();

  bool ReadHeaderObjects(const std::string& path);
  bool IsDvrMsFile(const std::string& path);
  bool GetASF_CompressionData(const std::string& path);
  // Needs headerSize from GetASF_CompressionData; 0 when it cannot be found.
  double GetMPEG2_Framerate(const std::string& path);

  int videoStreamCount = 0;
  int audioStreamCount = 0;
  int videoWidth = 0;
  int videoHeight = 0;
  bool videoEncrypted = false;
  int64_t playDuration = 0;  // 100-ns units
  int64_t headerSize = 0;    // at most kMaxHeaderBytes
  int64_t preroll = 0;       // milliseconds
  uint8_t headerObject[30] = {};
  uint8_t fileProperties[104] = {};
  uint8_t streamProperties[78] = {};
  uint8_t currentObject[24] = {};
  uint8_t videoFormatData[51] = {};
  uint8_t audioFormatData[18] = {};

  static constexpr int64_t kMaxHeaderBytes = 10485760;

 private:
  void Message(const std::string& text);
  FrontEnd* ui_;
};

}  // namespace tess
