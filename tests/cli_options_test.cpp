// quorvaltine-cli's option definitions against what is written from them
// and about them: the man page, the program's --help and the refusals; and
// the ordered steps of a run, in a child on the simulated board.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/Main.h"
#include "emulator/SimRig.h"
#include "framework/ScopedToolkit.h"
#include "framework/Thread.h"
#include "framework/headless/Headless.h"
#include "platform/Platform.h"
#include "tests/support/Child.h"
#include "tools/cli/Options.h"
#include "tools/cli/SimSettle.h"
#include "tools/cli/Tasks.h"

namespace {

using qvtest::ChildResult;

// Being a set, the result is sorted and free of duplicates, so it can be compared with the other
// name sets.
std::set<std::string> DefinedNames() {
  std::set<std::string> names;
  for (const TCliOptionDef& d : CliOptionDefs()) names.insert(d.name);
  return names;
}

// The sets are compared as joined strings so that a mismatch prints both complete lists.
std::string Joined(const std::set<std::string>& s) {
  std::string out;
  for (const auto& x : s) out += x + " ";
  return out;
}

// The options the man page describes: the heads of the items (.TP) of its
// OPTIONS section, with their value names.
std::map<std::string, std::string> ManPageOptions(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::map<std::string, std::string> items;
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  bool inOptions = false;
  // Matches ".B --name", or ".BI --name" followed by a quoted value name.
  const std::regex head(R"(^\.BI? --([a-z-]+)(?: \"(.*)\")?$)");
  // The loop stops one line early, because an item's head is the line after its .TP.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    // Any .SH line switches sections, and only .TP items inside OPTIONS are taken.
    if (lines[i].rfind(".SH ", 0) == 0) inOptions = lines[i] == ".SH OPTIONS";
    if (!inOptions || lines[i] != ".TP") continue;
    std::smatch m;
    // Roff writes the hyphen as "\-", so it is turned back into "-" before matching.
    const std::string item = std::regex_replace(lines[i + 1], std::regex(R"(\\-)"), "-");
    if (std::regex_match(item, m, head)) {
      std::string value = m[2].str();
      // The roff of the value ("name\fR[\fP=n\fR]\fP") as it reads.
      value = std::regex_replace(value, std::regex(R"(\\f[RBIP])"), "");
      // The leading space inside the quotes is dropped as well, so " \fIfile\fP" reads "file".
      items["--" + m[1].str()] = std::regex_replace(value, std::regex(R"(^ )"), "");
    } else {
      // Any other item head in OPTIONS is a failure.
      ADD_FAILURE() << "an item that is not an option: " << lines[i + 1];
    }
  }
  return items;
}

TEST(CliOptionsTest, TheManPageDescribesExactlyTheDefinedOptionsWithTheirValues) {
  std::map<std::string, std::string> man = ManPageOptions(QV_SOURCE_DIR "/packaging/linux/quorvaltine-cli.1");
  std::set<std::string> manNames;
  for (const auto& [name, value] : man) manNames.insert(name);
  // Names are compared in both directions: none is missing from the man page and none is extra.
  EXPECT_EQ(Joined(manNames), Joined(DefinedNames()));
  for (const TCliOptionDef& d : CliOptionDefs()) {
    auto it = man.find(d.name);
    // A missing name has already been reported by the comparison above.
    if (it == man.end()) continue;
    // The value's name in lower case, as man pages write it.
    std::string value = d.value;
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(it->second, value) << d.name;
  }
}

// The README shows the usage as the program prints it.
TEST(CliOptionsTest, TheReadmeShowsTheUsageTheDefinitionsGive) {
  std::ifstream in(QV_SOURCE_DIR "/README.md");
  ASSERT_TRUE(in);
  std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The usage must appear word for word inside a fenced block.
  EXPECT_NE(readme.find("```\n" + CliUsage() + "```\n"), std::string::npos) << CliUsage();
}

TEST(CliOptionsTest, HelpListsExactlyTheDefinedOptionsEachOnceWithItsValue) {
  ChildResult r = qvtest::RunProgram(QV_CLI_PATH, {"--help"});
  ASSERT_EQ(r.exitCode, 0);
  std::map<std::string, int> listed;
  std::map<std::string, std::string> heads;
  for (const auto& l : r.lines) {
    // Only lines that start with two spaces and "--" count as option heads, and the name ends at
    // the first space.
    if (l.rfind("  --", 0) != 0) continue;
    std::string name = l.substr(2, l.find(' ', 2) - 2);
    ++listed[name];
    heads[name] = l;
  }
  std::set<std::string> names;
  for (const auto& [name, n] : listed) {
    names.insert(name);
    EXPECT_EQ(n, 1) << name;
  }
  EXPECT_EQ(Joined(names), Joined(DefinedNames()));
  for (const TCliOptionDef& d : CliOptionDefs()) {
    if (d.value.empty()) continue;
    // The head must begin with two spaces, the name, the value name and a space.
    EXPECT_EQ(heads[d.name].rfind("  " + d.name + " " + d.value + " ", 0), 0u) << heads[d.name];
  }
  // The usage names every option too.
  for (const TCliOptionDef& d : CliOptionDefs())
    EXPECT_NE(r.output.substr(0, r.output.find("\n\n")).find(d.name), std::string::npos) << d.name;
}

// A good value of each option that takes one.
const std::map<std::string, std::string> kSample = {
    {"--dir", "d"},
    {"--save", "s.ini"},
    {"--backup", "b.ini"},
    {"--backup-dir", "backups"},
    {"--port", "COM5"},
    {"--log", "l.log"},
    {"--board", "b.txt"},
    {"--fault", "no-dsr"},
    {"--latency", "2"},
    {"--os-fault", "ReadFile=3"},
    {"--os-vanish", "7"},
    {"--error-flavour", "linux"},
    {"--jobs", "2"},
    {"--out", "o"},
    {"--record", "r.jsonl"},
    {"--expect-type", "33"},
    {"--expect-language", "1"},
    {"--expect-text", "LCD"},
    {"--boards", "8"},
    {"--board-slot", "1"},
    {"--slot-fault", "1:no-dsr"},
    {"--plug", "2:out@60000"},
};

// Puts a program name in front of the arguments as argv[0]. The pointers stay valid because args
// lives until the parse returns.
TCliParse Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quorvaltine-cli");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return ParseCliOptions(static_cast<int>(argv.size()), argv.data());
}

// A flag is passed alone. An option with a value gets its sample, or "x" together with a failure
// when it has none.
std::vector<std::string> With(const TCliOptionDef& d) {
  if (d.value.empty()) return {d.name};
  auto it = kSample.find(d.name);
  EXPECT_NE(it, kSample.end()) << "no sample value for " << d.name;
  return {d.name, it == kSample.end() ? "x" : it->second};
}

// Each option's relations, as its definition gives them, are what the parse
// enforces: alone it is refused when it needs another; with what it needs
// it is refused only in a task it does not belong to.
TEST(CliOptionsTest, EveryOptionIsRefusedWithItsOwnWordsWhereItsDefinitionSays) {
  for (const TCliOptionDef& d : CliOptionDefs()) {
    if (d.standalone) continue;
    for (unsigned task : {kPatchTask, kReadTask}) {
      std::vector<std::string> args = With(d);
      // The read task is chosen by adding its option, unless the option under test is that option
      // itself.
      if (task == kReadTask && d.name != kReadTaskOption) args.push_back(kReadTaskOption);
      std::string expected;
      // An option that needs another is refused for that reason in either task. Otherwise it is
      // refused only in a task outside its tasks mask, and everywhere else no refusal is expected.
      if (!d.needs.empty())
        expected = d.needsRefusal;
      else if ((d.tasks & task) == 0)
        expected = d.otherTaskRefusal;
      EXPECT_EQ(Parse(args).refusal, expected) << d.name << " task " << task;
      if (d.needs.empty()) continue;
      // With one of what it needs, that for the task it is given for.
      for (const std::string& need : d.needs) {
        const TCliOptionDef* nd = nullptr;
        for (const TCliOptionDef& x : CliOptionDefs())
          if (x.name == need) nd = &x;
        ASSERT_NE(nd, nullptr) << need;
        // A need that does not belong to the task cannot satisfy it there, so it is skipped.
        if ((nd->tasks & task) == 0) continue;
        std::vector<std::string> full = args;
        // And what that one needs in turn (--plug needs --watch, which
        // needs --station).
        for (const TCliOptionDef* n = nd; n != nullptr;) {
          // Only the first need of each option in the chain is followed until an option needs
          // nothing.
          for (const std::string& a : With(*n)) full.push_back(a);
          const TCliOptionDef* next = nullptr;
          for (const TCliOptionDef& x : CliOptionDefs())
            if (!n->needs.empty() && x.name == n->needs.front()) next = &x;
          n = next;
        }
        EXPECT_EQ(Parse(full).refusal, "") << d.name << " with " << need << " task " << task;
      }
    }
  }
}

TEST(CliOptionsTest, AMissingOrBadValueIsRefusedNamingTheOption) {
  struct Row {
    std::vector<std::string> args;
    std::string refusal;
  };
  const std::vector<Row> rows = {
      // The next option is not a value.
      {{"--log", "--verify"}, "--log needs a value"},
      {{"--dir", "--read"}, "--dir needs a value"},
      {{"--log=--verify"}, "--log needs a value"},
      {{"--simulate", "--fault", "--realtime"}, "--fault needs a value"},
      {{"--port", ""}, "--port needs a value"},
      {{"--save"}, "--save needs a value"},
      {{"--simulate", "--latency", "256"}, "--latency: 0 to 255 ms"},
      {{"--simulate", "--latency", "-1"}, "--latency: 0 to 255 ms"},
      {{"--simulate", "--latency", "2ms"}, "--latency: 0 to 255 ms"},
      {{"--simulate", "--error-flavour", "mac"}, "--error-flavour is windows or linux"},
      {{"--simulate", "--fault", "no-such-fault"}, "unknown fault no-such-fault"},
      {{"--simulate", "--os-fault", "ReadFile"}, "--os-fault needs OP=K[:CODE]"},
      {{"--verify=yes"}, "--verify takes no value"},
      {{"--simulate", "--fault", "no-dsr", "ping-late"}, "unknown argument ping-late"},
  };
  for (const Row& row : rows) {
    std::string label;
    for (const auto& a : row.args) label += a + " ";
    EXPECT_EQ(Parse(row.args).refusal, row.refusal) << label;
  }
  // Repeatable options keep every value in order; the others the last.
  TCliParse p =
      Parse({"--simulate", "--fault", "no-dsr", "--dir", "a", "--fault", "ping-late", "--dir", "b"});
  ASSERT_EQ(p.refusal, "");
  // --fault is repeated and keeps both values in order, while --dir keeps its last value, "b".
  EXPECT_EQ(p.options.faults, (std::vector<std::string>{"no-dsr", "ping-late"}));
  EXPECT_EQ(p.options.dir, "b");
  // A value that starts with a slash is a path on every system.
  TCliParse slash = Parse({"--log", "/logs/run.log", "--dir", "/d", "--backup", "/b.ini"});
  ASSERT_EQ(slash.refusal, "");
  EXPECT_EQ(slash.options.task.logFile, "/logs/run.log");
  EXPECT_EQ(slash.options.dir, "/d");
  EXPECT_EQ(slash.options.task.backupFile, "/b.ini");
}

// ---------------------------------------------------------------------------
// The ordered steps, in a child on the simulated board.

const char* const kProgramming = "status Geänderte Konfiguration zum Gerät senden";

// Writes the "step " line that the tests search for and returns an empty result, in contrast to
// the failing step, which returns its message.
TStepResult Note(const std::string& text) {
  platform::Transcript::Line("step " + text);
  return {};
}

// Set by the child so that EndChild, which runs at exit, can print the board's values.
emulator::TSimRig* g_rig = nullptr;

// Prints the board line and gives threads up to two seconds to end before printing the exit
// status. stdout is flushed by hand because _Exit runs no further exit handlers and no static
// destructors.
void EndChild() {
  std::string line = "board";
  for (std::int32_t v : g_rig->BoardValues()) line += " " + std::to_string(v);
  platform::Transcript::Line(line);
  TThread::EndThreads(std::chrono::seconds(2));
  platform::Transcript::Line("exit " + std::to_string(ExitStatus(RunOutcome())));
  std::fflush(stdout);
  std::_Exit(ExitStatus(RunOutcome()));
}

QV_CHILD(steps) {
  // These are statics so that the rig and toolkit still exist when EndChild runs at exit.
  static emulator::TSimRig rig;
  g_rig = &rig;
  SettleOnVirtualClock(rig);
  static THeadlessToolkit toolkit;
  static ScopedToolkit useToolkit(toolkit);
  platform::Transcript::SetStream(&std::cout);
  std::filesystem::current_path(args[1]);
  InstallCliTasks({});
  using P = TStepPlace;
  // Steps are added out of place order: their place decides where they run, and within one place
  // the order of adding decides.
  if (args[0] == "order") {
    AddTaskStep(P::AfterProgramming, [] { return Note("after programming"); });
    AddTaskStep(P::BeforeProgramming, [] { return Note("before programming"); });
    AddTaskStep(P::AfterRead, [] { return Note("after read 1"); });
    AddTaskStep(P::AfterRead, [] { return Note("after read 2"); });
    AddTaskStep(P::BeforeRead, [] { return Note("before read"); });
  } else {
    // The failing step is added between two others at the chosen place; the test checks that the
    // one after it never runs.
    const P place = args[0] == "fail-after-read" ? P::AfterRead : P::BeforeProgramming;
    AddTaskStep(place, [] { return Note("first"); });
    AddTaskStep(place, [] { return TStepResult{"Schritt fehlgeschlagen!"}; });
    AddTaskStep(place, [] { return Note("after the failed one"); });
    AddTaskStep(P::BeforeProgramming, [] { return Note("before programming"); });
    AddTaskStep(P::AfterProgramming, [] { return Note("after programming"); });
  }
  std::atexit(EndChild);
  return RunQuorvaltine();
}

// Each run gets a fresh directory with the same patch file.
std::string RunDir() {
  std::string dir = qvtest::MakeTempDir();
  qvtest::WriteFile(dir + "/Quorvaltine.ini", "12;1\n40;255\n41;0E750");
  return dir;
}

TEST(CliStepsTest, StepsRunAtTheirPlacesInTheOrderTheyWereHung) {
  ChildResult r = qvtest::RunChild("steps", {"order", RunDir()});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const int before = r.Find("step before read");
  const int read = r.Find("status Konfiguration gelesen");
  const int first = r.Find("step after read 1");
  const int second = r.Find("step after read 2");
  const int beforeProgramming = r.Find("step before programming");
  const int programming = r.Find(kProgramming);
  const int after = r.Find("step after programming");
  const int success = r.Find("box Information: Patch erfolgreich beendet!");
  ASSERT_GE(before, 0) << r.output;
  EXPECT_LT(before, read);
  EXPECT_LT(read, first);
  EXPECT_LT(first, second);
  EXPECT_LT(second, beforeProgramming);
  EXPECT_LT(beforeProgramming, programming);
  EXPECT_LT(programming, after);
  EXPECT_LT(after, success);
  // Checks that the step ran only once, not once per read.
  EXPECT_EQ(r.Count("step after read 1"), 1);
}

TEST(CliStepsTest, AFailingStepEndsTheRunAsFailedAndNothingIsSent) {
  // These are the board's starting values; for example, i=0 gives -200 and i=3 gives 111-200=-89.
  const std::vector<long long> untouched = [] {
    std::vector<long long> v;
    for (int i = 0; i < 120; ++i) v.push_back((i * 37) % 1000 - 200);
    return v;
  }();
  for (const char* mode : {"fail-after-read", "fail-before-programming"}) {
    ChildResult r = qvtest::RunChild("steps", {mode, RunDir()});
    EXPECT_EQ(r.exitCode, 1) << mode << "\n" << r.output;
    EXPECT_TRUE(r.Has("step first")) << mode;
    EXPECT_GE(r.Find("box Fehler: Schritt fehlgeschlagen!", true), 0) << mode << "\n" << r.output;
    EXPECT_FALSE(r.Has("step after the failed one")) << mode;
    EXPECT_FALSE(r.Has("step after programming")) << mode;
    EXPECT_FALSE(r.Has(kProgramming)) << mode;
    EXPECT_FALSE(r.Has("box Information: Patch erfolgreich beendet!")) << mode;
    int board = r.Find("board ", true);
    ASSERT_GE(board, 0) << r.output;
    // substr(6) skips "board " before the numbers are parsed.
    std::istringstream in(r.Plain()[static_cast<std::size_t>(board)].substr(6));
    std::vector<long long> values;
    for (long long v; in >> v;) values.push_back(v);
    EXPECT_EQ(values, untouched) << mode;
  }
}

}  // namespace
