/*
 * Writes a pipeline's stage names to the log, or its stages and links to a text file, with no
 * state kept between calls.
 */
#include "media/pipeline_dump.h"

#include <cerrno>
#include <cstdio>

#include "job/job_record.h"
#include "job/log.h"
#include "platform/paths.h"

namespace tess {

bool LogPipelineStages(const JobRecord& job, const Pipeline& graph) {
  (void)job;
  for (const std::string& name : graph.filters) WriteLog("EnumFilters:  " + name);
  return true;
}

int WritePipelineDump(const Pipeline& graph, const std::string& path) {
  const size_t slash = path.rfind('/');
  // A bare file name, or one directly under the root such as "/graph.txt", has no directory to
  // make.
  if (slash != std::string::npos && slash > 0) MakeDirectories(path.substr(0, slash));
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return -errno;
  std::fputs("Tessaline media pipeline\n\n[filters]\n", f);
  for (const std::string& name : graph.filters) std::fprintf(f, "%s\n", name.c_str());
  std::fputs("\n[connections]\n", f);
  for (const std::string& link : graph.links) std::fprintf(f, "%s\n", link.c_str());
  const bool ok = std::ferror(f) == 0;
  // fclose runs even after a failed write, so the handle is released; it can fail itself while
  // flushing.
  if (std::fclose(f) != 0 || !ok) return -EIO;
  return 0;
}

}  // namespace tess
