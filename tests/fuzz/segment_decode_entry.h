#pragma once
// One entry point over header, frame and block decoding: the input bytes
// become a small segment set on disk, which is rebuilt and inspected. Used
// by the libFuzzer target and by the corpus replay test.
//
// Input: byte 0 chooses the set (bits 0-1: data segments - 1; bit 2: a
// parity file follows; bit 3: unattended; bit 4: every data segment's
// header CRC is made to match, so that mutated fields get past the CRC
// test and reach the code that uses them); then each file as a 16-bit
// little-endian length and that many bytes (cut at the end of the input).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli/set_report.h"
#include "container/raid_recovery.h"
#include "container/segment_rebuilder.h"
#include "container/set_inspector.h"
#include "job/frontend.h"
#include "job/job_record.h"
#include "platform/file.h"
#include "tests/support/test_util.h"

namespace tess::fuzzing {

// Says yes to recovery, no to everything that could loop.
class QuietFrontEnd : public SilentFrontEnd {
 public:
  Answer MessageBox(const std::string& text, Buttons buttons, Icon icon, DefaultButton def) override {
    if (++questions > 64) return buttons == Buttons::YesNo ? Answer::No : Answer::Cancel;
    if (buttons == Buttons::YesNo) return asked++ % 2 ? Answer::Yes : Answer::No;
    return SilentFrontEnd::MessageBox(text, buttons, icon, def);
  }
  SegmentChoice SegmentError(const std::string&) override {
    return ++segmentErrors > 3 ? SegmentChoice::Cancel : SegmentChoice::Rebuild;
  }
  int questions = 0, asked = 0, segmentErrors = 0;
};

// Writes the files of the input layout above as the set named base.
inline void WriteSetFiles(const uint8_t* data, size_t size, const std::string& base) {
  const int segments = 1 + (data[0] & 3);
  const bool parity = data[0] & 4;
  size_t pos = 1;
  for (int k = 0; k < segments + (parity ? 1 : 0); ++k) {
    size_t len = 0;
    if (pos + 2 <= size) len = size_t(data[pos]) | size_t(data[pos + 1]) << 8;
    pos = pos + 2 <= size ? pos + 2 : size;
    if (len > size - pos) len = size - pos;
    File f = File::Create(SegmentName(base, k));
    if ((data[0] & 16) && k < segments && len >= kIndexHeaderSize) {
      std::vector<uint8_t> copy(data + pos, data + pos + len);
      IndexHeader h;
      std::memcpy(h.bytes, copy.data(), kIndexHeaderSize);
      h.UpdateCrc();
      std::memcpy(copy.data(), h.bytes, kIndexHeaderSize);
      f.Write(copy.data(), len);
    } else if (len) {
      f.Write(data + pos, len);
    }
    pos += len;
  }
}

// Writes the set into dir (which must be empty and private), rebuilds it
// and inspects it. Returns the inspection's result.
inline int RunSegmentDecodeCase(const uint8_t* data, size_t size, const std::string& dir) {
  if (size == 0) return 1;
  const std::string base = dir + "/f.bin";
  WriteSetFiles(data, size, base);
  int result;
  {
    JobRecord job;
    QuietFrontEnd ui;
    job.ui = &ui;
    job.autoRun = data[0] & 8;
    {
      CSegmentRebuilder r(job, dir + "/out.bin");
      r.Rebuild(base);
    }
    result = InspectSet(job, SegmentName(base, 0)).exact ? 0 : 1;
  }
  return result;
}

// The terminal program's reports (--info and --verify) of the set in the
// input layout; bit 5 of byte 0 gives the set a name with control bytes.
// Both reports, in text and in JSON, are appended to out.
inline void RunSetReportCase(const uint8_t* data, size_t size, const std::string& dir, std::string& out) {
  if (size == 0) return;
  const std::string base = dir + ((data[0] & 32) ? "/f\x1b]0;t\x07\r\x1b[2J\x7f.bin" : "/f.bin");
  WriteSetFiles(data, size, base);
  JobRecord job;
  QuietFrontEnd ui;
  job.ui = &ui;
  job.autoRun = true;
  const SetInfoReport info = ReadSetInfo(SegmentName(base, 0));
  const SetVerifyReport check = InspectSet(job, SegmentName(base, 0));
  std::ostringstream report;
  for (bool json : {false, true}) {
    PrintInfoReport(info, report, json);
    PrintVerifyReport(check, report, json);
  }
  out += report.str();
}

// Packs files into the input layout above.
inline std::vector<uint8_t> PackSet(const std::vector<std::vector<uint8_t>>& files, bool parity, bool autoRun) {
  std::vector<uint8_t> in;
  int data = int(files.size()) - (parity ? 1 : 0);
  in.push_back(uint8_t((data - 1) & 3) | (parity ? 4 : 0) | (autoRun ? 8 : 0));
  for (const auto& f : files) {
    size_t len = f.size() > 65535 ? 65535 : f.size();
    in.push_back(uint8_t(len));
    in.push_back(uint8_t(len >> 8));
    in.insert(in.end(), f.begin(), f.begin() + long(len));
  }
  return in;
}

}  // namespace tess::fuzzing
