// The one list of the faults a simulated board and its line can be given:
// each fault's name, whether it takes a number N and the range N may have,
// whether the board or the line misbehaves, the positions the fault sweep
// runs it at, and its line of documentation. The emulator asks for faults by
// FaultId, the programs parse and list them from here, scripts/sweep reads
// the list through qv-faults, and a test holds the README's table to it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace emulator {

// In registry order.
enum class FaultId : std::uint8_t {
  NoDsr,
  DsrStuck,
  PingWrong,
  PingLate,
  DumpSilent,
  DumpOverflow,
  DumpSize,
  DumpGap,
  ExtraField,
  MissingField,
  LongField,
  EmptyField,
  EarlyBytes,
  NoControlChar,
  Language,
  Devtype,
  DevtextLong,
  DevtextLen,
  TrailerSilent,
  ProgramWrong,
  ProgramSilent,
  EchoWrong,
  EchoLate,
  SeparatorWrong,
  SeparatorLate,
  EodWrong,
  EodLate,
  ConfirmWrong,
  ConfirmLate,
  ConfirmPoll,
  ResetEndFail,
  StoreWrong,
  LineError,
  Unplug,
  Drop,
};

// Who misbehaves: the board's firmware, or the line between board and PC.
enum class FaultSide : std::uint8_t { Board, Line };

// The positions the sweep runs a fault at.
enum class SweepOver : std::uint8_t {
  None,            // not swept (the reason is in the fault's documentation)
  Once,            // a fault without N, once
  Range,           // N from `from` to `to` in steps of `step` (times the sweep's stride)
  Values,          // N at each of `values`
  BytesToBoard,    // N from 1 to the bytes the board receives in a good run
  BytesFromBoard,  // N from 1 to the bytes the board sends in a good run
  ValueChars,      // N from 1 to the value characters of a good run's programming
};

struct TFaultSweep {
  SweepOver over = SweepOver::Once;
  int from = 0, to = 0, step = 1;
  std::vector<int> values;
};

struct TFaultInfo {
  FaultId id;
  std::string_view name;
  FaultSide side;
  bool takesN;
  // The range N must lie in (both ends included), when it takes one.
  std::int64_t min, max;
  TFaultSweep sweep;
  // Completes "the board ..." (board faults) or "the line ..." (line faults).
  std::string_view doc;
};

// Every fault, once, in FaultId order.
std::span<const TFaultInfo> FaultRegistry();
const TFaultInfo& FaultInfo(FaultId id);
// The entry of a name, if there is one.
const TFaultInfo* FindFault(std::string_view name);

// A fault as given: which, and its N (0 for a fault without one).
struct TFault {
  FaultId id{};
  int n = 0;
  std::string_view Name() const { return FaultInfo(id).name; }
};

// One "name" or "name=N", checked against the registry: the fault, or a
// one-line reason naming the fault and, for a bad N, its allowed range.
struct TFaultParse {
  std::optional<TFault> fault;
  std::string error;
};
TFaultParse CheckFault(std::string_view text);
// The same, as a check that gives the reason or an empty string.
std::string FaultError(std::string_view text);
// Throws std::invalid_argument with the one-line reason.
TFault ParseFault(std::string_view text);

// A whole list of faults, as a command line gives them: every one checked
// and none given twice.
struct TFaultsParse {
  std::vector<TFault> faults;
  std::string error;  // empty: all good
};
TFaultsParse ParseFaults(const std::vector<std::string>& texts);

// The registry as the README's table (Markdown: fault | board or line |
// N | what happens), as plain text for a terminal, and as one JSON object a
// line for scripts.
std::string FaultTableMarkdown();
std::string FaultTableText();
std::string FaultJsonLines();

}  // namespace emulator
