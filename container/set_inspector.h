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

// One line per segment and a verdict on out. 0 when the set would rebuild
// exactly, 1 otherwise.
int VerifySet(JobRecord& job, const std::string& indexPath, std::ostream& out);
// The index header's parameters on out. 0 when the header could be read.
int PrintSetInfo(JobRecord& job, const std::string& indexPath, std::ostream& out);

}  // namespace tess
