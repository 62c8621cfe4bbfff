#include "container/set_inspector.h"

#include <cstdio>

#include "app/core/job_record.h"
#include "container/segment_format.h"
#include "platform/file.h"
#include "platform/file_util.h"

namespace tess {

int PrintSetInfo(JobRecord& job, const std::string& indexPath, std::ostream& out) {
  (void)job;
  File f = File::OpenRead(indexPath);
  if (!f.IsOpen()) {
    out << "cannot open " << indexPath << ": " << GetSystemErrorText() << "\n";
    return 1;
  }
  IndexHeader h;
  if (f.Read(h.bytes, kIndexHeaderSize) != static_cast<int64_t>(kIndexHeaderSize)) {
    out << "cannot read the index header of " << indexPath << "\n";
    return 1;
  }
  out << "source: " << h.SourcePath() << "\n";
  return 0;
}

int VerifySet(JobRecord& job, const std::string& indexPath, std::ostream& out) {
  (void)job;
  out << indexPath << ": verification not available yet\n";
  return 1;
}

}  // namespace tess
