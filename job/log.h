#pragma once
// The diagnostic log: one line per call, appended to LogPath().

#include <cstdint>
#include <string>

namespace tess {

class FrontEnd;

inline constexpr int64_t kLogNoValue = -2;

// A text line when value is kLogNoValue, else "%s:  %lld  -  %#llX".
std::string FormatLogLine(const std::string& text, int64_t value);
void WriteLog(const std::string& text, int64_t value = kLogNoValue);
// Where the one-time "unable to open" notice goes (none: not shown).
void SetLogNoticeFrontEnd(FrontEnd* ui);
// Deletes the log and the pipeline dump (end of a successful smart split
// when the user did not ask for the log).
void DeleteLogFiles();

}  // namespace tess
