#include "emulator/Faults.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <stdexcept>

namespace emulator {

namespace {

using B = FaultSide;
using S = SweepOver;

constexpr std::int64_t kNone = 0;
// The bytes of a whole run, and then some: a position no run reaches.
constexpr std::int64_t kLinePositions = 1'000'000;

TFaultSweep Once() { return {S::Once, 0, 0, 1, {}}; }
TFaultSweep Range(int from, int to, int step = 1) { return {S::Range, from, to, step, {}}; }
TFaultSweep Values(std::vector<int> v) { return {S::Values, 0, 0, 1, std::move(v)}; }
TFaultSweep Over(SweepOver over) { return {over, 0, 0, 1, {}}; }

const std::vector<TFaultInfo>& Registry() {
  static const std::vector<TFaultInfo> registry = {
      {FaultId::NoDsr, "no-dsr", B::Board, false, kNone, kNone, Once(), "never raises DSR"},
      {FaultId::DsrStuck, "dsr-stuck", B::Board, false, kNone, kNone, Once(), "never drops DSR again"},
      {FaultId::PingWrong, "ping-wrong", B::Board, false, kNone, kNone, Once(), "echoes the ping wrongly"},
      {FaultId::PingLate, "ping-late", B::Board, false, kNone, kNone, Once(),
       "echoes the ping too late (in poll 97)"},
      {FaultId::DumpSilent, "dump-silent", B::Board, false, kNone, kNone, Once(), "sends no dump"},
      {FaultId::DumpOverflow, "dump-overflow", B::Board, false, kNone, kNone, Once(),
       "sends too long a dump (63995 bytes)"},
      {FaultId::DumpSize, "dump-size", B::Board, true, 0, 100'000, Range(0, 64'000, 997),
       "sends a dump of N bytes (never shorter than its own)"},
      {FaultId::DumpGap, "dump-gap", B::Board, true, 1, 6'000, Range(1, 60),
       "pauses N idle polls in the dump"},
      {FaultId::ExtraField, "extra-field", B::Board, false, kNone, kNone, Once(), "sends one field too many"},
      {FaultId::MissingField, "missing-field", B::Board, false, kNone, kNone, Once(),
       "sends one field too few"},
      {FaultId::LongField, "long-field", B::Board, true, 1, 1'000, Values({1, 48, 49, 50, 1'000}),
       "sends value 0 as a field of N characters"},
      {FaultId::EmptyField, "empty-field", B::Board, true, 0, 119, Range(0, 119),
       "sends value N as an empty field"},
      {FaultId::EarlyBytes, "early-bytes", B::Board, false, kNone, kNone, Once(),
       "sends bytes within 50 ms of the read command"},
      {FaultId::NoControlChar, "no-control-char", B::Board, false, kNone, kNone, Once(),
       "spoils the identity trailer's control character"},
      {FaultId::Language, "language", B::Board, true, 0, 255, Values({0, 1, 2, 255}),
       "gives language N in the identity trailer"},
      {FaultId::Devtype, "devtype", B::Board, true, 0, 255, Values({0, 0x20, 0x21, 0x22, 255}),
       "gives device type N in the identity trailer"},
      {FaultId::DevtextLong, "devtext-long", B::Board, false, kNone, kNone, Once(),
       "gives a device text of 17 characters"},
      {FaultId::DevtextLen, "devtext-len", B::Board, true, 0, 255, Range(0, 20),
       "gives a device text of N characters"},
      {FaultId::TrailerSilent, "trailer-silent", B::Board, true, 0, 255, Range(0, 21),
       "stops after N bytes of the identity trailer"},
      {FaultId::ProgramWrong, "program-wrong", B::Board, false, kNone, kNone, Once(),
       "answers the program command wrongly"},
      {FaultId::ProgramSilent, "program-silent", B::Board, false, kNone, kNone, Once(),
       "does not answer the program command"},
      {FaultId::EchoWrong, "echo-wrong", B::Board, true, 1, 1'320, Over(S::ValueChars),
       "echoes the N-th value character wrongly"},
      {FaultId::EchoLate, "echo-late", B::Board, true, 1, 1'320, Over(S::ValueChars),
       "echoes the N-th value character too late (in poll 97)"},
      {FaultId::SeparatorWrong, "separator-wrong", B::Board, false, kNone, kNone, Once(),
       "echoes the separators wrongly"},
      {FaultId::SeparatorLate, "separator-late", B::Board, false, kNone, kNone, Once(),
       "echoes the first separator too late"},
      {FaultId::EodWrong, "eod-wrong", B::Board, false, kNone, kNone, Once(),
       "echoes the end-of-data byte wrongly"},
      {FaultId::EodLate, "eod-late", B::Board, false, kNone, kNone, Once(),
       "echoes the end-of-data byte too late"},
      {FaultId::ConfirmWrong, "confirm-wrong", B::Board, false, kNone, kNone, Once(),
       "confirms the storage wrongly"},
      {FaultId::ConfirmLate, "confirm-late", B::Board, false, kNone, kNone, Once(),
       "confirms the storage too late (in poll 599)"},
      {FaultId::ConfirmPoll, "confirm-poll", B::Board, true, 0, 1'000, Range(0, 600),
       "confirms the storage in poll N"},
      {FaultId::ResetEndFail, "reset-end-fail", B::Board, false, kNone, kNone, Once(),
       "does not answer the closing reset"},
      {FaultId::StoreWrong, "store-wrong", B::Board, true, 0, 119, Over(S::None),
       "confirms a programming but stores value N with its lowest bit flipped (not swept: only `--verify` "
       "sees "
       "it)"},
      {FaultId::LineError, "line-error", B::Line, true, 1, kLinePositions, Over(S::BytesToBoard),
       "reports a framing error at the N-th byte the board receives"},
      {FaultId::Unplug, "unplug", B::Line, true, 1, kLinePositions, Over(S::BytesToBoard),
       "is unplugged at the N-th byte the board receives"},
      {FaultId::Drop, "drop", B::Line, true, 1, kLinePositions, Over(S::BytesFromBoard),
       "loses the N-th byte the board sends"},
  };
  return registry;
}

std::string RangeText(const TFaultInfo& f) { return std::to_string(f.min) + " to " + std::to_string(f.max); }

std::string Usage(const TFaultInfo& f) { return std::string(f.name) + (f.takesN ? "=N" : ""); }

std::string_view SideName(FaultSide s) { return s == FaultSide::Board ? "board" : "line"; }

std::string_view SweepName(SweepOver s) {
  switch (s) {
    case S::None:
      return "none";
    case S::Once:
      return "once";
    case S::Range:
      return "range";
    case S::Values:
      return "values";
    case S::BytesToBoard:
      return "bytes-to-board";
    case S::BytesFromBoard:
      return "bytes-from-board";
    case S::ValueChars:
      return "value-chars";
  }
  return "none";
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::span<const TFaultInfo> FaultRegistry() { return Registry(); }

const TFaultInfo& FaultInfo(FaultId id) { return Registry().at(static_cast<std::size_t>(id)); }

const TFaultInfo* FindFault(std::string_view name) {
  for (const auto& f : Registry())
    if (f.name == name) return &f;
  return nullptr;
}

TFaultParse CheckFault(std::string_view text) {
  const std::size_t eq = text.find('=');
  const std::string_view name = text.substr(0, eq);
  const TFaultInfo* info = FindFault(name);
  if (info == nullptr) return {std::nullopt, "unknown fault " + std::string(name) + ""};
  if (!info->takesN) {
    if (eq != std::string_view::npos)
      return {std::nullopt, "fault " + std::string(name) + " takes no number"};
    return {TFault{info->id, 0}, {}};
  }
  const std::string bad = "fault " + Usage(*info) + " needs N from " + RangeText(*info);
  if (eq == std::string_view::npos) return {std::nullopt, bad};
  const std::string_view digits = text.substr(eq + 1);
  // Decimal, or hexadecimal after 0x (device types read best that way).
  const bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  const char* first = digits.data() + (hex ? 2 : 0);
  const char* last = digits.data() + digits.size();
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(first, last, n, hex ? 16 : 10);
  if (digits.empty() || ec != std::errc() || end != last || n < info->min || n > info->max)
    return {std::nullopt, digits.empty() ? bad : bad + ", not " + std::string(digits)};
  return {TFault{info->id, static_cast<int>(n)}, {}};
}

std::string FaultError(std::string_view text) { return CheckFault(text).error; }

TFault ParseFault(std::string_view text) {
  TFaultParse p = CheckFault(text);
  if (!p.fault) throw std::invalid_argument(p.error);
  return *p.fault;
}

TFaultsParse ParseFaults(const std::vector<std::string>& texts) {
  TFaultsParse out;
  for (const std::string& t : texts) {
    TFaultParse p = CheckFault(t);
    if (!p.fault) return {{}, p.error};
    const FaultId id = p.fault->id;
    if (std::any_of(out.faults.begin(), out.faults.end(), [id](const TFault& f) { return f.id == id; }))
      return {{}, "fault " + std::string(FaultInfo(id).name) + " given twice"};
    out.faults.push_back(*p.fault);
  }
  return out;
}

std::string FaultTableMarkdown() {
  std::string out = "| fault | who | N | what happens |\n|---|---|---|---|\n";
  for (const auto& f : Registry()) {
    out += "| `" + Usage(f) + "` | " + std::string(SideName(f.side)) + " | " +
           (f.takesN ? RangeText(f) : "") + " | the " + std::string(SideName(f.side)) + " " +
           std::string(f.doc) + " |\n";
  }
  return out;
}

std::string FaultTableText() {
  std::size_t width = 0;
  for (const auto& f : Registry()) width = std::max(width, Usage(f).size());
  std::string out;
  for (const auto& f : Registry()) {
    std::string u = Usage(f);
    out += "  " + u + std::string(width + 2 - u.size(), ' ') + "the " + std::string(SideName(f.side)) + " " +
           std::string(f.doc);
    if (f.takesN) out += "; N from " + RangeText(f);
    out += "\n";
  }
  return out;
}

std::string FaultJsonLines() {
  std::string out;
  for (const auto& f : Registry()) {
    out += "{\"name\": " + JsonString(f.name) + ", \"side\": " + JsonString(SideName(f.side)) +
           ", \"takes_n\": " + (f.takesN ? "true" : "false") + ", \"min\": " + std::to_string(f.min) +
           ", \"max\": " + std::to_string(f.max) + ", \"sweep\": " + JsonString(SweepName(f.sweep.over)) +
           ", \"from\": " + std::to_string(f.sweep.from) + ", \"to\": " + std::to_string(f.sweep.to) +
           ", \"step\": " + std::to_string(f.sweep.step) + ", \"values\": [";
    for (std::size_t i = 0; i < f.sweep.values.size(); ++i)
      out += (i ? ", " : "") + std::to_string(f.sweep.values[i]);
    out += "], \"doc\": " + JsonString(f.doc) + "}\n";
  }
  return out;
}

}  // namespace emulator
