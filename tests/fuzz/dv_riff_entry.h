#pragma once
// Entry point over the DV-AVI readers: the RIFF walk of the stream headers,
// the DV frame packs, the type and declared audio of a file, and the
// segment render and audio check over the bytes as a file. Any outcome is
// allowed except a crash or a read outside a buffer. Used by the libFuzzer
// target and the replay test.

#include <cstdint>
#include <string>

#include "job/job_record.h"
#include "media/dv_audio_check.h"
#include "media/dv_avi.h"
#include "media/dv_render.h"
#include "platform/file.h"
#include "tests/fuzz/mpeg_scan_entry.h"

namespace tess::fuzzing {

// The pure parsers on the bytes as they are, and from a few offsets in.
inline int RunDvBufferCase(const uint8_t* data, size_t size) {
  const int type = DvAviTypeOf(data, size);
  OpensAsAvi(data, size);
  AviIndexEntriesSound(data, size);
  DvSequencesInPlace(data, size);
  NearestDvFrameChunk(data, size, size / 2, kDvSequenceBytes, 0);
  if (auto h = ParseAviHeaders(data, size)) {
    for (const AviStreamInfo& s : h->streams) LoadDvInfo(s.format.data(), s.format.size());
  }
  for (size_t at : {size_t(0), size_t(8), size_t(80), size_t(12000)}) {
    if (at >= size) break;
    if (auto f = ParseDvFrame(data + at, size - at)) DvPackSampleRate(f->info.dwDVAAuxSrc);
  }
  return type;
}

// The readers through a file in dir (private; may hold output). withMedia
// also runs the render and the audio check, which go through the media
// libraries.
inline void RunDvFileCase(const uint8_t* data, size_t size, const std::string& dir, bool withMedia) {
  const int type = RunDvBufferCase(data, size);
  const std::string path = dir + "/in.avi";
  {
    File f = File::Create(path);
    if (size) f.Write(data, size);
  }
  MpegFuzzFrontEnd ui;
  ReadDvAviType(ui, path);
  DvAviDeclaredAudioType(path);
  AviIndexEntriesSound(path);
  if (!withMedia) return;
  JobRecord job;
  job.ui = &ui;
  for (bool force1 : {false, true}) {
    job.ForceToType1DVAVI_Format.value = force1;
    DvRenderRequest r;
    r.sourcePath = path;
    r.segmentPath = dir + "/seg.avi";
    r.start = 0.04;
    r.stop = 1.0;
    r.duration = 1.0;
    r.type1DvAvi = type == 1;
    Render_DV_Segment(job, r);
    DeleteFile(r.segmentPath);
  }
  MediaType audio = PcmAudioType(2, 32000, 16);
  ValidateDV_AudioSampleRate(job, path, type == 1, 0, 0, audio);
}

}  // namespace tess::fuzzing
