#pragma once
// Entry points over the MPEG scanners, the cut point search, the header
// writer, source format detection and the ASF header reader. The input bytes
// become the source file; every outcome (including the fatal ones, which
// here throw instead of ending the process) is allowed except a crash or a
// read outside a buffer. Used by the libFuzzer targets and the replay test.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/source_format.h"
#include "job/frontend.h"
#include "job/job_record.h"
#include "media_core/asf_header.h"
#include "media_core/media_services.h"
#include "mpeg/byte_patterns.h"
#include "mpeg/cut_point.h"
#include "mpeg/header_rewrite.h"
#include "mpeg/mpeg_context.h"
#include "mpeg/smart_split.h"
#include "mpeg/structure_scan.h"
#include "platform/file.h"

namespace tess::fuzzing {

struct MpegFatal {
  int code;
};

// Answers Yes and No in turn, Cancel to the preview; fatal ends throw.
class MpegFuzzFrontEnd : public SilentFrontEnd {
 public:
  Answer MessageBox(const std::string& text, Buttons buttons, Icon icon, DefaultButton def) override {
    if (buttons == Buttons::YesNo) return asked++ % 2 ? Answer::Yes : Answer::No;
    return SilentFrontEnd::MessageBox(text, buttons, icon, def);
  }
  PreviewResult Preview(PreviewRequest& r) override {
    // Ends anywhere in the file, from the input itself.
    r.chosenEndOffset = r.plannedEndOffset - int64_t(previewShift++ % 7) * 997;
    return PreviewResult::Ok;
  }
  int asked = 0;
  int previewShift = 0;
};

// The pure buffer primitives on the bytes as they are.
inline void RunMpegBufferCase(const uint8_t* data, size_t size) {
  std::vector<uint32_t> list;
  FindAllPatterns(kPackStartCode, data, size, list);
  for (uint32_t at : list) ParsePacketHeader(data, size, at);
  FindAllPatterns(kSequenceHeaderCode, data, size, list);
  for (size_t i = 0; i < size && i < 64; ++i) {
    ParsePacketHeader(data, size, i);
    MatchLeadingBits(0x000001, data, size, 24, i);
  }
  FindPattern(kAudioSyncCode, data, 0, size, false, kAudioSyncCode);
  ClassifyPackHeaders(data, size);
}

// The scans and the writer through a file in dir (private, may hold output).
inline void RunMpegFileCase(const uint8_t* data, size_t size, const std::string& dir) {
  RunMpegBufferCase(data, size);
  const std::string path = dir + "/in.mpg";
  {
    File f = File::Create(path);
    if (size) f.Write(data, size);
  }
  MpegFuzzFrontEnd ui;
  // The scans one by one, as the driver calls them, then one cut and its head.
  try {
    JobRecord job;
    job.ui = &ui;
    job.rawMode = true;
    job.CorrectInvalidAudioSync.value = size & 1;
    MpegScanContext ctx(job);
    ctx.input = File::OpenRead(path);
    // A fatal error ends the scans, as it ends the driver.
    auto scans = [&] {
      const MpegResult<bool> vcd = CheckVCD_Format(ctx, path);
      ctx.vcdLayout = vcd.value;
      if (!vcd.ok()) return false;
      ctx.input.Seek(0, SeekMethod::Begin);
      if (!ctx.vcdLayout && !GetSystemHeader(ctx, path).ok()) return false;
      ctx.input.Seek(0, SeekMethod::Begin);
      return true;
    };
    MpegStreamInfo info;
    bool fatal = !scans();
    if (!fatal) GetMPEG_compression_data(ctx, path, info);
    if (ctx.videoPacketCode == 0) ctx.videoPacketCode = 0x1E0;
    for (int64_t target : {int64_t(size), int64_t(size / 2)}) {
      if (fatal) break;
      const MpegResult<CutWindow> w = GetValidCutPoint(ctx, target, path, 1);
      if (!w.ok()) break;
      if (!w.value.ok()) continue;
      const MpegResult<bool> filled = FillCutRecord(ctx, w.value, path, 0);
      fatal = !filled.ok();
      if (!filled.value) continue;
      int64_t pack = ctx.cuts.back().packOffset;
      int64_t got = ctx.input.ReadAt(ctx.buffer.data(), ctx.buffer.size(), pack);
      if (got <= 0) continue;
      File seg = File::Create(dir + "/head.mpg");
      ctx.segment = &seg;
      fatal = !WriteMPEG_headers(ctx, size_t(got), path, int(ctx.cuts.size()) - 1, info).ok();
      ctx.segment = nullptr;
    }
    if (!ctx.vcdHeaderPath.empty()) DeleteFile(ctx.vcdHeaderPath);
  } catch (const MpegFatal&) {
  }
  // The whole driver, with a preview so a small file is cut too.
  try {
    JobRecord job;
    job.ui = &ui;
    job.rawMode = true;
    job.preview = true;
    job.segmentSizeKB = 1024;
    job.CorrectInvalidAudioSync.value = 1;
    SmartSplitFile(job, path, MediaLibrariesAvailable);
  } catch (const MpegFatal&) {
  }
  try {
    JobRecord job;
    job.ui = &ui;
    QuerySourceFormat(job, path);
  } catch (const MpegFatal&) {
  }
}

// The ASF header reader on the bytes as a file.
inline void RunAsfHeaderCase(const uint8_t* data, size_t size, const std::string& dir) {
  const std::string path = dir + "/in.asf";
  {
    File f = File::Create(path);
    if (size) f.Write(data, size);
  }
  MpegFuzzFrontEnd ui;
  CAsfHeaderInfo a(&ui);
  if (a.GetASF_CompressionData(path)) a.GetMPEG2_Framerate(path);
  CAsfHeaderInfo b(&ui);
  b.IsDvrMsFile(path);
}

}  // namespace tess::fuzzing
