#include "patch/PatchFile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "patch/PatchText.h"
#include "platform/Platform.h"
#include "protocol/ConfigImage.h"
#include "protocol/RunHost.h"

using namespace patchfile;

namespace {

// The file of the pass in progress; at most one pass has it open, and it is
// closed before every message.
std::FILE* g_file = nullptr;

// The bytes the checksum pass read from a file whose checksum matched: the
// entry pass applies exactly these, or nothing.
std::vector<std::uint8_t> g_verified;

// What the last entry pass took leniently.
std::vector<TLenientNote> g_notes;

TPatchProblem g_problem;

class TFileSource final : public TByteSource {
 public:
  int ReadByte() override {
    int c = std::fgetc(g_file);
    return c == EOF ? -1 : c;
  }
};

void ClosePatchFile() {
  if (g_file != nullptr) {
    std::fclose(g_file);
    g_file = nullptr;
  }
}

// Binary mode: TPatchText does the text-mode reading itself.
void OpenPatchFile() {
  g_file = std::fopen(kFileName, "rb");
  if (g_file == nullptr) {
    g_problem = {TPatchProblemKind::ppCannotOpen, {0, "", std::strerror(errno)}};
    RunHost().ShowErrorMessage(kCannotOpenText);
    RunHost().EndRun();
  }
}

}  // namespace

void ReportPatchFileFault() {
  ClosePatchFile();
  RunHost().ShowErrorMessage(kFaultText);
  RunHost().EndRun();
  std::abort();  // not reached: EndRun ends the process
}

void VerifyPatchFile() {
  OpenPatchFile();
  TFileSource source;
  TChecksumOutcome outcome = VerifyPatchSource(source, g_verified);
  if (outcome.Result == TChecksumResult::crMalformed) {
    g_problem = {TPatchProblemKind::ppMalformed, outcome.Fault};
    ReportPatchFileFault();
  }
  ClosePatchFile();
  if (outcome.Result == TChecksumResult::crMismatch) {
    g_problem = {TPatchProblemKind::ppChecksumMismatch, outcome.Fault};
    RunHost().ShowErrorMessage(kChecksumText);
    platform::Current().RemoveFile(kFileName);
    RunHost().EndRun();
  }
}

const std::vector<TLenientNote>& patchfile::LastLenientNotes() { return g_notes; }

const TPatchProblem& patchfile::LastProblem() { return g_problem; }

void ApplyPatchFile() {
  g_notes.clear();
  OpenPatchFile();
  TFileSource source;
  TEntriesOutcome outcome = ApplyVerifiedSource(source, g_verified, ConfigImage.Values, g_notes);
  std::vector<std::uint8_t>().swap(g_verified);
  if (outcome.Result != TEntriesResult::erApplied) {
    g_problem = {TPatchProblemKind::ppMalformed, outcome.Fault};
    ReportPatchFileFault();
  }
  ClosePatchFile();
}
