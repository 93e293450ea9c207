// The command-line tool's tasks beyond the plain patch run: reading a board
// without programming it (and saving what was read as a patch file), a
// backup before programming, reading back after programming, a port named
// by the user instead of the search, and the port's transfer log. They are
// fitted into the run as its stage operations, so the window, the message
// convention and the board dialogue stay those of the program.
#pragma once

#include <functional>
#include <optional>
#include <string>

struct TCliTaskOptions {
  // Read the board and leave it running; no patch file, nothing sent.
  bool read = false;
  // With read: the configuration read goes to this patch file.
  std::string saveFile;
  // In a patch run: the configuration read goes to this patch file before
  // anything is programmed.
  std::string backupFile;
  // In a patch run: the configuration read goes to a new file in this
  // directory, named by the adapter's serial and the UTC time, before
  // anything is programmed; it never replaces a file.
  std::string backupDir;
  // saveFile and backupFile may replace an existing file.
  bool force = false;
  // After programming, read the board back and compare.
  bool verify = false;
  // The port to use, as the user gave it ("ttyUSB1", "/dev/ttyUSB1",
  // "COM7"); empty: the search.
  std::string port;
  // The serial port's transfer log; empty: none.
  std::string logFile;
  // A patch run that reads, applies the patch in memory and says what
  // programming would change; nothing is sent after the read.
  bool plan = false;
  // Program after one read, as the desktop programs do, instead of two
  // that must agree.
  bool singleRead = false;
  // The run record is appended to this file; empty: none.
  std::string recordFile;
  // The identity the board must report, each when given.
  std::optional<int> expectType;
  std::optional<int> expectLanguage;
  std::optional<std::string> expectText;
};

// How a run ended, as its task says it: the exit status follows from this
// alone, never from the wording of a box. A run that ends without its task
// saying so (an error box of the program, a closed window) failed.
// Interrupted: a stop asked for from outside (a signal) ended the run.
enum class TRunOutcome { Failure, Success, BadArguments, Interrupted };
void SetRunOutcome(TRunOutcome outcome);
TRunOutcome RunOutcome();
// 0, 1, 2 or 130 (as a shell gives a run ended by SIGINT).
int ExitStatus(TRunOutcome outcome);

// The places of a run where the tasks hang their steps. Each place is a
// list run in the order the steps were added.
enum class TStepPlace {
  // After the patch file's check (a read run has none), before the board
  // is touched.
  BeforeRead,
  // After the configuration was read, before the patch is applied.
  AfterRead,
  // Right before the configuration is sent.
  BeforeProgramming,
  // After the board confirmed the configuration, before the run's success.
  AfterProgramming,
};

// A step's result: on, or the text of the error box that ends the run as
// failed (no later step runs and, before programming, nothing is sent).
struct TStepResult {
  std::string failure;
  bool Failed() const { return !failure.empty(); }
};
using TTaskStep = std::function<TStepResult()>;

// Hangs `step` at `place`, after the steps already there.
void AddTaskStep(TStepPlace place, TTaskStep step);

// Replaces the run's stage operations with ones that run the steps at their
// places, and hangs the steps the options ask for. Call before the run
// starts.
void InstallCliTasks(const TCliTaskOptions& options);

// The closing reset of programming on its own, so the board is left
// running: for a run that stops after the read.
void ResetBoardKeepRunning();
// The line that ends the box of a run stopped before anything was sent.
extern const char* const kNotProgrammedNote;

// The short port name for what the user typed: the device prefix and
// "/dev/" dropped (a link below /dev/ is followed to its tty).
std::string ShortPortName(const std::string& given);
