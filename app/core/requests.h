#pragma once
// The start and cancel handlers, shared by the window and the terminal
// program. They run on the window (main) thread.

#include "app/core/pages.h"

namespace tess {

class FrontEnd;
struct JobRecord;

// Split handler after the page values were read and validated: fills the
// job, checks size and name, disables the start buttons and signals the
// worker. False when the click was refused (the message was shown).
bool StartSplit(JobRecord& job, const SplitPage& page, FrontEnd& ui);

// Rebuild handler: base path, the ".SEG" redirect question, the CD-ROM loop,
// the existing-output question and save-as choice. May change the page (the
// corrected index name, a chosen destination). False when refused.
bool StartRebuild(JobRecord& job, RebuildPage& page, FrontEnd& ui);

// Cancel, Esc or the close box: asks "Abort Process?" while a job runs
// (No: nothing happens), then sets abortEvent. True when it was set.
bool CancelRequested(JobRecord& job, FrontEnd& ui);

}  // namespace tess
