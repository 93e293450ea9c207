// The stage operations of the run, each supplied by its own module, and the
// table the run calls them through.
#pragma once

#include <functional>

#include "patch/PatchFile.h"
#include "protocol/Protocol.h"

// Port discovery: true when the board's port was found and is open.
bool FindBoardPort();
// VerifyPatchFile and ApplyPatchFile: patch/PatchFile.h; ReadConfiguration
// and ProgramConfiguration: protocol/Protocol.h.

// The stage operations the run calls. The defaults are the program's own;
// tests of the run sequence replace them.
struct TStageOperations {
  std::function<bool()> FindBoardPort;
  std::function<void()> VerifyPatchFile;
  std::function<void()> ReadConfiguration;
  std::function<void()> ApplyPatchFile;
  std::function<void()> ProgramConfiguration;
  static TStageOperations Defaults();
};
TStageOperations& StageOperations();
