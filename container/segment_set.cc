#include "container/segment_set.h"

#include <cstdio>

#include "container/messages.h"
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

void ReportFatalIoError(JobRecord& job, const std::string& fileName, std::string message, File* stream1,
                        File* stream2, const std::string& basePath, int lastNumber, FatalContext context) {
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
