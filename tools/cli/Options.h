// quorvaltine-cli's options, each defined once: its value, its help line,
// the tasks it belongs to and what it needs. The parse, the usage, --help
// and every refusal of a command line come from these definitions, and a
// test holds the man page to them.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tools/cli/OsFaults.h"
#include "tools/cli/Tasks.h"

// Everything a command line sets.
struct TCliOptions {
  std::string dir;
  bool simulate = false;
  bool realtime = false;
  bool gui = false;
  bool transcript = false;
  bool help = false;
  bool version = false;
  bool listFaults = false;
  TCliTaskOptions task;
  std::string boardFile;
  std::vector<std::string> faults;
  TOsFaultOptions os;
  double latencyMs = 16;
  bool noLowLatency = false;
  // The service bench.
  bool station = false;
  int jobs = 0;  // 0: every slot at once
  std::string outDir;
  int boards = 0;     // simulated adapters of a bench; 0: none
  int boardSlot = 0;  // the adapter (from 1) the simulated board is on; 0: the first
  std::vector<std::pair<int, std::string>> slotFaults;  // slot (from 1), fault
  bool watch = false;
  // A simulated bench's adapter pulled out or put back in at a time.
  struct TPlug {
    int adapter = 0;  // from 1
    bool in = false;
    int atMs = 0;  // after the station's start, on the bench's clock
  };
  std::vector<TPlug> plugs;
};

// The tasks a command line can ask for (a set of them).
enum TCliTasks : unsigned { kPatchTask = 1, kReadTask = 2, kEveryTask = kPatchTask | kReadTask };

struct TCliOptionDef {
  std::string name;   // "--save"
  std::string value;  // its value's name in usage and help ("FILE"); empty: a switch
  std::string help;   // what it does, for its line in --help
  // The tasks it belongs to, and the refusal when it is given for another.
  unsigned tasks = kEveryTask;
  std::string otherTaskRefusal;
  // One of these must be given too, or the refusal.
  std::vector<std::string> needs;
  std::string needsRefusal;
  bool repeatable = false;
  // Ends the parse there (--help, --version): not a task's option.
  bool standalone = false;
  // Takes the value (a switch: an empty one) into the options; the refusal
  // for a bad value, or empty.
  std::function<std::string(TCliOptions&, const std::string&)> take;
};

// In the order --help lists them.
const std::vector<TCliOptionDef>& CliOptionDefs();

// The option that asks for the read task instead of the patch run.
extern const char* const kReadTaskOption;

std::string CliUsage();
// The usage, the option list (one line each) and the exit statuses.
std::string CliHelp();

struct TCliParse {
  TCliOptions options;
  // One line: why the command line is refused; empty: it is not.
  std::string refusal;
  // Every option given with its value (empty for a switch), by the order of
  // the definitions and, for one option, of the command line.
  std::vector<std::pair<std::string, std::string>> given;
};
TCliParse ParseCliOptions(int argc, const char* const* argv);

// The refusal for a --fault value (NAME[=N]), or empty: the board's own
// list of faults decides.
std::string FaultValueProblem(const std::string& value);
