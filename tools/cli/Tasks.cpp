#include "tools/cli/Tasks.h"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/AlertTone.h"
#include "app/Main.h"
#include "app/PortSearch.h"
#include "app/Stages.h"
#include "discovery/Enumeration.h"
#include "patch/PatchFile.h"
#include "patch/PatchWriter.h"
#include "platform/Platform.h"
#include "protocol/ConfigImage.h"
#include "protocol/Protocol.h"
#include "protocol/RunHost.h"
#include "record/RunRecord.h"
#include "tools/cli/Plan.h"
#include "tools/cli/Record.h"
#include "tools/cli/RunGuards.h"

const char* const kNotProgrammedNote = "\n\nDie LCD-Platine wurde nicht programmiert.";

namespace {

TCliTaskOptions g_options;
TRunOutcome g_outcome = TRunOutcome::Failure;
// The steps of each place, in the order they were hung.
std::vector<TTaskStep> g_steps[static_cast<int>(TStepPlace::AfterProgramming) + 1];

[[noreturn]] void Fail(const std::string& text) {
  SetRunOutcome(TRunOutcome::Failure);
  RunHost().ShowErrorMessage(text);
  RunHost().EndRun();
  std::abort();  // not reached: EndRun ends the process
}

void RunSteps(TStepPlace place) {
  for (const TTaskStep& step : g_steps[static_cast<int>(place)]) {
    TStepResult r = step();
    if (r.Failed()) Fail(r.failure);
  }
}

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

// The message for a file that cannot be written, or nothing when it can.
// Only a file that is there is helped by --force; for the other cases the
// hint would just lead to the next failure.
std::string WriteProblem(const patchfile::TWriteReport& r, const std::string& path) {
  using patchfile::TWriteStatus;
  switch (r.code) {
    case TWriteStatus::wrWritten:
      return "";
    case TWriteStatus::wrExists:
      return "Die Datei " + Quoted(path) +
             " gibt es schon, sie wird nicht überschrieben!\n(--force ersetzt sie.)";
    case TWriteStatus::wrNoDirectory:
      return "Das Verzeichnis für die Datei " + Quoted(path) + " gibt es nicht!";
    case TWriteStatus::wrIsDirectory:
      return Quoted(path) + " ist ein Verzeichnis, keine Datei!\n(Bitte den Namen einer Datei angeben.)";
    case TWriteStatus::wrNotAFile:
      return Quoted(path) + " ist keine gewöhnliche Datei (ein Gerät, eine Pipe oder ähnliches)!";
    case TWriteStatus::wrIsPatchFile:
      return Quoted(path) + " ist die Patch-Datei " + Quoted(patchfile::kFileName) +
             " dieses Laufs, sie wird nicht überschrieben!";
    case TWriteStatus::wrFailed:
      break;
  }
  std::string text = "Die Datei " + Quoted(path) + " konnte nicht vollständig geschrieben werden!";
  if (!r.reason.empty()) text += "\n" + r.reason;
  return text;
}

// The file no backup may replace: the patch file of the run, by whatever
// name the backup reaches it. A read run has none (saving over a patch file
// is what --read --save is for).
patchfile::TWriteOptions WriteOptions() {
  patchfile::TWriteOptions o;
  o.overwrite = g_options.force;
  if (!g_options.read) o.protectedFile = patchfile::kFileName;
  return o;
}

// Before the board is touched: a file that could not be written stops the
// run at once rather than after the read. The check creates (and removes) a
// temporary file where the file is to go, so a directory that cannot be
// written is found here too.
TStepResult CheckTargetFile(const std::string& path, const char* consequence) {
  std::string problem = WriteProblem(patchfile::CheckTargetReport(path, WriteOptions()), path);
  if (!problem.empty()) return {problem + consequence};
  return {};
}

// Writes the configuration as read; the message for a failure, or nothing.
std::string SaveConfiguration(const std::string& path) {
  return WriteProblem(
      patchfile::WriteTextFileReport(path, patchfile::PatchTextFor(ConfigImage.Values), WriteOptions()),
      path);
}

// The closing reset of programming on its own: DTR on and off again, so the
// board is left running.
void ResetBoardRunning() {
  protocol::ResetOn();
  platform::Sleep(200);
  protocol::ResetOff();
}

void ReportConfiguration() {
  using platform::Transcript;
  Transcript::Line("identity type " + std::to_string(ConfigImage.DeviceType) + " language " +
                   std::to_string(ConfigImage.Language) + " text " +
                   Transcript::Escape(ConfigImage.DeviceText));
  std::string line = "values";
  for (std::int32_t v : ConfigImage.Values) line += " " + std::to_string(v);
  Transcript::Line(line);
}

const char* const kNotProgrammed = kNotProgrammedNote;

std::string g_readText = "Konfiguration erfolgreich gelesen!";

TStepResult SaveReadConfiguration() {
  std::string problem = SaveConfiguration(g_options.saveFile);
  if (!problem.empty()) return {problem};
  platform::Transcript::Line("saved " + platform::Transcript::Escape(g_options.saveFile));
  g_readText += "\n\nGespeichert in " + Quoted(g_options.saveFile) + ".";
  return {};
}

TStepResult SaveBackup() {
  std::string problem = SaveConfiguration(g_options.backupFile);
  if (!problem.empty()) {
    // Nothing will be programmed: leave the board running as it was.
    ResetBoardRunning();
    return {problem + kNotProgrammed};
  }
  platform::Transcript::Line("backup " + platform::Transcript::Escape(g_options.backupFile));
  return {};
}

// The name of a backup in --backup-dir: the adapter's serial (the port's
// name for a port of no adapter) and the UTC time to the millisecond, as
// QVB00001A-20261213T061500.123Z.ini; attempt n > 1 adds "-n", so a name
// that is taken never costs the backup.
std::string BackupDirName(std::chrono::system_clock::time_point when, int attempt) {
  const std::string port = MainForm->PortName();
  std::optional<TBoardAdapter> adapter = BoardAdapterOfPort(port);
  std::string who = adapter ? adapter->Serial : port;
  for (char& c : who)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  if (who.empty()) who = "board";
  std::string stamp;
  for (char c : record::IsoUtcMs(when))
    if (c != '-' && c != ':') stamp += c;
  std::string name = who + "-" + stamp;
  if (attempt > 1) name += "-" + std::to_string(attempt);
  return (std::filesystem::path(g_options.backupDir) / (name + ".ini")).string();
}

// Only new files, whatever --force says: a bench's backups are its history.
patchfile::TWriteOptions BackupDirWriteOptions() {
  patchfile::TWriteOptions o = WriteOptions();
  o.overwrite = false;
  return o;
}

TStepResult CheckBackupDir() {
  const std::string path = BackupDirName(std::chrono::system_clock::now(), 1);
  patchfile::TWriteReport r = patchfile::CheckTargetReport(path, BackupDirWriteOptions());
  // A name already taken is no problem: the backup takes the next one.
  if (r.code == patchfile::TWriteStatus::wrExists) return {};
  std::string problem = WriteProblem(r, path);
  if (!problem.empty()) return {problem + kNotProgrammed};
  return {};
}

TStepResult SaveBackupInDir() {
  const auto now = std::chrono::system_clock::now();
  const std::string text = patchfile::PatchTextFor(ConfigImage.Values);
  std::string path;
  patchfile::TWriteReport r;
  for (int attempt = 1; attempt <= 100; ++attempt) {
    path = BackupDirName(now, attempt);
    r = patchfile::WriteTextFileReport(path, text, BackupDirWriteOptions());
    if (r.code != patchfile::TWriteStatus::wrExists) break;
  }
  std::string problem = WriteProblem(r, path);
  if (!problem.empty()) {
    ResetBoardRunning();
    return {problem + kNotProgrammed};
  }
  platform::Transcript::Line("backup " + platform::Transcript::Escape(path));
  return {};
}

std::int32_t g_sent[ImageLength];

TStepResult CompareWithBoard() {
  StopBeforeVerify();
  ::ReadConfiguration();
  ResetBoardRunning();
  std::string differences;
  for (int i = 0; i < ImageLength; ++i) {
    if (ConfigImage.Values[i] == g_sent[i]) continue;
    differences += "\nWert " + std::to_string(i) + ": gesendet " + std::to_string(g_sent[i]) + ", gelesen " +
                   std::to_string(ConfigImage.Values[i]);
  }
  if (!differences.empty())
    return {"Prüfung fehlgeschlagen!\n\nDie LCD-Platine hält nicht die gesendete Konfiguration:\n" +
            differences};
  RunHost().Status().SetCaption("Konfiguration geprüft");
  return {};
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The port the user named, in place of the search: it must be a port of the
// machine and is test-opened exclusively like the one the search finds.
bool UseNamedPort() {
  TMainForm& form = *MainForm;
  form.SetControlsEnabled(false);
  form.ComPort->SetActive(false);

  TStringList ports;
  EnumComDevicesFromRegistry(ports);
  form.ComboBox->ClearItems();
  for (int i = 0; i < ports.Count(); ++i) form.ComboBox->AddItem(ports[i]);
  auto enableSearch = [&form] {
    form.SuchenButton->SetEnabled(true);
    form.ComboBox->SetEnabled(true);
    form.ComboBox->Repaint();
  };

  const std::string wanted = ShortPortName(g_options.port);
  int index = ports.IndexOf(wanted);
  for (int i = 0; index < 0 && i < ports.Count(); ++i)
    if (SameIgnoringCase(ports[i], wanted)) index = i;
  if (index < 0) {
    std::string list;
    for (int i = 0; i < ports.Count(); ++i) list += (i > 0 ? ", " : "") + ports[i];
    form.ShowErrorMessage(
        "Port " + g_options.port + " nicht gefunden!\n\n" +
        (list.empty() ? "Auf dem PC gibt es keinen ComPort." : "Vorhandene Ports: " + list));
    enableSearch();
    return false;
  }
  form.ComboBox->SetItemIndex(index);
  form.SetPortName(ports[index]);
  form.ComPort->SetDeviceName(kDevicePathPrefix + std::string(form.PortName()));
  if (!ProbePort(form.PortName())) return false;
  form.ComPort->SetActive(true);
  PlayAlertTone();
  enableSearch();
  return true;
}

}  // namespace

void ResetBoardKeepRunning() { ResetBoardRunning(); }

std::string ShortPortName(const std::string& given) {
  std::string name = given;
  const std::string device = kDevicePathPrefix;
  if (name.compare(0, device.size(), device) == 0) return name.substr(device.size());
  const std::string dev = "/dev/";
  if (name.compare(0, dev.size(), dev) != 0) return name;
  name = name.substr(dev.size());
  if (name.find('/') != std::string::npos) {
    // /dev/serial/by-id/... and the like: the tty the link leads to.
    std::error_code ec;
    std::string target = std::filesystem::canonical(given, ec).string();
    if (!ec && target.compare(0, dev.size(), dev) == 0) name = target.substr(dev.size());
  }
  return name;
}

void SetRunOutcome(TRunOutcome outcome) { g_outcome = outcome; }

TRunOutcome RunOutcome() { return g_outcome; }

int ExitStatus(TRunOutcome outcome) {
  switch (outcome) {
    case TRunOutcome::Success:
      return 0;
    case TRunOutcome::Failure:
      break;
    case TRunOutcome::BadArguments:
      return 2;
    case TRunOutcome::Interrupted:
      return 130;
  }
  return 1;
}

void AddTaskStep(TStepPlace place, TTaskStep step) {
  g_steps[static_cast<int>(place)].push_back(std::move(step));
}

void InstallCliTasks(const TCliTaskOptions& options) {
  g_options = options;
  TStageOperations& ops = StageOperations();
  const TStageOperations defaults = TStageOperations::Defaults();

  ops.FindBoardPort = [defaults] {
    // Set before the port is first opened, so the log holds the whole run.
    if (!g_options.logFile.empty()) MainForm->ComPort->SetLogFile(g_options.logFile);
    return g_options.port.empty() ? defaults.FindBoardPort() : UseNamedPort();
  };

  if (options.read) {
    // No patch file, nothing applied or sent: the read run ends after its
    // steps.
    ops.VerifyPatchFile = [] { RunSteps(TStepPlace::BeforeRead); };
    ops.ReadConfiguration = [defaults] {
      defaults.ReadConfiguration();
      RunSteps(TStepPlace::AfterRead);
      SetRunOutcome(TRunOutcome::Success);
      RunHost().ShowInfoMessage(g_readText);
      RunHost().EndRun();
    };
    InstallRunRecord(options);
    InstallPlanAndGate(options);
    AddTaskStep(TStepPlace::AfterRead, [] {
      ResetBoardRunning();
      ReportConfiguration();
      return TStepResult{};
    });
    if (!options.saveFile.empty()) {
      AddTaskStep(TStepPlace::BeforeRead, [] { return CheckTargetFile(g_options.saveFile, ""); });
      AddTaskStep(TStepPlace::AfterRead, SaveReadConfiguration);
    }
    return;
  }

  ops.VerifyPatchFile = [defaults] {
    defaults.VerifyPatchFile();
    RunSteps(TStepPlace::BeforeRead);
  };
  ops.ReadConfiguration = [defaults] {
    defaults.ReadConfiguration();
    RunSteps(TStepPlace::AfterRead);
  };
  ops.ProgramConfiguration = [defaults] {
    RunSteps(TStepPlace::BeforeProgramming);
    defaults.ProgramConfiguration();
    RunSteps(TStepPlace::AfterProgramming);
    // The program's success box follows at once.
    SetRunOutcome(TRunOutcome::Success);
  };
  InstallRunRecord(options);
  InstallPlanAndGate(options);
  if (!options.backupFile.empty()) {
    AddTaskStep(TStepPlace::BeforeRead, [] { return CheckTargetFile(g_options.backupFile, kNotProgrammed); });
    AddTaskStep(TStepPlace::AfterRead, SaveBackup);
  }
  if (!options.backupDir.empty()) {
    AddTaskStep(TStepPlace::BeforeRead, CheckBackupDir);
    AddTaskStep(TStepPlace::AfterRead, SaveBackupInDir);
  }
  if (options.verify) {
    AddTaskStep(TStepPlace::BeforeProgramming, [] {
      std::memcpy(g_sent, ConfigImage.Values, sizeof g_sent);
      return TStepResult{};
    });
    AddTaskStep(TStepPlace::AfterProgramming, CompareWithBoard);
  }
}
