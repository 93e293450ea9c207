#include "tools/cli/RunGuards.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include "app/Main.h"
#include "app/Stages.h"
#include "emulator/SimRig.h"
#include "patch/PatchFile.h"
#include "platform/Platform.h"
#include "platform/StopRequest.h"
#include "platform/sim/SimPlatform.h"
#include "protocol/Protocol.h"
#include "protocol/RunHost.h"
#include "serial/Comport.h"

namespace {

namespace fs = std::filesystem;

TCliTaskOptions g_options;
bool g_stopping = false;
// Programming has ended with the board's confirmation.
bool g_boardStored = false;

std::string SignalName(int signal) {
  switch (signal) {
    case 1:
      return "SIGHUP";
    case 2:
      return "SIGINT";
    case 15:
      return "SIGTERM";
  }
  return "signal " + std::to_string(signal);
}

// DTR on and off through the port alone: the reset of the exchanges checks
// the board's answer and shows a box when it is missing, and a run that is
// stopping has nothing more to tell. A port that fails here is closed next
// anyway.
void ResetBoardQuietly(TComPort& port) {
  TComErrorEvent onError = port.OnError;
  port.OnError = TComErrorEvent();
  try {
    port.SetDTR();
    platform::Sleep(200);
    port.ClearDTR();
  } catch (...) {
  }
  port.OnError = onError;
}

void NoteLogFailed(const std::string& reason) {
  platform::Transcript::Line("log-failed " + platform::Transcript::Escape(reason));
  std::fprintf(stderr, "quorvaltine-cli: the log %s cannot be written (%s); the run goes on without it\n",
               g_options.logFile.c_str(), reason.c_str());
  std::fflush(stderr);
}

const char* KindOf(fs::file_type type) {
  switch (type) {
    case fs::file_type::directory:
      return "ein Verzeichnis";
    case fs::file_type::fifo:
      return "eine benannte Pipe (FIFO)";
    case fs::file_type::block:
    case fs::file_type::character:
      return "ein Gerät";
    case fs::file_type::socket:
      return "ein Socket";
    default:
      return "keine gewöhnliche Datei";
  }
}

// Reading a FIFO or a device would wait for a writer that never comes, and a
// directory fails only later: the patch path must be a plain file (or a
// link to one). A missing file is left to the run's own message.
void RefuseOddPatchPath() {
  std::error_code ec;
  fs::file_status st = fs::status(patchfile::kFileName, ec);
  if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::regular) return;
  std::string path = fs::absolute(patchfile::kFileName, ec).string();
  if (ec) path = patchfile::kFileName;
  SetRunOutcome(TRunOutcome::Failure);
  RunHost().ShowErrorMessage("Die Patch-Datei \"" + path + "\" ist " + KindOf(st.type()) +
                             ", keine Datei!\n\nDie LCD-Platine wurde nicht programmiert.");
  RunHost().EndRun();
}

}  // namespace

void StopIfRequested() {
  const int signal = platform::StopRequested();
  if (signal == 0 || g_stopping || protocol::BoardStoring()) return;
  g_stopping = true;
  SetRunOutcome(TRunOutcome::Interrupted);
  platform::Transcript::Line("interrupted " + SignalName(signal));
  IRunHost& host = RunHost();
  TComPort& port = host.Port();
  if (port.Active()) ResetBoardQuietly(port);
  const std::string what = g_boardStored
                               ? "die LCD-Platine hat die neue Konfiguration gespeichert, sie wurde "
                                 "nicht mehr geprüft."
                               : "nichts gespeichert, die LCD-Platine läuft mit ihrer bisherigen "
                                 "Konfiguration.";
  std::fprintf(stderr, "quorvaltine-cli: Abgebrochen (Signal %d): %s\n", signal, what.c_str());
  std::fflush(stderr);
  // Closes the port (the adapter's low latency and the exclusive use are
  // given back) and ends through the process's normal end.
  host.EndRun();
}

void StopBeforeVerify() {
  g_boardStored = true;
  StopIfRequested();
}

void InstallRunGuards(const TCliTaskOptions& options) {
  g_options = options;
  protocol::SetStopCheck(StopIfRequested);
  TStageOperations& ops = StageOperations();
  ops.FindBoardPort = [inner = ops.FindBoardPort] {
    StopIfRequested();
    if (!g_options.logFile.empty()) MainForm->ComPort->SetLogFailureHandler(NoteLogFailed);
    bool found = inner();
    StopIfRequested();
    return found;
  };
  ops.VerifyPatchFile = [inner = ops.VerifyPatchFile] {
    StopIfRequested();
    if (!g_options.read) RefuseOddPatchPath();
    inner();
  };
  for (std::function<void()>* op : {&ops.ReadConfiguration, &ops.ProgramConfiguration})
    *op = [inner = std::move(*op)] {
      StopIfRequested();
      inner();
    };
}

void ScheduleTestStop(emulator::TSimRig& rig) {
  const char* at = std::getenv("QV_TEST_STOP_AT_US");
  if (at == nullptr || *at == '\0') return;
  platform::Transcript::SetTimestamps(true);
  char* rest = nullptr;
  const long long us = std::strtoll(at, &rest, 10);
  const int signal = (rest != nullptr && *rest == ':') ? std::atoi(rest + 1) : 2;
  platform::IClock& clock = rig.Platform().Clock();
  if (us >= 0) clock.Schedule(clock.NowUs() + us, [signal] { platform::RequestStop(signal); });
}
