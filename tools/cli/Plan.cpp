/*
 * Adds steps that refuse programming when the board's reads disagree or it is the wrong board, and
 * turns a plan run into a list of changes with nothing sent. InstallPlanAndGate copies the options
 * into g_options, which the steps read later. It adds AfterRead steps and wraps ApplyPatchFile.
 * Each step compares snapshots of the global ConfigImage taken by ReadNow. A step that refuses
 * resets the board, keeps it running and returns a message ending in kNotProgrammedNote. A plan
 * run keeps its first read in g_first, and after the patch is applied EndPlan compares ConfigImage
 * with it.
 */
#include "tools/cli/Plan.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/Stages.h"
#include "patch/PatchFile.h"
#include "platform/Platform.h"
#include "protocol/ConfigImage.h"
#include "protocol/Protocol.h"
#include "protocol/RunHost.h"
#include "record/RunRecord.h"
#include "tools/cli/Record.h"

namespace {

TCliTaskOptions g_options;

// A copy, so a later read into ConfigImage leaves it unchanged.
struct TBoardRead {
  record::ImageValues values{};
  int type = 0;
  int language = 0;
  std::string text;
};

TBoardRead ReadNow() {
  TBoardRead r;
  // Copies sizeof ConfigImage.Values bytes, so record::ImageValues must be at least that large.
  std::memcpy(r.values.data(), ConfigImage.Values, sizeof ConfigImage.Values);
  r.type = ConfigImage.DeviceType;
  r.language = ConfigImage.Language;
  r.text = ConfigImage.DeviceText;
  return r;
}

// The board as the first read saw it (the plan compares with it).
TBoardRead g_first;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The line lost or changed on the way has no checksum to catch it: only a
// second read that agrees makes the values the board's own.
TStepResult ReadAgain() {
  // Snapshots what the first read left, reads the board again into ConfigImage, then snapshots
  // that second read.
  const TBoardRead first = ReadNow();
  platform::Transcript::Line("read again");
  ::ReadConfiguration();
  const TBoardRead second = ReadNow();
  std::string where;
  // Only the first ImageLength values are compared. If value 4 reads 10 and then 12, the message
  // gets the line "Wert 4: erst 10, dann 12".
  for (int i = 0; i < ImageLength; ++i)
    if (first.values[i] != second.values[i])
      where += "\nWert " + std::to_string(i) + ": erst " + std::to_string(first.values[i]) + ", dann " +
               std::to_string(second.values[i]);
  if (first.type != second.type)
    where += "\nGerätetyp: erst " + std::to_string(first.type) + ", dann " + std::to_string(second.type);
  if (first.language != second.language)
    where +=
        "\nSprache: erst " + std::to_string(first.language) + ", dann " + std::to_string(second.language);
  if (first.text != second.text)
    where += "\nGerätetext: erst " + Quoted(first.text) + ", dann " + Quoted(second.text);
  // An empty result is no refusal.
  if (where.empty()) return {};
  ResetBoardKeepRunning();
  return {"Die zwei Lesevorgänge der LCD-Platine weichen voneinander ab!\n" + where + kNotProgrammedNote};
}

// Compares only the fields given on the command line. Every given field goes into both blocks,
// matching ones too, so the message shows the whole expectation beside the whole report.
TStepResult CheckIdentity() {
  const TBoardRead board = ReadNow();
  std::string expected, reported;
  bool differs = false;
  auto field = [&](const std::string& name, const std::string& want, const std::string& got, bool same) {
    expected += "\n" + name + ": " + want;
    reported += "\n" + name + ": " + got;
    differs = differs || !same;
  };
  if (g_options.expectType)
    field("Gerätetyp", std::to_string(*g_options.expectType), std::to_string(board.type),
          *g_options.expectType == board.type);
  if (g_options.expectLanguage)
    field("Sprache", std::to_string(*g_options.expectLanguage), std::to_string(board.language),
          *g_options.expectLanguage == board.language);
  if (g_options.expectText)
    field("Gerätetext", Quoted(*g_options.expectText), Quoted(board.text),
          *g_options.expectText == board.text);
  if (!differs) return {};
  ResetBoardKeepRunning();
  return {"Falsche LCD-Platine!\n\nErwartet:" + expected + "\n\nDie LCD-Platine meldet:" + reported +
          kNotProgrammedNote};
}

void ReportNotes() {
  for (const patchfile::TLenientNote& n : patchfile::LastLenientNotes())
    platform::Transcript::Line(patchfile::FormatLenientNote(n));
}

// Each difference from g_first becomes "change INDEX OLD NEW", followed by the count. The record's
// Changed gets the same list before the run ends as a success.
void EndPlan() {
  const TBoardRead planned = ReadNow();
  std::vector<record::ValueChange> changes = record::Changes(g_first.values, planned.values);
  for (const record::ValueChange& c : changes)
    platform::Transcript::Line("change " + std::to_string(c.Index) + " " + std::to_string(c.Old) + " " +
                               std::to_string(c.New));
  platform::Transcript::Line("changes " + std::to_string(changes.size()));
  CurrentRecord().Changed = changes;
  SetRunOutcome(TRunOutcome::Success);
  RunHost().EndRun();
}

}  // namespace

void InstallPlanAndGate(const TCliTaskOptions& options) {
  g_options = options;
  TStageOperations& ops = StageOperations();
  // True only when neither the read task nor the plan is asked for; --single-read style singleRead
  // then skips the second read.
  const bool programs = !options.read && !options.plan;
  if (programs && !options.singleRead) AddTaskStep(TStepPlace::AfterRead, ReadAgain);
  if (options.expectType || options.expectLanguage || options.expectText)
    AddTaskStep(TStepPlace::AfterRead, CheckIdentity);
  // A read task gets only the gate steps; the patch's application is left unwrapped.
  if (options.read) return;
  // Captures the previous ApplyPatchFile by value, so the original application runs first, then
  // the notes, then a plan's end.
  ops.ApplyPatchFile = [apply = ops.ApplyPatchFile] {
    apply();
    ReportNotes();
    if (g_options.plan) EndPlan();
  };
  if (options.plan)
    AddTaskStep(TStepPlace::AfterRead, [] {
      // Nothing is sent after the read: the board is left running now.
      g_first = ReadNow();
      ResetBoardKeepRunning();
      return TStepResult{};
    });
}
