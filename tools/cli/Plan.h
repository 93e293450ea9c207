// Knowing before programming: the plan of a patch (what programming would
// change, nothing sent), the notes of entries the patch file's reader took
// leniently, a second read that must agree with the first before anything
// is programmed, and the board's identity as a gate.
#pragma once

#include "tools/cli/Tasks.h"

// Hangs the steps the options ask for and wraps the patch's application.
// Call from InstallCliTasks after the record's steps and before the other
// tasks' steps, so that a board read wrongly or of the wrong kind is refused
// before a backup is written from it.
void InstallPlanAndGate(const TCliTaskOptions& options);
