#pragma once
// Read-only inspection of a segment set for the terminal program:
// --verify runs every check of a rebuild without writing a file, --info
// prints the set's parameters from its index header.

#include <ostream>
#include <string>

namespace tess {

struct JobRecord;

// A message as the report prints it: on one line, without its "ERROR:" lead.
std::string CondenseMessage(std::string text);

// text as a JSON string, quotes included; control bytes become \u00XX.
std::string JsonString(const std::string& text);

// One line per segment and a verdict on out (json: one object with the set,
// its segments with name, size and state, the parity and the verdict). 0
// when the set would rebuild exactly, 1 otherwise.
int VerifySet(JobRecord& job, const std::string& indexPath, std::ostream& out, bool json = false);
// The index header's parameters and the segments on disk on out (json: one
// object). 0 when the header could be read. In text form a header that
// cannot be read is reported on errors when given (one line), else on out.
int PrintSetInfo(JobRecord& job, const std::string& indexPath, std::ostream& out, bool json = false,
                 std::ostream* errors = nullptr);

}  // namespace tess
