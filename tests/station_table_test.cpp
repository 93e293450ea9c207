// The service bench's table on a terminal, drawn from recorded station
// transcripts for terminals of several sizes: what each row shows, that no
// line is wider than the terminal or the table taller, and which slots come
// first when not all fit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/cli/StationTable.h"

namespace {

using Lines = std::vector<std::string>;

struct Timed {
  std::int64_t ms;
  std::string line;
};

// Three slots as a bench of three simulated boards gives them: COM5 still
// reading, COM6 failed with its box, COM7 patched.
const std::vector<Timed> kThree = {
    {0, "slot COM5 begin COM5 QVB00001A"},
    {0, "slot COM6 begin COM6 QVB00002A"},
    {0, "slot COM7 begin COM7 QVB00003A"},
    {100, "slot COM5 stage search begin"},
    {200, "slot COM5 show Quorvaltine v1.0"},
    {1000, "slot COM5 status Konfiguration aus Gerät lesen"},
    {1000, "slot COM6 status Geänderte Konfiguration zum Gerät senden"},
    {2000, "slot COM5 progress 50"},
    {3000, "slot COM6 box Fehler: Datenübertragungsfehler!  Fehlercode 1\\n\\nFalsches Antwortbyte."},
    {3000, "slot COM6 end 1"},
    {4000, "slot COM7 status Konfiguration erfolgreich geschrieben"},
    {4000, "slot COM7 box Information: Patch erfolgreich beendet!"},
    {9000, "slot COM7 end 0"},
};

// Twenty slots: 1, 2 and 13 running, 7 failed, 3 to 6 and 8 to 12 ok, 14 to
// 20 waiting.
std::vector<Timed> Twenty() {
  std::vector<Timed> t;
  for (int k = 1; k <= 20; ++k) {
    const std::string n = "ttyUSB" + std::to_string(k);
    if (k <= 12)
      t.push_back(
          {0, "slot " + n + " begin /dev/" + n + " QVB000" + (k < 10 ? "0" : "") + std::to_string(k) + "A"});
  }
  for (int k = 3; k <= 12; ++k) {
    const std::string n = "ttyUSB" + std::to_string(k);
    if (k == 7) {
      t.push_back({5000, "slot " + n + " box Fehler: ComPortError:  ttyUSB7 !"});
      t.push_back({5000, "slot " + n + " end 1"});
    } else {
      t.push_back({8000, "slot " + n + " end 0"});
    }
  }
  t.push_back({9000, "slot ttyUSB13 begin /dev/ttyUSB13 -"});
  return t;
}

struct Fed {
  TStationTable table;
  std::vector<std::string> blocks;
};

Fed Feed(const std::vector<Timed>& lines) {
  Fed f;
  // The bench's slots are known before they begin: 14 to 20 wait.
  for (int k = 1; k <= 20 && lines.size() > 20; ++k)
    f.table.Expect("ttyUSB" + std::to_string(k),
                   k == 13 ? "-" : "QVB000" + std::string(k < 10 ? "0" : "") + std::to_string(k) + "A");
  for (const Timed& t : lines)
    for (const std::string& b : f.table.Feed(t.line, t.ms)) f.blocks.push_back(b);
  return f;
}

TEST(StationTableTest, RowsFitTheTerminalAndShowEachSlot) {
  struct Row {
    const char* what;
    std::vector<Timed> lines;
    std::size_t width, height;
    std::int64_t nowMs;
    Lines table;
  };
  const std::vector<Row> rows = {
      {"80 columns",
       kThree,
       80,
       24,
       12000,
       {"Slot   Serien-Nr Status                             Fortschritt      s Ergebnis",
        "COM5   QVB00001A Konfiguration aus Gerät lesen      [#####.....]    12 läuft",
        "COM6   QVB00002A Datenübertragungsfehler!  Fehlerco [..........]     3 Fehler 1",
        "COM7   QVB00003A Konfiguration erfolgreich geschrie [##########]     9 ok"}},
      {"40 columns: the bar and the serial give way",
       kThree,
       40,
       24,
       12000,
       {"Slot   Status                s Ergebnis", "COM5   Konfiguration aus    12 läuft",
        "COM6   Datenübertragungs     3 Fehler 1", "COM7   Konfiguration erf     9 ok"}},
      {"20 slots in 10 rows: running and failed first, then a count",
       Twenty(),
       60,
       10,
       12000,
       {"Slot     Serien-Nr Status       Fortschritt      s Ergebnis",
        "ttyUSB1  QVB00001A              [..........]    12 läuft",
        "ttyUSB2  QVB00002A              [..........]    12 läuft",
        "ttyUSB13 -                      [..........]     3 läuft",
        "ttyUSB7  QVB00007A ComPortError [..........]     5 Fehler 1",
        "ttyUSB3  QVB00003A              [##########]     8 ok",
        "ttyUSB4  QVB00004A              [##########]     8 ok",
        "ttyUSB5  QVB00005A              [##########]     8 ok", "+ 13 weitere (6 ok, 7 wartend)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fed f = Feed(row.lines);
    const Lines drawn = f.table.Render(row.width, row.height, row.nowMs);
    EXPECT_EQ(drawn, row.table);
    EXPECT_LT(drawn.size(), row.height);
    for (const std::string& l : drawn) EXPECT_LT(TerminalColumnsOf(l), row.width) << l;
  }
}

TEST(StationTableTest, BoxesAreBlocksLabelledWithTheSlotAndTheSummaryNamesTheFailingBox) {
  Fed f = Feed(kThree);
  EXPECT_EQ(f.blocks,
            (Lines{"[COM6] !!! Fehler !!!\n[COM6] | Datenübertragungsfehler!  Fehlercode 1\n[COM6] | \n"
                   "[COM6] | Falsches Antwortbyte.\n",
                   "[COM7] --- Information ---\n[COM7] | Patch erfolgreich beendet!\n"}));
  f.table.Feed("slot COM5 end 0", 15000);
  f.table.Feed("station ok=2 failed=1", 15000);
  f.table.Feed("exit 1", 15000);
  EXPECT_TRUE(f.table.Finished());
  EXPECT_EQ(f.table.Summary(80),
            (Lines{"COM5 QVB00001A ok", "COM6 QVB00002A Fehler: Datenübertragungsfehler!  Fehlercode 1",
                   "COM7 QVB00003A ok", "Station: 2 ok, 1 fehlgeschlagen"}));
  for (const std::string& l : f.table.Summary(30)) EXPECT_LT(TerminalColumnsOf(l), 30u) << l;
}

// Watching: a slot that runs again starts a fresh row (its old failure
// gone), unplugging shows in its row, and the totals count runs, not rows.
TEST(StationTableTest, AWatchingBenchCountsRunsAndStartsAFreshRowForEachPlugIn) {
  TStationTable t;
  t.Watch();
  const std::vector<Timed> lines = {
      {0, "slot COM5 begin COM5 QVB00001A"},
      {0, "slot COM6 begin COM6 QVB00002A"},
      {20000, "slot COM6 box Fehler: ComPortError:  COM6 !"},
      {20000, "slot COM6 end 1"},
      {30000, "slot COM5 end 0"},
      {40000, "station unplugged COM6"},
      {50000, "slot COM6 begin COM6 QVB00002A"},
  };
  for (const Timed& l : lines) t.Feed(l.line, l.ms);
  Lines drawn = t.Render(80, 10, 60000);
  EXPECT_EQ(drawn, (Lines{"Slot   Serien-Nr Status                             Fortschritt      s Ergebnis",
                          "COM6   QVB00002A                                    [..........]    10 läuft",
                          "COM5   QVB00001A                                    [##########]    30 ok",
                          "Platinen: 1 ok, 1 fehlgeschlagen, 1 wartend, 60 pro Stunde"}));
  t.Feed("station unplugged COM5", 61000);
  t.Feed("slot COM6 end 0", 90000);
  drawn = t.Render(80, 10, 90000);
  EXPECT_NE(drawn[1].find("ausgesteckt"), std::string::npos) << drawn[1];
  EXPECT_EQ(drawn.back(), "Platinen: 2 ok, 1 fehlgeschlagen, 2 wartend, 80 pro Stunde");
  t.Feed("station ok=2 failed=1", 95000);
  t.Feed("exit 1", 95000);
  EXPECT_EQ(t.Summary(80),
            (Lines{"COM5 QVB00001A ok", "COM6 QVB00002A ok", "Station: 2 ok, 1 fehlgeschlagen"}));
  // The totals line too keeps to a narrow terminal and a short one.
  for (const std::string& l : t.Render(30, 4, 95000)) EXPECT_LT(TerminalColumnsOf(l), 30u) << l;
  EXPECT_LT(t.Render(30, 4, 95000).size(), 4u);
}

}  // namespace
