#pragma once
// Storage of the nine user options, the settings schema version and the
// codec aliases in the per-user settings store.

#include <string>
#include <vector>

namespace tess {

struct JobRecord;
struct OptionValue;

inline constexpr const char* kRootKey = "Software\\Tessaline";
inline constexpr const char* kGeneralKey = "Software\\Tessaline\\Options\\General";
inline constexpr const char* kStdSplitKey = "Software\\Tessaline\\Options\\StdSplit";
inline constexpr const char* kMpegKey = "Software\\Tessaline\\Options\\MPEG";
inline constexpr const char* kDvAviKey = "Software\\Tessaline\\Options\\DVAVI";
inline constexpr const char* kAliasKey = "Software\\Tessaline\\FOURCC_alias";
inline constexpr const char* kSchemaVersion = "4.0";
// The most recovery segments a set may have (the RecoverySegments option).
inline constexpr unsigned kMaxRecoveryCount = 16;

struct OptionDefault {
  OptionValue JobRecord::*member;
  const char* keyPath;
  const char* valueName;
  unsigned defaultValue;
};
// The nine options in load and save order.
const std::vector<OptionDefault>& OptionTable();

// Writes "Version", the aliases and the option defaults when the stored
// schema is missing or older than "4.0".
void WriteDefaultSettings();
void LoadOptions(JobRecord& job);
void SaveOptions(const JobRecord& job);
// Writes the defaults of the nine options, then loads them.
void RestoreDefaultOptions(JobRecord& job);

}  // namespace tess
