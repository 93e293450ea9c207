/*
 * Checks and applies the --os-fault and --os-vanish values on the simulated machine's serial
 * driver, and writes the report that closes a run. The two ...ValueProblem functions parse a value
 * by the same rules InstallOsFaults uses, and return any parse failure as refusal text.
 * InstallOsFaults wraps the rig's serial system in a fault layer, arms each fault on it and puts
 * it in use through a ScopedSerial. The file's globals keep the layer, its use, the rig and the
 * report flag, so ReportOsFaults does nothing until an install has run with the report asked for.
 */
#include "tools/cli/OsFaults.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "emulator/SimRig.h"
#include "platform/FaultSerial.h"
#include "platform/Platform.h"
#include "platform/Scoped.h"
#include "platform/sim/SimSerial.h"

namespace {

// Lives as long as the fault layer is in use, because the ScopedSerial in g_useFault refers to it.
std::unique_ptr<platform::FaultSerialSystem> g_fault;
std::optional<platform::ScopedSerial> g_useFault;
emulator::TSimRig* g_rig = nullptr;
bool g_report = false;

// Accepts the text only if std::stol reads all of it as a number from 1 to 2147483647. Base 0
// reads "0x10" as 16 and "010" as 8. Trailing text, 0, a negative number or a failed parse all
// throw invalid_argument naming what.
int Number(const std::string& text, const std::string& what) {
  std::size_t used = 0;
  long v = -1;
  try {
    v = std::stol(text, &used, 0);
  } catch (const std::exception&) {
    // Makes a stol failure (no digits, out of range) take the same refusal path as trailing text.
    used = 0;
  }
  if (used != text.size() || v < 1 || v > 0x7FFFFFFF) throw std::invalid_argument("bad number in " + what);
  return static_cast<int>(v);
}

platform::SerialOp Op(const std::string& name) {
  platform::SerialOp op;
  if (!platform::ParseSerialOp(name, op)) throw std::invalid_argument("unknown driver operation " + name);
  return op;
}

}  // namespace

std::string OsFaultValueProblem(const std::string& v) {
  try {
    std::size_t eq = v.find('=');
    // For "OP=3:31", OP is checked as a driver operation, 3 is K and 31 is CODE; both numbers must
    // pass Number, so a CODE of 0 is refused.
    if (eq == std::string::npos) return "--os-fault needs OP=K[:CODE]";
    Op(v.substr(0, eq));
    std::string rest = v.substr(eq + 1);
    std::size_t colon = rest.find(':');
    Number(rest.substr(0, colon), v);
    if (colon != std::string::npos) Number(rest.substr(colon + 1), v);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

std::string OsVanishValueProblem(const std::string& v) {
  try {
    std::size_t eq = v.find('=');
    // Without '=', the whole value is K; with it, the part before '=' must name an operation.
    if (eq == std::string::npos)
      Number(v, "--os-vanish");
    else {
      Op(v.substr(0, eq));
      Number(v.substr(eq + 1), "--os-vanish");
    }
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

// Parses without checking first, so the values must already have passed OsFaultValueProblem and
// OsVanishValueProblem; a bad one still throws invalid_argument from Number or Op.
void InstallOsFaults(const TOsFaultOptions& o, emulator::TSimRig& rig) {
  g_rig = &rig;
  g_report = o.report;
  g_fault = std::make_unique<platform::FaultSerialSystem>(rig.Serial(), o.flavour);
  for (const std::string& f : o.faults) {
    std::size_t eq = f.find('=');
    std::string rest = f.substr(eq + 1);
    std::size_t colon = rest.find(':');
    // Without ":CODE", the fault fails with the flavour's own failure code.
    std::uint32_t code = platform::CodesOf(o.flavour).Failure;
    if (colon != std::string::npos) code = static_cast<std::uint32_t>(Number(rest.substr(colon + 1), f));
    g_fault->FailAt(Op(f.substr(0, eq)), Number(rest.substr(0, colon), f), code);
  }
  if (!o.vanish.empty()) {
    std::size_t eq = o.vanish.find('=');
    if (eq == std::string::npos)
      g_fault->VanishAt(Number(o.vanish, "--os-vanish"));
    else
      g_fault->VanishAt(Op(o.vanish.substr(0, eq)), Number(o.vanish.substr(eq + 1), "--os-vanish"));
  }
  // Put in use only after every fault and the vanish are armed.
  g_useFault.emplace(*g_fault);
  if (o.report) rig.Board().OnStoreRequest = [] { platform::Transcript::Line("store-request"); };
}

void ReportOsFaults() {
  if (!g_fault || !g_report) return;
  std::string line = "os calls";
  // One "NAME=count" per operation, in enum order from 0 to kSerialOpCount-1.
  for (int i = 0; i < platform::kSerialOpCount; ++i) {
    auto op = static_cast<platform::SerialOp>(i);
    line += std::string(" ") + platform::SerialOpName(op) + "=" + std::to_string(g_fault->Calls(op));
  }
  line += " devicecalls=" + std::to_string(g_fault->DeviceCalls());
  platform::Transcript::Line(line);
  const emulator::TLcdBoard& board = g_rig->Board();
  platform::Transcript::Line("os board received=" + std::to_string(board.BytesReceived()) +
                             " value-chars=" + std::to_string(board.ValueCharsReceived()));
  // A thread that has been told to end gets a moment of real time to do so;
  // one that is stuck stays counted.
  platform::SimSerialSystem& s = g_rig->Serial();
  // Polls every millisecond for at most two seconds of wall-clock time.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (s.LiveThreads() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The line as the port left it: a board held in reset (DTR on) does not run.
  platform::SimSerialLine& boardLine = g_rig->BoardLine();
  platform::Transcript::Line(std::string("os line open=") + (boardLine.IsOpen() ? "1" : "0") +
                             " dtr=" + (boardLine.DTR() ? "1" : "0") +
                             " low-latency=" + (boardLine.LowLatency() ? "1" : "0"));
  // Taken after the wait, so a thread still counted here did not end within two seconds.
  platform::Transcript::Line("os left handles=" + std::to_string(s.LiveHandles()) + " events=" +
                             std::to_string(s.LiveEvents()) + " threads=" + std::to_string(s.LiveThreads()));
}
