#include "container/segment_set.h"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "container/messages.h"
#include "container/segment_format.h"
#include "job/job_record.h"
#include "platform/file.h"
#include "platform/file_util.h"

namespace tess {

void DeletePartialSegments(JobRecord& job, const std::string& basePath, int lastNumber) {
  for (int n = 0; n <= lastNumber; ++n) DeleteFile(BuildSegmentFileName(job, basePath, n));
  if (!job.intermediateFile.empty()) {
    DeleteFile(job.intermediateFile);
    job.intermediateFile.clear();
  }
}

namespace {

// Moves path to a new hidden name in its own directory. The placeholder
// comes from mkstemp, so no other file is ever replaced; rename moves a
// link itself, never what it points to. Empty on failure.
std::string MoveAside(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string pattern = dir + "." + name + ".old-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return {};
  ::close(fd);
  if (std::rename(path.c_str(), pattern.c_str()) != 0) {
    ::unlink(pattern.c_str());
    return {};
  }
  return pattern;
}

}  // namespace

bool ConfirmFirstSegmentOverwrite(JobRecord& job, const std::string& sourcePath, const std::string& firstName) {
  if (!FileExists(firstName)) return true;
  const Answer a = job.ui->MessageBox(
      "A file with the same name as the first split segment\nalready exists in the Destination Directory.\n\n"
      "Do you want to overwrite this file?\n\n" +
          firstName + "\n",
      Buttons::YesNo, Icon::Error, DefaultButton::Second);
  if (a != Answer::Yes) return false;
  for (int n = 0; n <= 9999; ++n) {
    const std::string member = BuildSegmentFileName(job, sourcePath, n);
    if (!FileExists(member)) break;
    std::string backup = MoveAside(member);
    if (backup.empty()) break;  // the split then overwrites what is left, as it always did
    job.setAside.push_back({member, std::move(backup)});
  }
  return true;
}

void ResolveSetAside(JobRecord& job, bool succeeded) {
  for (const auto& f : job.setAside) {
    if (succeeded)
      ::unlink(f.backup.c_str());
    else
      std::rename(f.backup.c_str(), f.original.c_str());
  }
  job.setAside.clear();
}

namespace {

// A header cut short (the split was killed while writing it) reads as
// zeros past its end, as the placeholder it started as.
bool ReadIndexHeader(const std::string& name, IndexHeader& h) {
  File f = File::OpenRead(name, AccessHint::Normal);
  return f.IsOpen() && f.Read(h.bytes, kIndexHeaderSize) >= 0;
}

bool LooksUnfinished(const IndexHeader& h) {
  bool allZero = true;
  for (uint8_t b : h.bytes) allZero &= b == 0;
  if (allZero) return true;
  return h.Magic() == MagicKind::Current && h.CrcMatches() && h.SegmentCount() == 0;
}

}  // namespace

bool SplitWasInterrupted(const std::string& basePath) {
  static const JobRecord kStandardNames;
  IndexHeader h0, h1;
  const bool has0 = ReadIndexHeader(BuildSegmentFileName(kStandardNames, basePath, 0), h0);
  if (has0 && !LooksUnfinished(h0)) return false;
  // Segment 0001 is read only when the index file cannot tell.
  const bool has1 = ReadIndexHeader(BuildSegmentFileName(kStandardNames, basePath, 1), h1);
  if (has1 && h1.Magic() == MagicKind::Current && h1.CrcMatches() && h1.SegmentCount() > 0) return false;
  if (has0) return true;
  return has1 && LooksUnfinished(h1);
}

void ReportFatalIoError(JobRecord& job, const std::string& fileName, std::string message, File* stream1, File* stream2,
                        const std::string& basePath, int lastNumber, FatalContext context) {
  if (message.empty()) {
    message = FatalReadWriteError(fileName, errno);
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
}

}  // namespace tess
