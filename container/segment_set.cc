#include "container/segment_set.h"

#include <cstdio>

#include "job/job_record.h"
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

void ReportFatalIoError(JobRecord& job, const std::string& fileName, std::string message, File* stream1,
                        File* stream2, const std::string& basePath, int lastNumber, FatalContext context) {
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
}

}  // namespace tess
