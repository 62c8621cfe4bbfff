#include "container/segment_set.h"

#include <cstdio>

#include "app/core/job_record.h"
#include "container/segment_format.h"
#include "platform/file.h"
#include "platform/file_util.h"

namespace tess {

std::string BuildSegmentFileName(const JobRecord& job, const std::string& path, int number) {
  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string extension;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    extension = name.substr(dot + 1);
    name = name.substr(0, dot);
  }
  if (!job.destDir.empty()) directory = job.destDir;
  char num[32];
  std::snprintf(num, sizeof num, "%04d", number);
  if (!job.rawMode) return directory + name + "." + extension + "." + num + ".seg";
  return directory + name + "_" + num + "." + extension;
}

void DeletePartialSegments(JobRecord& job, const std::string& basePath, int lastNumber) {
  for (int n = 0; n <= lastNumber; ++n) DeleteFile(BuildSegmentFileName(job, basePath, n));
  if (!job.intermediateFile.empty()) {
    DeleteFile(job.intermediateFile);
    job.intermediateFile.clear();
  }
}

namespace {

// A header cut short (the split was killed while writing it) reads as
// zeros past its end, as the placeholder it started as.
bool ReadIndexHeader(const std::string& name, IndexHeader& h) {
  File f = File::OpenRead(name, AccessHint::Normal);
  return f.IsOpen() && f.Read(h.bytes, kIndexHeaderSize) >= 0;
}

bool LooksUnfinished(const IndexHeader& h, const CCrc32& crc) {
  bool allZero = true;
  for (uint8_t b : h.bytes) allZero &= b == 0;
  if (allZero) return true;
  return h.Magic() == MagicKind::Current && h.CrcMatches(crc) && h.SegmentCount() == 0;
}

}  // namespace

bool SplitWasInterrupted(const std::string& basePath) {
  static const JobRecord kStandardNames;
  const CCrc32 crc;
  IndexHeader h0, h1;
  const bool has0 = ReadIndexHeader(BuildSegmentFileName(kStandardNames, basePath, 0), h0);
  if (has0 && !LooksUnfinished(h0, crc)) return false;
  // Segment 0001 is read only when the index file cannot tell.
  const bool has1 = ReadIndexHeader(BuildSegmentFileName(kStandardNames, basePath, 1), h1);
  if (has1 && h1.Magic() == MagicKind::Current && h1.CrcMatches(crc) && h1.SegmentCount() > 0) return false;
  if (has0) return true;
  return has1 && LooksUnfinished(h1, crc);
}

void ReportFatalIoError(JobRecord& job, const std::string& fileName, std::string message, File* stream1,
                        File* stream2, const std::string& basePath, int lastNumber, bool terminate,
                        FatalContext context) {
  if (message.empty()) {
    message = "ERROR:\n\nRead/Write error on file:  " + fileName + "  -  " + GetSystemErrorText() +
              "\n\nApplication will now be terminated";
  }
  if (job.ui) job.ui->MessageBox(message, Buttons::Ok, Icon::Error);
  if (stream1) stream1->Close();
  if (stream2) stream2->Close();
  if (!basePath.empty()) {
    if (context == FatalContext::Split)
      DeletePartialSegments(job, basePath, lastNumber);
    else
      DeleteFile(basePath);
  }
  if (terminate && job.ui) job.ui->FatalExit(1);
}

}  // namespace tess
