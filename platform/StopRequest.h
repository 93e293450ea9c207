// A stop the user asks for from outside the run: Ctrl-C, SIGTERM, a closed
// console. The program's entry installs the system's handlers (the Linux and
// Windows backends have InstallStopSignals); they only record the request
// here, which is safe in a signal handler. The run decides where it stops.
#pragma once

namespace platform {

// 0, or the number of the first signal that asked for a stop (SIGINT 2,
// SIGTERM 15; a Windows console event is given as 2).
int StopRequested();
// Async-signal-safe: the first request wins.
void RequestStop(int signal);
// For tests.
void ClearStopRequest();

}  // namespace platform
