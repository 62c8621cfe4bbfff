#pragma once
// The command line: program [file] [/KEY[=VALUE] | --key[=value]]...

#include <array>
#include <string>
#include <vector>

#include "app/core/pages.h"

namespace tess {

class FrontEnd;
struct JobRecord;

// The directory of the running executable, without a trailing '/'.
std::string GetProgramDirectory();

// The file name (slot 0) and option slots 1..9 (empty when absent), from the
// argument list. An argument is an option when it starts with "/" or "--"
// and its key is one of the nine; the first other argument is the file name.
std::array<std::string, 10> SplitCommandLine(const std::vector<std::string>& args);

// Applies one option token (without its leading "/" or "--") to the job and
// the pages. QUIET and a refused EDITTIME/EDITFRAME post their messages to ui.
void ApplyCommandLineOption(const std::string& option, JobRecord& job, PageState& pages, FrontEnd& ui);

enum class PostedClick { None, Split, Rebuild };

// Processes job.commandLine at start-up: clears RAID and compression, applies
// the options, files the name into the Split or the Rebuild page and says
// which click an unattended run posts.
PostedClick ProcessCommandLine(JobRecord& job, PageState& pages, FrontEnd& ui);

// The EDITTIME/EDITFRAME warning, shown on FrontEnd::EditOptionInvalid.
inline constexpr const char* kEditParamInvalidText =
    "WARNING:\n\nThe /EDITTIME or /EDITFRAME command line parameter contains illegal characters\n"
    "and is invalid. This parameter has been ignored.";

}  // namespace tess
