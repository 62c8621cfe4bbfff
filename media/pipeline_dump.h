#pragma once
// The description of a render's pipeline (what stands for a filter graph):
// its stages, listed into the log and dumped to the graph file.

#include <string>
#include <vector>

namespace tess {

struct JobRecord;

struct Pipeline {
  std::vector<std::string> filters;  // one name per stage, in order
  std::vector<std::string> links;    // "from -> to", for the dump
};

// Writes "EnumFilters:  NAME" for every stage. True after a complete walk.
bool LogPipelineStages(const JobRecord& job, const Pipeline& graph);
// Writes the text description to path (replacing it). 0, or a negative errno.
int WritePipelineDump(const Pipeline& graph, const std::string& path);

}  // namespace tess
