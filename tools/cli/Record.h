// The run record of quorvaltine-cli: what the run learnt of the board and
// the patch, filled in by steps at the run's places and appended to the
// record file as one line when the process ends, whatever its result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/Toolkit.h"
#include "record/RunRecord.h"
#include "tools/cli/Tasks.h"

// The record of this run, as far as it got.
record::RunRecord& CurrentRecord();

// Before the board is touched: starts the record of a run of `task`
// ("patch", "read", "plan") and checks that `path` can be appended to. A
// file that cannot is said in one line on standard error, and the run goes
// on without a record: a missing record never changes a run's result.
void StartRunRecord(const std::string& path, const std::string& task, const std::string& toolName,
                    const std::string& toolVersion);

// Hangs the record's steps at the run's places and wraps the stage
// operations to see the port and the patch file. Call from InstallCliTasks
// before any other step is hung, so the record sees the read before a later
// step can end the run.
void InstallRunRecord(const TCliTaskOptions& options);

// At the end of the process: the result, and the append. A failed append is
// said in one line on standard error.
void FinishRunRecord(int exitCode, std::int64_t durationMs);

// Passes everything to another toolkit and keeps the text of every message
// box for the record.
std::unique_ptr<IToolkit> MakeBoxRecordingToolkit(IToolkit& inner);
