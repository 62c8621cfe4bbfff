#pragma once
// The terminal program's --verify and --info reports, in text (one line per
// segment) or as one JSON object. Names and texts from files are printed
// with their control bytes escaped.

#include <ostream>
#include <string>

#include "container/set_inspector.h"

namespace tess {

// text as a JSON string, quotes included; control bytes become \u00XX.
std::string JsonString(const std::string& text);

// One line per segment and a verdict (json: one object with the set, its
// segments with name, size and state, the parity and the verdict). 0 when
// the set rebuilds exactly, 1 otherwise.
int PrintVerifyReport(const SetVerifyReport& report, std::ostream& out, bool json);
// The parameters and the segments on disk (json: one object). 0 when the
// header could be read and its CRC is right. In text form a file that
// cannot be read is reported on errors when given (one line), else on out.
int PrintInfoReport(const SetInfoReport& report, std::ostream& out, bool json, std::ostream* errors = nullptr);

// Checks the set of indexPath and prints the report.
int VerifySet(JobRecord& job, const std::string& indexPath, std::ostream& out, bool json = false);
// Reads the index header of indexPath and prints the report.
int PrintSetInfo(JobRecord& job, const std::string& indexPath, std::ostream& out, bool json = false,
                 std::ostream* errors = nullptr);

}  // namespace tess
