#pragma once
// Every rule that names the files of a segment set or reads a name back:
// segment and piece names, the source path kept in a header, and the index
// file's ".0000.seg" ending (compared in upper case, the rest of a path
// keeps its case).

#include <cstdint>
#include <string>

namespace tess {

struct JobRecord;

// The name of segment number of the set named after path. Standard form
// "dir/name.ext.0003.seg"; with job.rawMode "dir/name_0003.ext". job.destDir,
// when set, replaces the directory; a smart split's segment extension, when
// set, replaces ext.
std::string BuildSegmentFileName(const JobRecord& job, const std::string& path, int number);
// The standard name of segment number beside basePath (no destination
// directory), as a rebuild looks for it.
std::string SegmentName(const std::string& basePath, int64_t number);

// The path stored in the header: the full path when it fits the 947 bytes
// of the field, otherwise the file name alone, cut to fit.
std::string HeaderSourcePath(const std::string& sourcePath);

// Where the last ".0000.seg" (any case) starts in path, or -1.
int64_t IndexEndingPosition(const std::string& path);
// True when the file's own name (not a folder above it) holds ".0000.seg":
// the command line then starts a rebuild.
bool NamesIndexFile(const std::string& path);
// True when path names any member of a set: it ends with a period, four
// digits and ".seg" (any case).
bool HasSegmentNumberEnding(const std::string& path);
// The set's base path from the index file's name (a final ".0000.seg"
// removed, any case); a name without that ending is the base path itself.
std::string IndexBasePath(const std::string& indexPath);

}  // namespace tess
