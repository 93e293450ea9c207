// Knowing before and keeping after, on the simulated board: the plan of a
// patch, the notes of lenient entries, the run record of every task and
// stage, the second read before programming and the identity gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Child.h"

namespace {

using Json = nlohmann::json;
using qvtest::ChildResult;

// The patch file's text with its end mark and the checksum of the text
// before it.
std::string WithChecksum(const std::string& body) {
  std::int32_t sum = 0;
  for (char c : body) sum += static_cast<signed char>(c);
  return body + "E" + std::to_string(sum);
}

std::vector<long long> StartValues() {
  std::vector<long long> v;
  for (int i = 0; i < 120; ++i) v.push_back((i * 37) % 1000 - 200);
  return v;
}

std::vector<long long> Numbers(const std::string& text) {
  std::istringstream in(text);
  std::vector<long long> v;
  long long x;
  while (in >> x) v.push_back(x);
  return v;
}

std::vector<long long> BoardAtEnd(const ChildResult& r) {
  int i = r.Find("board ", true);
  return i < 0 ? std::vector<long long>{} : Numbers(r.Plain()[static_cast<std::size_t>(i)].substr(6));
}

std::vector<std::string> Starting(const ChildResult& r, const std::string& tag) {
  std::vector<std::string> out;
  for (const std::string& l : r.Plain())
    if (l.rfind(tag, 0) == 0) out.push_back(l);
  return out;
}

struct CliRun {
  std::string dir;
  ChildResult r;
};

// The tool on the simulated board in a fresh directory; `patch` empty: no
// patch file.
CliRun RunCli(const std::vector<std::string>& extra,
              const std::string& patch = WithChecksum("12;1\n40;255\n41;0")) {
  CliRun run{qvtest::MakeTempDir(), {}};
  if (!patch.empty()) qvtest::WriteFile(run.dir + "/Quorvaltine.ini", patch);
  std::vector<std::string> args = {"--dir", run.dir, "--simulate", "--os-report"};
  args.insert(args.end(), extra.begin(), extra.end());
  run.r = qvtest::RunProgram(QV_CLI_PATH, args);
  return run;
}

std::vector<Json> RecordLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<Json> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(Json::parse(line));  // throws on a torn line
  return out;
}

// ---------------------------------------------------------------------------

TEST(CliPlanTest, ListsExactlyTheDifferingIndexesAndSendsNothingAfterTheRead) {
  struct Row {
    const char* what;
    std::string body;
    std::vector<std::string> changes;
  };
  // Start values: 12 -> 244, 40 -> 280, 41 -> 317.
  const std::vector<Row> rows = {
      {"no change", "12;244", {}},
      {"one change", "12;1", {"change 12 244 1"}},
      {"a value set to what the board has, beside a change", "40;280\n41;-5", {"change 41 317 -5"}},
      {"a repeated index: the last entry counts", "41;7\n12;3\n41;317\n12;9", {"change 12 244 9"}},
  };
  const CliRun readRun = RunCli({"--read", "--transcript"}, "");
  ASSERT_EQ(readRun.r.exitCode, 0) << readRun.r.output;
  const std::vector<std::string> readBoard = Starting(readRun.r, "os board ");
  for (const Row& row : rows) {
    const CliRun run = RunCli({"--plan", "--transcript"}, WithChecksum(row.body));
    EXPECT_EQ(run.r.exitCode, 0) << row.what << "\n" << run.r.output;
    EXPECT_EQ(Starting(run.r, "change "), row.changes) << row.what;
    EXPECT_TRUE(run.r.Has("changes " + std::to_string(row.changes.size()))) << row.what;
    // The board heard what a read run makes it hear, and nothing else.
    EXPECT_EQ(Starting(run.r, "os board "), readBoard) << row.what;
    EXPECT_EQ(BoardAtEnd(run.r), StartValues()) << row.what;
    EXPECT_FALSE(run.r.Has("store-request")) << row.what;
  }
}

TEST(CliPlanTest, EveryLenientEntryGivesItsNoteWithItsLineInThePlanAndInAPatchRun) {
  struct Row {
    std::string body;
    std::vector<std::string> notes;
    std::string change;
  };
  const std::vector<Row> rows = {
      {"1;-163\n12;\n40;255", {"note 2 \\n", "note 3 ;255"}, "change 12 244 40"},
      {"12 7\n40;255", {"note 1  7\\n40"}, "change 12 244 255"},
      {"1;-163\n\n12;0x10", {"note 3 x10"}, "change 12 244 0"},
      {"40;1,5", {"note 1 ,5"}, "change 40 280 1"},
      {"40;1\n12;5", {}, "change 12 244 5"},
  };
  for (const Row& row : rows) {
    for (const char* task : {"--plan", "--single-read"}) {
      const CliRun run = RunCli({task, "--transcript"}, WithChecksum(row.body));
      EXPECT_EQ(run.r.exitCode, 0) << row.body << " " << task << "\n" << run.r.output;
      EXPECT_EQ(Starting(run.r, "note "), row.notes) << row.body << " " << task;
      // A note is never a box.
      EXPECT_EQ(run.r.Find("box Fehler", true), -1) << row.body << " " << task;
      if (std::string(task) == "--plan") {
        EXPECT_TRUE(run.r.Has(row.change)) << row.body;
      }
    }
  }
}

TEST(CliRecordTest, EveryStageOfEveryTaskLeavesOneLineWithItsFields) {
  const std::string bad = "12;1\n40;255\n41;0E751";
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::string patch;
    const char* task;
    int exit;
    bool port, identity, patchFile, sent, stored;
    Json verified;
    const char* box;  // the start of the last box, or nullptr: none
  };
  const std::string good = WithChecksum("12;1\n40;255\n41;0");
  const std::vector<Row> rows = {
      {"success", {"--verify"}, good, "patch", 0, true, true, true, true, true, true, "Patch erfolgreich"},
      {"no port",
       {"--port", "ttyNOPE"},
       good,
       "patch",
       1,
       false,
       false,
       false,
       false,
       false,
       nullptr,
       "Port ttyNOPE nicht gefunden"},
      {"patch file fault",
       {},
       bad,
       "patch",
       1,
       true,
       false,
       true,
       false,
       false,
       nullptr,
       "Die Datei \"Quorvaltine.ini\"  ist fehlerhaft"},
      {"read error",
       {"--fault", "dump-silent"},
       good,
       "patch",
       1,
       true,
       false,
       true,
       false,
       false,
       nullptr,
       ""},
      {"programming error",
       {"--fault", "program-silent"},
       good,
       "patch",
       1,
       true,
       true,
       true,
       true,
       false,
       nullptr,
       ""},
      {"verify mismatch",
       {"--verify", "--fault", "store-wrong=12"},
       good,
       "patch",
       1,
       true,
       true,
       true,
       true,
       true,
       false,
       "Prüfung fehlgeschlagen"},
      {"refused identity",
       {"--expect-language", "2"},
       good,
       "patch",
       1,
       true,
       true,
       true,
       false,
       false,
       nullptr,
       "Falsche LCD-Platine"},
      {"plan", {"--plan"}, good, "plan", 0, true, true, true, false, false, nullptr, nullptr},
      {"read",
       {"--read"},
       "",
       "read",
       0,
       true,
       true,
       false,
       false,
       false,
       nullptr,
       "Konfiguration erfolgreich"},
  };
  for (const Row& row : rows) {
    const std::string file = qvtest::MakeTempDir() + "/runs.jsonl";
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--transcript", "--record", file});
    const CliRun run = RunCli(args, row.patch);
    EXPECT_EQ(run.r.exitCode, row.exit) << row.what << "\n" << run.r.output;
    std::vector<Json> lines = RecordLines(file);
    ASSERT_EQ(lines.size(), 1u) << row.what;
    const Json& j = lines[0];
    EXPECT_EQ(j["task"], row.task) << row.what;
    EXPECT_EQ(j["tool"]["name"], "quorvaltine-cli");
    EXPECT_EQ(j["result"]["exit"], row.exit) << row.what;
    EXPECT_EQ(j["port"].is_null(), !row.port) << row.what;
    EXPECT_EQ(j["identity"].is_null(), !row.identity) << row.what;
    if (row.identity) {
      EXPECT_EQ(j["identity"]["type"], 0x21) << row.what;
      EXPECT_EQ(j["identity"]["text"], "LCD-Platine 240") << row.what;
      EXPECT_EQ(j["before"].get<std::vector<long long>>(), StartValues()) << row.what;
    } else {
      EXPECT_TRUE(j["before"].is_null()) << row.what;
    }
    EXPECT_EQ(j["patch"].is_null(), !row.patchFile) << row.what;
    if (row.patchFile) {
      EXPECT_EQ(j["patch"]["sha256"].get<std::string>().size(), 64u) << row.what;
    }
    EXPECT_EQ(j["sent"].is_null(), !row.sent) << row.what;
    if (row.sent) {
      std::vector<long long> sent = StartValues();
      sent[12] = 1, sent[40] = 255, sent[41] = 0;
      EXPECT_EQ(j["sent"].get<std::vector<long long>>(), sent) << row.what;
    }
    if (row.sent || std::string(row.task) == "plan") {
      EXPECT_EQ(j["changed"], Json::parse("[[12,244,1],[40,280,255],[41,317,0]]")) << row.what;
    } else {
      EXPECT_TRUE(j["changed"].empty()) << row.what;
    }
    EXPECT_EQ(j["stored"], row.stored) << row.what;
    EXPECT_EQ(j["verified"], row.verified) << row.what;
    const Json& boxes = j["result"]["boxes"];
    if (row.box == nullptr) {
      EXPECT_TRUE(boxes.empty()) << row.what;
    } else {
      ASSERT_FALSE(boxes.empty()) << row.what;
      EXPECT_EQ(boxes.back().get<std::string>().rfind(row.box, 0), 0u) << row.what << ": " << boxes.back();
    }
    EXPECT_GT(j["duration_ms"].get<long long>(), 0) << row.what;
    EXPECT_EQ(j["time"].get<std::string>().size(), 24u) << row.what;
  }
}

TEST(CliRecordTest, TheRecordNamesTheAdapterOfTheRunsPort) {
  struct Row {
    const char* what;
    std::vector<std::string> args;
    Json serial;
  };
  const std::vector<Row> rows = {
      {"found by the search", {}, "A50285BIA"},
      {"named port", {"--port", "COM5"}, "A50285BIA"},
      {"second adapter of a bench", {"--boards", "3", "--board-slot", "2", "--port", "COM6"}, "QVB00002A"},
      {"a port of no adapter", {"--port", "COM1"}, nullptr},
  };
  for (const Row& row : rows) {
    const std::string file = qvtest::MakeTempDir() + "/runs.jsonl";
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--plan", "--transcript", "--record", file});
    const CliRun run = RunCli(args);
    std::vector<Json> lines = RecordLines(file);
    ASSERT_EQ(lines.size(), 1u) << row.what << "\n" << run.r.output;
    EXPECT_EQ(lines[0]["adapter"]["serial"], row.serial) << row.what << "\n" << run.r.output;
    // The simulated machine, as Windows, does not tell the socket.
    EXPECT_TRUE(lines[0]["adapter"]["usbPath"].is_null()) << row.what;
  }
}

TEST(CliRecordTest, TheNotesAreRecordedAndTwoRunsAtOnceGiveTwoWholeLines) {
  const std::string file = qvtest::MakeTempDir() + "/runs.jsonl";
  const std::string patch = WithChecksum("40;1,5");
  CliRun a, b;
  std::thread ta([&] { a = RunCli({"--transcript", "--record", file}, patch); });
  std::thread tb([&] { b = RunCli({"--plan", "--transcript", "--record", file}, patch); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.r.exitCode, 0) << a.r.output;
  EXPECT_EQ(b.r.exitCode, 0) << b.r.output;
  std::vector<Json> lines = RecordLines(file);
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> tasks;
  for (const Json& j : lines) {
    tasks.push_back(j["task"]);
    EXPECT_EQ(j["notes"], Json::parse(R"([{"line":1,"kind":"after-value","text":",5"}])"));
  }
  std::sort(tasks.begin(), tasks.end());
  EXPECT_EQ(tasks, (std::vector<std::string>{"patch", "plan"}));
}

TEST(CliRecordTest, ARecordThatCannotBeWrittenLeavesTheResultAsItIs) {
  const CliRun run = RunCli({"--transcript", "--record", "/nonexistent-dir/runs.jsonl"});
  EXPECT_EQ(run.r.exitCode, 0) << run.r.output;
  EXPECT_TRUE(run.r.Has("box Information: Patch erfolgreich beendet!"));
}

TEST(CliGateTest, ABoardOfAnotherIdentityIsRefusedBeforeAnythingIsSent) {
  struct Row {
    std::vector<std::string> args;
    std::string expected, reported;
  };
  const std::vector<Row> rows = {
      {{"--fault", "devtype=32", "--expect-type", "33"}, "Gerätetyp: 33", "Gerätetyp: 32"},
      {{"--expect-language", "0"}, "Sprache: 0", "Sprache: 1"},
      {{"--expect-type", "33", "--expect-text", "LCD-Platine 120"},
       "Gerätetext: \"LCD-Platine 120\"",
       "Gerätetext: \"LCD-Platine 240\""},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = row.args;
    args.push_back("--transcript");
    const CliRun run = RunCli(args);
    EXPECT_EQ(run.r.exitCode, 1) << run.r.output;
    const std::string box = "box Fehler: Falsche LCD-Platine!\\n\\nErwartet:\\n";
    int i = run.r.Find(box, true);
    ASSERT_GE(i, 0) << run.r.output;
    const std::string line = run.r.Plain()[static_cast<std::size_t>(i)];
    EXPECT_NE(line.find(row.expected), std::string::npos) << line;
    EXPECT_NE(line.find(row.reported, line.find("Die LCD-Platine meldet:")), std::string::npos) << line;
    EXPECT_EQ(BoardAtEnd(run.r), StartValues());
    EXPECT_FALSE(run.r.Has("store-request"));
  }
  // The same board, expected as it is, is programmed.
  const CliRun ok =
      RunCli({"--fault", "devtype=32", "--expect-type", "32", "--expect-language", "1", "--transcript"});
  EXPECT_EQ(ok.r.exitCode, 0) << ok.r.output;
}

TEST(CliSecondReadTest, ACharacterLostInTheReadStopsTheRunUnlessOneReadIsAskedFor) {
  // Byte 3 the board sends is the "2" of value 0 ("-200"): the dump still
  // parses, with value 0 read as -0.
  const CliRun twice = RunCli({"--fault", "drop=3", "--transcript"});
  EXPECT_EQ(twice.r.exitCode, 1) << twice.r.output;
  EXPECT_TRUE(
      twice.r.Has("box Fehler: Die zwei Lesevorgänge der LCD-Platine weichen voneinander ab!\\n\\nWert 0: "
                  "erst 0, dann -200\\n\\nDie LCD-Platine wurde nicht programmiert."))
      << twice.r.output;
  EXPECT_EQ(BoardAtEnd(twice.r), StartValues());
  EXPECT_FALSE(twice.r.Has("store-request"));

  // The desktop programs' flow writes the wrong value as the board's own.
  const CliRun once = RunCli({"--fault", "drop=3", "--single-read", "--transcript"});
  EXPECT_EQ(once.r.exitCode, 0) << once.r.output;
  EXPECT_EQ(BoardAtEnd(once.r)[0], 0);
}

TEST(CliSecondReadTest, TheSecondReadCostsOneReadOnTheVirtualClock) {
  const CliRun twice = RunCli({"--transcript"});
  const CliRun once = RunCli({"--single-read", "--transcript"});
  const CliRun readRun = RunCli({"--read", "--transcript"}, "");
  ASSERT_EQ(twice.r.exitCode, 0);
  auto ms = [](const CliRun& r) {
    return Numbers(r.r.Plain()[static_cast<std::size_t>(r.r.Find("time ", true))].substr(5))[0];
  };
  // The read run: search, read and reset; the second read adds the read
  // without the search, so less than a read run and more than half of one.
  const long long extra = ms(twice) - ms(once);
  EXPECT_GT(extra, ms(readRun) / 2) << ms(twice) << " " << ms(once);
  EXPECT_LT(extra, ms(readRun)) << ms(readRun);
}

}  // namespace
