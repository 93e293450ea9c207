// What keeps a run of the command-line tool from being cut short, killed or
// hung half-way: a stop asked for from outside (Ctrl-C, SIGTERM, a closed
// console) ends the run cleanly at its next wait or stage; a transfer log
// that fails is dropped with one note instead of ending programming; a
// patch path that is no plain file is refused before the board is touched.
#pragma once

#include "tools/cli/Tasks.h"

namespace emulator {
class TSimRig;
}

// Hangs the guards into the run's stage operations and the board
// exchanges. Call after InstallCliTasks.
void InstallRunGuards(const TCliTaskOptions& options);

// Where the run may stop: when a stop was asked for and the board is not
// storing, nothing more is sent; an open port resets the board so that it
// runs its configuration, the port is closed, one line says so (standard
// error and transcript) and the process ends with 130.
void StopIfRequested();

// Right before the read-back after programming: from here on a stop says
// that the board stored what it was sent.
void StopBeforeVerify();

// For tests on the simulated board: QV_TEST_STOP_AT_US=US[:SIGNAL] asks for
// a stop US microseconds after the start on the simulated clock (SIGINT when
// no signal is given; a negative time asks for none) and stamps the
// transcript's lines with the clock's milliseconds, so that a test can aim
// at a moment of a run (on the virtual clock, which starts at 0).
void ScheduleTestStop(emulator::TSimRig& rig);
