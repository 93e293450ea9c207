// What a person at a terminal sees of the service bench: one row per slot
// (name, adapter serial, status text, progress bar, seconds so far,
// result), each box of a slot as a block labelled with the slot, and a
// summary at the end. It is fed the station's transcript lines, so it shows
// exactly what a script would read; drawing is a pure function of the state
// and the terminal's size, so it is tested without a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TSlotState {
  std::string name;
  std::string serial = "-";
  std::string status;  // the slot's status text, or what it is doing
  int progress = 0;
  bool begun = false;
  bool ended = false;
  int code = -1;             // the slot's exit status once ended
  std::string firstBox;      // the first line of the slot's first error box
  std::int64_t beginMs = 0;  // when it began, on the view's clock
  std::int64_t endMs = 0;    // when it ended
  bool Failed() const { return ended && code != 0; }
};

class TStationTable {
 public:
  // One line of the station's transcript at `nowMs`. Returns the blocks to
  // print above the table (a slot's box, labelled with the slot; a box of
  // the station itself); empty for a line the table only takes in.
  std::vector<std::string> Feed(const std::string& line, std::int64_t nowMs);
  // A slot known before it begins (the bench's slots as found): shown as
  // waiting until its begin.
  void Expect(const std::string& name, const std::string& serial);
  // A bench that watches for adapters: a slot may run again, and the table
  // ends with the totals of every run (boards ok, failed, per hour).
  void Watch() { watching_ = true; }

  // The table for a terminal of `width` columns and `height` rows: never a
  // line wider than width - 1 columns, never more than height - 1 lines.
  // With more slots than rows, running and failed slots come first and the
  // last line counts the rest.
  std::vector<std::string> Render(std::size_t width, std::size_t height, std::int64_t nowMs) const;

  // At the end: one line per slot (ok, or its failing box's first line)
  // and the totals, each cut to width - 1 columns.
  std::vector<std::string> Summary(std::size_t width) const;

  const std::vector<TSlotState>& Slots() const { return slots_; }
  bool Finished() const { return finished_; }

 private:
  TSlotState& Slot(const std::string& name);
  std::string RunTotals(std::int64_t nowMs) const;
  std::vector<TSlotState> slots_;
  bool finished_ = false;
  bool watching_ = false;
  // Every run's end, over all slots, and the first run's begin.
  int okRuns_ = 0, failedRuns_ = 0;
  std::int64_t firstBeginMs_ = -1;
  std::string totals_;
};

// Characters as a terminal counts them (UTF-8 continuation bytes take no
// column), and a text cut to at most `cols` of them.
std::size_t TerminalColumnsOf(const std::string& s);
std::string CutToTerminalColumns(const std::string& s, std::size_t cols);
