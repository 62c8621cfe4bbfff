#pragma once
// Writes a Type-1 DV-AVI file: one 'iavs'/'dvsd' stream whose '00__' chunks
// are whole DV frames (audio inside), with a DVINFO format block, an idx1
// index over the first RIFF, and the OpenDML index (a super index 'indx'
// in the stream header, an 'ix00' per RIFF, AVIX extensions after the first
// RIFF), so files of any size open. libavformat cannot write this form.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/dv_avi.h"
#include "media_core/avi_layout.h"
#include "platform/file.h"

namespace tess {

class CType1AviWriter {
 public:
  struct Format {
    uint32_t rate = 25;  // frames per second = rate / scale
    uint32_t scale = 1;
    uint32_t width = 720;
    uint32_t height = 576;
    DVINFO info;
  };
  // A RIFF is closed once the next frame would take it past this size.
  static constexpr int64_t kRiffLimit = int64_t(1) << 30;

  // The file's layout: a planner counts a segment's bytes with it, and the
  // writer closes its RIFFs where it says.
  static AviLayout Layout(int64_t riffLimit = kRiffLimit);

  explicit CType1AviWriter(int64_t riffLimit = kRiffLimit);
  // Discards the file when Finish has not succeeded.
  ~CType1AviWriter();
  CType1AviWriter(const CType1AviWriter&) = delete;
  CType1AviWriter& operator=(const CType1AviWriter&) = delete;

  // Creates path (replacing any file of that name). false with errno set.
  bool Open(const std::string& path, const Format& format);
  bool AddFrame(const uint8_t* data, size_t size);
  // Writes the indexes and the final header fields and closes the file.
  bool Finish();
  // Closes and deletes the file.
  void Discard();

  int64_t frameCount() const { return total_frames_; }
  int riffCount() const { return int(super_.size()) + (riff_open_ ? 1 : 0); }
  const std::string& path() const { return path_; }
  // The errno of the first failed create, write or close of the file; 0
  // when the file itself never failed (a refused frame is no file fault).
  int writeError() const { return write_error_; }

 private:
  struct Entry {
    int64_t dataOffset;
    uint32_t size;
  };
  struct SuperEntry {
    int64_t offset;
    uint32_t size;
    uint32_t duration;
  };
  bool StartRiff(bool first);
  bool CloseRiff();
  bool WriteHeader();
  bool PatchHeader();
  bool Put(const void* data, size_t n);
  // ok, after taking errno when a file call failed.
  bool Io(bool ok);
  bool Io(const Status& s);

  int64_t riff_limit_;
  AviSizeCounter size_;
  File file_;
  std::string path_;
  Format format_;
  bool riff_open_ = false;
  bool finished_ = false;
  int write_error_ = 0;
  int64_t pos_ = 0;                // end of what was written
  int64_t riff_start_ = 0;         // offset of the current 'RIFF'
  int64_t movi_start_ = 0;         // offset of the current movi 'LIST'
  std::vector<Entry> entries_;     // the current RIFF's frames
  std::vector<Entry> first_riff_;  // kept for idx1
  std::vector<SuperEntry> super_;
  int64_t total_frames_ = 0;
  uint32_t max_frame_ = 0;
};

}  // namespace tess
