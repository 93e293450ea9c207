// What the tool adds to a run for the person who has to act on it: the line
// that says why the patch file was refused (the box itself stays the
// program's), and the opening and closing lines of the transfer log that a
// support request needs.
#pragma once

#include <string>

// From now on the run's last message box is kept, for the log's end.
void WatchMessageBoxes();

// The last box as "TITLE: TEXT" (one line, escaped); empty when none.
std::string LastBoxLine();

// The line that explains the patch file's fault of this run:
// "patchfile-problem LINE: ..." (LINE 0 when the fault has no line), or
// empty when the run had none.
std::string PatchProblemLine();

// Writes the problem line, if any, to standard error and the transcript.
void ReportPatchProblem();

// The log's opening lines: program and version, the command line, the patch
// file with its SHA-256 (when the run has one; call in the run's directory),
// the date and time with milliseconds. The transfers follow in the port's
// own format. Returns the system's reason when the log could not be
// written, or an empty string.
std::string WriteLogHeader(const std::string& logFile, int argc, const char* const* argv, bool patchRun);

// The log's closing lines: the date and time, the exit status and the last
// box. Best effort: the run's result is already fixed.
void WriteLogFooter(const std::string& logFile, int exitCode);
