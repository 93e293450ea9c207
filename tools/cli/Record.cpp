/*
 * Collects one run's record in g_record as the stages run and appends it to a file at the end.
 * StartRunRecord fills the header and keeps the path only if it can be appended to.
 * InstallRunRecord wraps FindBoardPort and VerifyPatchFile, and adds steps that save the image
 * after the read, before programming and after programming. FinishRunRecord adds the exit code,
 * duration, lenient notes and verification, then appends. TBoxRecordingToolkit passes every call
 * to an inner toolkit and also records the text of each message box and exception box.
 */
#include "tools/cli/Record.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "app/Main.h"
#include "app/PortSearch.h"
#include "app/Stages.h"
#include "patch/PatchFile.h"
#include "protocol/ConfigImage.h"
#include "record/AppendFile.h"
#include "record/Sha256.h"

namespace {

record::RunRecord g_record;
std::string g_path;
bool g_verify = false;

record::ImageValues ImageNow() {
  record::ImageValues v{};
  std::memcpy(v.data(), ConfigImage.Values, sizeof ConfigImage.Values);
  return v;
}

// Holds the inner toolkit by reference, so the inner toolkit must outlive this one.
class TBoxRecordingToolkit final : public IToolkit {
 public:
  explicit TBoxRecordingToolkit(IToolkit& inner) : inner_(inner) {}
  void ShowForm(TForm& form) override { inner_.ShowForm(form); }
  void HideForm(TForm& form) override { inner_.HideForm(form); }
  void RunLoop() override { inner_.RunLoop(); }
  void Quit() override { inner_.Quit(); }
  void ProcessMessages() override { inner_.ProcessMessages(); }
  void WakeMainThread() override { inner_.WakeMainThread(); }
  void StartTimer(TTimer& timer, int intervalMs) override { inner_.StartTimer(timer, intervalMs); }
  void StopTimer(TTimer& timer) override { inner_.StopTimer(timer); }
  void MessageBox(const std::string& text, const std::string& title, TMsgBoxKind kind) override {
    // Kept before it is shown: a box can end the run.
    g_record.Boxes.push_back(text);
    inner_.MessageBox(text, title, kind);
  }
  void ShowExceptionBox(const std::string& message) override {
    g_record.Boxes.push_back(message);
    inner_.ShowExceptionBox(message);
  }
  int PixelsPerInch() override { return inner_.PixelsPerInch(); }

 private:
  IToolkit& inner_;
};

}  // namespace

// The same global the steps fill; Plan's EndPlan sets Changed through it.
record::RunRecord& CurrentRecord() { return g_record; }

void StartRunRecord(const std::string& path, const std::string& task, const std::string& toolName,
                    const std::string& toolVersion) {
  g_record.Time = std::chrono::system_clock::now();
  g_record.Task = task;
  g_record.ToolName = toolName;
  g_record.ToolVersion = toolVersion;
  g_record.Host = record::HostName();
  // With no path or a path that cannot be appended to, g_path stays unset, so FinishRunRecord
  // writes nothing. A path that cannot be appended to is reported on stderr, and the run
  // continues.
  if (path.empty()) return;
  std::string why;
  if (!record::CanAppend(path, why)) {
    std::fprintf(stderr, "quorvaltine-cli: %s\n", why.c_str());
    return;
  }
  g_path = path;
}

void InstallRunRecord(const TCliTaskOptions& options) {
  g_verify = options.verify;
  TStageOperations& ops = StageOperations();
  // Only a successful search records the port name. The adapter's serial and USB path are recorded
  // only when the port belongs to a known adapter.
  ops.FindBoardPort = [find = ops.FindBoardPort] {
    bool found = find();
    if (found) {
      g_record.Port = MainForm->PortName();
      if (std::optional<TBoardAdapter> adapter = BoardAdapterOfPort(*g_record.Port))
        g_record.Adapter = record::RecordAdapter{adapter->Serial, adapter->UsbPath};
    }
    return found;
  };
  if (!options.read) {
    ops.VerifyPatchFile = [verify = ops.VerifyPatchFile] {
      // Taken before the check, so that a file the check refuses (and may
      // delete) is still named with the bytes it had.
      std::string hex, why;
      const std::string file = std::filesystem::absolute(patchfile::kFileName).string();
      if (record::Sha256OfFile(patchfile::kFileName, hex, why))
        g_record.Patch = record::RecordPatch{file, hex};
      verify();
    };
  }
  // Saves the image and the identity as the board reported them, the baseline for Changed.
  AddTaskStep(TStepPlace::AfterRead, [] {
    g_record.Before = ImageNow();
    g_record.Identity = record::RecordIdentity{ConfigImage.DeviceType, ConfigImage.Language,
                                               std::string(ConfigImage.DeviceText)};
    return TStepResult{};
  });
  AddTaskStep(TStepPlace::BeforeProgramming, [] {
    g_record.Sent = ImageNow();
    // Without a Before, Changed keeps whatever was there.
    if (g_record.Before) g_record.Changed = record::Changes(*g_record.Before, *g_record.Sent);
    return TStepResult{};
  });
  // Set only when the AfterProgramming stage is reached.
  AddTaskStep(TStepPlace::AfterProgramming, [] {
    g_record.Stored = true;
    return TStepResult{};
  });
}

void FinishRunRecord(int exitCode, std::int64_t durationMs) {
  if (g_path.empty()) return;
  g_record.Exit = exitCode;
  g_record.DurationMs = durationMs;
  g_record.Notes = patchfile::LastLenientNotes();
  // After a confirmed store, only the read-back can still fail the run.
  if (g_verify && g_record.Stored) g_record.Verified = exitCode == 0;
  std::string why;
  // A failed append is only reported on stderr; the exit code already chosen is unchanged.
  if (!record::Append(g_path, g_record, why)) std::fprintf(stderr, "quorvaltine-cli: %s\n", why.c_str());
}

// The returned toolkit refers to inner and does not own it.
std::unique_ptr<IToolkit> MakeBoxRecordingToolkit(IToolkit& inner) {
  return std::make_unique<TBoxRecordingToolkit>(inner);
}
