#pragma once
// Which smart-split route a file takes, from its first 2 MiB.

#include <string>

namespace tess {

struct JobRecord;

enum SourceFormat { SF_MPEG1_PS = 0, SF_MPEG2_PS = 1, SF_ASF = 2, SF_DVRMS = 3, SF_UNKNOWN = 4 };
// The detection's answer after a fatal failure (message shown): the worker
// ends the process.
inline constexpr int kSourceFormatFatal = -1;

inline constexpr size_t kDetectionBufferSize = 2097152;

// Failures (open, allocation, read) show their message and give
// kSourceFormatFatal.
int QuerySourceFormat(JobRecord& job, const std::string& path);

// The pack classification on bytes already read: MPEG-1, MPEG-2 or unknown.
int ClassifyPackHeaders(const unsigned char* buffer, size_t length);

}  // namespace tess
