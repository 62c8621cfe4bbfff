#pragma once
// Which smart-split route a file takes, from its first 2 MiB.

#include <string>

#include "app/core/routes.h"

namespace tess {

struct JobRecord;

inline constexpr size_t kDetectionBufferSize = 2097152;

// Failures (open, allocation, read) show their message and give
// SourceFormat::kFatal.
SourceFormat QuerySourceFormat(JobRecord& job, const std::string& path);

// The pack classification on bytes already read: MPEG-1, MPEG-2 or unknown.
SourceFormat ClassifyPackHeaders(const unsigned char* buffer, size_t length);

}  // namespace tess
