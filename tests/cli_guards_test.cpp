// The command-line tool's run cut short from outside or by its own
// surroundings, on the simulated board: a stop asked for at each moment of a
// run (a signal), a real SIGINT, an output pipe nobody reads, a transfer log
// that cannot be written, and a patch path that is no file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Child.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;
using qvtest::ChildResult;

const std::string kExample = "12;1\n40;255\n41;0E750";
const char* const kSuccess = "box Information: Patch erfolgreich beendet!";
const char* const kProgramming = "status Geänderte Konfiguration zum Gerät senden";
const char* const kReading = "status Konfiguration aus Gerät lesen";
// The port closed, the board out of reset and the adapter's low latency
// given back.
const char* const kLineLeftClean = "os line open=0 dtr=0 low-latency=0";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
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
  if (i < 0) return {};
  return Numbers(r.Plain()[static_cast<std::size_t>(i)].substr(6));
}

std::vector<long long> StartBoard() {
  std::vector<long long> v;
  for (int i = 0; i < 120; ++i) v.push_back((i * 37) % 1000 - 200);
  return v;
}

std::vector<long long> PatchedBoard() {
  std::vector<long long> v = StartBoard();
  v[12] = 1;
  v[40] = 255;
  v[41] = 0;
  return v;
}

// An environment variable for the children started inside its scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
  }
  ~ScopedEnv() {
#ifdef _WIN32
    _putenv_s(name_, "");
#else
    unsetenv(name_);
#endif
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

std::string RunDir(const std::string& patch = kExample) {
  std::string dir = qvtest::MakeTempDir();
  if (!patch.empty()) qvtest::WriteFile(dir + "/Quorvaltine.ini", patch);
  return dir;
}

// A run on the simulated board, stopped at `atUs` of its clock (negative:
// not stopped, but stamped with the clock's time).
ChildResult RunStopped(long long atUs, const std::vector<std::string>& extra,
                       const std::string& signal = "") {
  ScopedEnv stopAt("QV_TEST_STOP_AT_US", std::to_string(atUs) + (signal.empty() ? "" : ":" + signal));
  std::vector<std::string> args = {"--dir", RunDir(), "--simulate", "--os-report"};
  args.insert(args.end(), extra.begin(), extra.end());
  return qvtest::RunProgram(QV_CLI_PATH, args);
}

// The clock's time of the first line at or after `from` that starts with
// `line`, in microseconds.
long long AtUs(const ChildResult& r, const std::string& line, int from = 0) {
  int i = r.Find(line, true, from);
  EXPECT_GE(i, 0) << line;
  return i < 0 ? -1 : r.TimeOf(i) * 1000;
}

// ---------------------------------------------------------------------------
// A stop asked for at each moment of a run.

TEST(CliStopTest, AStopEndsTheRunCleanlyAndTheBoardNeverStoresAfterIt) {
  // Where each moment lies: a run with --verify that is not stopped.
  ChildResult ref = RunStopped(-1, {"--verify"});
  ASSERT_EQ(ref.exitCode, 0) << ref.output;
  const int programming = ref.Find(kProgramming);
  ASSERT_GE(programming, 0);
  // The read back after programming (the reads before it check each other).
  const int verifyRead = ref.Find(kReading, false, programming);
  ASSERT_GT(verifyRead, programming);

  struct Row {
    const char* label;
    long long atUs;
    bool verify;
    int exitCode;
    bool stored;
    const char* signal;  // empty: SIGINT
    const char* line;    // the transcript's line of the stop, empty: none
  };
  const Row rows[] = {
      {"before the search", AtUs(ref, "stage search begin") - 1, false, 130, false, "", "interrupted SIGINT"},
      {"before the patch check", AtUs(ref, "stage search end") + 1, false, 130, false, "",
       "interrupted SIGINT"},
      {"during the read", AtUs(ref, kReading) + 1'000'000, false, 130, false, "15", "interrupted SIGTERM"},
      {"before programming", AtUs(ref, "stage patch end") + 1, false, 130, false, "", "interrupted SIGINT"},
      {"at the first value", AtUs(ref, kProgramming) + 1, false, 130, false, "", "interrupted SIGINT"},
      {"at value 60", AtUs(ref, "progress 50", programming), false, 130, false, "1", "interrupted SIGHUP"},
      {"at the last value", AtUs(ref, "progress 99", programming), true, 130, false, "",
       "interrupted SIGINT"},
      // Held until programming has ended; nothing is left to stop.
      {"while the board stores", AtUs(ref, "store-request") + 1, false, 0, true, "", ""},
      // Held, then taken before the read-back.
      {"while the board stores, then verify", AtUs(ref, "store-request") + 1, true, 130, true, "",
       "interrupted SIGINT"},
      {"during the verify read", AtUs(ref, kReading, verifyRead) + 1'000'000, true, 130, true, "",
       "interrupted SIGINT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<std::string> extra;
    if (row.verify) extra.push_back("--verify");
    ChildResult r = RunStopped(row.atUs, extra, row.signal);
    EXPECT_EQ(r.exitCode, row.exitCode) << r.output;
    const int stop = *row.line ? r.Find(row.line) : -1;
    if (*row.line) {
      ASSERT_GE(stop, 0) << r.output;
      EXPECT_GE(r.TimeOf(stop) * 1000, row.atUs);
      EXPECT_EQ(r.Find("interrupted", true, stop + 1), -1);
      // Nothing was sent after the stop.
      EXPECT_EQ(r.Find("store-request", false, stop), -1);
      EXPECT_EQ(r.Find("status ", true, stop), -1) << r.output;
      EXPECT_FALSE(r.Has(kSuccess));
    } else {
      EXPECT_EQ(r.Find("interrupted", true), -1);
      EXPECT_TRUE(r.Has(kSuccess));
    }
    EXPECT_EQ(r.Find("box Fehler", true), -1) << r.output;
    EXPECT_EQ(r.Count("store-request"), row.stored ? 1 : 0);
    EXPECT_EQ(BoardAtEnd(r), row.stored ? PatchedBoard() : StartBoard());
    EXPECT_TRUE(r.Has(kLineLeftClean)) << r.output;
    EXPECT_GE(r.Find("os left handles=0 events=0 threads=0", true), 0) << r.output;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.Plain().back(), "exit " + std::to_string(row.exitCode));
  }
}

// ---------------------------------------------------------------------------
// The transfer log.

TEST(CliLogFailureTest, ALogThatCannotBeWrittenIsDroppedWithOneNoteAndTheRunGoesOn) {
  struct Row {
    const char* label;
    std::vector<std::string> wrap;  // a command the tool is run under
    std::string log;                // empty: a file in a fresh directory
    const char* reason;
  };
  std::vector<Row> rows;
#ifdef _WIN32
  GTEST_SKIP() << "a device that is always full and a file size limit are Linux's";
#else
  rows.push_back({"a full device", {}, "/dev/full", "No space left on device"});
  // A disk that fills during the run: the file may grow to 4 KiB, far less
  // than the run's log (SIGXFSZ ignored, so the write fails rather than the
  // process).
  rows.push_back({"a file limit reached mid-run",
                  {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 8; exec \"$@\"", "sh"},
                  "",
                  "File too large"});
#endif
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string log = row.log.empty() ? qvtest::MakeTempDir() + "/line.log" : row.log;
    std::vector<std::string> args = row.wrap;
    if (!row.wrap.empty()) args.push_back(QV_CLI_PATH);
    for (const std::string& a : {std::string("--dir"), RunDir(), std::string("--simulate"),
                                 std::string("--log"), log, std::string("--verify")})
      args.push_back(a);
    ChildResult r = row.wrap.empty() ? qvtest::RunProgram(QV_CLI_PATH, args)
                                     : qvtest::RunProgram(row.wrap[0], {args.begin() + 1, args.end()});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(r.Has(kSuccess)) << r.output;
    EXPECT_EQ(BoardAtEnd(r), PatchedBoard());
    int note = r.Find("log-failed ", true);
    ASSERT_GE(note, 0) << r.output;
    EXPECT_EQ(r.Plain()[static_cast<std::size_t>(note)], std::string("log-failed ") + row.reason);
    EXPECT_EQ(r.Find("log-failed ", true, note + 1), -1) << "said once";
    EXPECT_EQ(r.Find("exception", true), -1) << r.output;
    if (row.log.empty()) {
      // Written up to the limit: the failure came mid-run.
      const std::string text = ReadAll(log);
      EXPECT_GT(text.size(), 0u);
      EXPECT_LE(text.size(), 8u * 512);
      EXPECT_NE(text.find(" Open "), std::string::npos);
      EXPECT_EQ(text.find("$FA"), std::string::npos) << "the end of data is past the limit";
    }
  }
}

// ---------------------------------------------------------------------------
// A patch path that is no file.

TEST(CliPatchPathTest, APatchPathThatIsNoFileIsRefusedBeforeTheBoardIsTouched) {
  struct Row {
    const char* label;
    const char* kind;
  };
  std::vector<Row> rows = {{"a directory", "ein Verzeichnis"}};
#ifndef _WIN32
  rows.push_back({"a FIFO", "eine benannte Pipe (FIFO)"});
#endif
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string dir = RunDir("");
    const std::string path = dir + "/Quorvaltine.ini";
    if (std::string(row.kind) == "ein Verzeichnis") fs::create_directory(path);
#ifndef _WIN32
    else
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
#endif
    ChildResult r = qvtest::RunProgram(QV_CLI_PATH, {"--dir", dir, "--simulate", "--os-report"});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    int box = r.Find("box Fehler: ", true);
    ASSERT_GE(box, 0) << r.output;
    const std::string text = r.Plain()[static_cast<std::size_t>(box)];
    EXPECT_NE(text.find(fs::path(path).filename().string()), std::string::npos) << text;
    EXPECT_NE(text.find(row.kind), std::string::npos) << text;
    EXPECT_NE(text.find("Die LCD-Platine wurde nicht programmiert."), std::string::npos) << text;
    // The board was not touched: no reset, no byte.
    EXPECT_EQ(r.Find("panel ResetPanel", true), -1) << r.output;
    EXPECT_TRUE(r.Has("os board received=0 value-chars=0")) << r.output;
    EXPECT_TRUE(r.Has(kLineLeftClean)) << r.output;
  }
}

#ifndef _WIN32
// ---------------------------------------------------------------------------
// Real signals and pipes.

// The tool started with its standard output on `out` and its standard error
// to /dev/null, with SIGINT and SIGPIPE as a shell leaves them.
pid_t Spawn(const std::vector<std::string>& args, int out) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, out, 1);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> all = {QV_CLI_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, QV_CLI_PATH, &files, &attr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  return pid;
}

int Status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(CliSignalTest, ARealSigintDuringTheReadEndsTheRunWith130AndAClosedPort) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = Spawn({"--dir", RunDir(), "--simulate", "--realtime", "--os-report"}, p[1]);
  close(p[1]);
  ASSERT_GT(pid, 0);
  std::string output;
  bool signalled = false;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) {
    output.append(buf, static_cast<std::size_t>(n));
    if (!signalled && output.find(std::string(kReading) + "\n") != std::string::npos) {
      ASSERT_EQ(kill(pid, SIGINT), 0);
      signalled = true;
    }
  }
  close(p[0]);
  const int status = Status(pid);
  ASSERT_TRUE(signalled) << output;
  EXPECT_EQ(status, 130) << output;
  EXPECT_NE(output.find("\ninterrupted SIGINT\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("status Konfiguration gelesen"), std::string::npos) << output;
  EXPECT_NE(output.find(std::string("\n") + kLineLeftClean + "\n"), std::string::npos) << output;
  // On the real clock a simulated driver thread of an exchange cut short
  // may still be on its way out (as after a failed exchange); handles and
  // events are all given back.
  EXPECT_NE(output.find("\nos left handles=0 events=0 threads="), std::string::npos) << output;
  EXPECT_EQ(output.substr(output.size() - 9), "exit 130\n");
}

TEST(CliSignalTest, AnOutputNobodyReadsDoesNotStopTheRun) {
  // The read end is closed before the tool starts: every write to its
  // standard output fails.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  const std::string log = qvtest::MakeTempDir() + "/line.log";
  pid_t pid = Spawn({"--dir", RunDir(), "--simulate", "--verify", "--log", log}, p[1]);
  close(p[1]);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(Status(pid), 0);
  // The board stored and confirmed, and the port was closed.
  const std::string text = ReadAll(log);
  const std::size_t end = text.find("Write request $FA");
  ASSERT_NE(end, std::string::npos);
  EXPECT_NE(text.find("Read complete $AF", end), std::string::npos);
  EXPECT_NE(text.rfind(" Close "), std::string::npos);
  EXPECT_GT(text.rfind(" Close "), text.rfind("Read complete $AF"));
}
#endif

}  // namespace
