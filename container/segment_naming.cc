/*
 * Builds segment file names from a base path and recognises the numbered endings when such a name
 * comes back. BuildSegmentFileName does the composing; SegmentName calls it with a default job to
 * get the standard form. The tests compare an upper-cased copy of the path, while IndexBasePath
 * cuts its result from the original, which keeps its case.
 */
#include "container/segment_naming.h"

#include <cctype>
#include <climits>
#include <cstdio>

#include "container/segment_format.h"
#include "job/job_record.h"
#include "platform/file_util.h"

namespace tess {
namespace {

constexpr const char* kIndexEnding = ".0000.SEG";
constexpr size_t kIndexEndingSize = 9;

}  // namespace

std::string BuildSegmentFileName(const JobRecord& job, const std::string& path, int number) {
  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string extension;
  // Only the name is searched, so a dot in a folder is not taken for an extension. Without an
  // extension both periods remain: "film" with number 3 gives "film..0003.seg".
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    extension = name.substr(dot + 1);
    name = name.substr(0, dot);
  }
  if (!job.destDir.empty()) directory = job.destDir;
  if (job.smartSplit && !job.smartSegmentExtension.empty()) extension = job.smartSegmentExtension;
  char num[32];
  std::snprintf(num, sizeof num, "%04d", number);
  if (!job.rawMode) return directory + name + "." + extension + "." + num + ".seg";
  return directory + name + "_" + num + "." + extension;
}

std::string SegmentName(const std::string& basePath, int64_t number) {
  static const JobRecord kStandardNames;  // no destination directory, not raw
  // Numbers past INT_MAX are held there, since the cast would otherwise change the value.
  int n = number > INT_MAX ? INT_MAX : static_cast<int>(number);
  return BuildSegmentFileName(kStandardNames, basePath, n);
}

std::string HeaderSourcePath(const std::string& sourcePath) {
  const size_t room = hdr::kSourcePathSize - 1;
  if (sourcePath.size() <= room) return sourcePath;
  std::string name = FileNamePart(sourcePath);
  if (name.size() > room) name.resize(room);
  return name;
}

int64_t IndexEndingPosition(const std::string& path) { return FindLast(ToUpper(path), kIndexEnding); }

bool NamesIndexFile(const std::string& path) {
  return ToUpper(FileNamePart(path)).find(kIndexEnding) != std::string::npos;
}

bool HasSegmentNumberEnding(const std::string& path) {
  if (path.size() < kIndexEndingSize) return false;
  const std::string end = ToUpper(path.substr(path.size() - kIndexEndingSize));
  // Position 0 is the period, 1 to 4 are the digits, 5 to 8 are ".SEG".
  if (end[0] != '.' || end.compare(5, 4, ".SEG") != 0) return false;
  for (int i = 1; i <= 4; ++i)
    if (!std::isdigit(static_cast<unsigned char>(end[i]))) return false;
  return true;
}

std::string IndexBasePath(const std::string& indexPath) {
  // Strictly longer, so a path that is nothing but the ending comes back whole and not empty.
  if (indexPath.size() > kIndexEndingSize &&
      ToUpper(indexPath.substr(indexPath.size() - kIndexEndingSize)) == kIndexEnding)
    return indexPath.substr(0, indexPath.size() - kIndexEndingSize);
  return indexPath;
}

}  // namespace tess
