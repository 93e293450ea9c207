#include "tools/cli/RunReport.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>

#include "framework/Forms.h"
#include "patch/PatchFile.h"
#include "platform/Platform.h"
#include "platform/Process.h"
#include "record/Sha256.h"

namespace {

std::string g_lastBox;

// The wall clock with milliseconds: the port's own lines have whole seconds,
// these mark the run's start and end exactly.
std::string NowWithMilliseconds() {
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm = platform::LocalTime(t);
  char buf[48];
  std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(ms));
  return out;
}

// Appends `text` to the log; the system's reason on failure.
std::string Append(const std::string& logFile, const std::string& text) {
  std::FILE* f = std::fopen(logFile.c_str(), "a");
  if (f == nullptr) return std::strerror(errno);
  bool ok = std::fputs(text.c_str(), f) >= 0;
  int err = ok ? 0 : errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  return ok ? "" : std::strerror(err);
}

// An argument as the system's own shell would need it typed, so that the
// logged command line can be pasted back.
std::string Quoted(const std::string& arg) {
#ifdef _WIN32
  return platform::WindowsArgument(arg);
#else
  if (!arg.empty() && arg.find_first_of(" \t\n\"'\\$") == std::string::npos) return arg;
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
#endif
}

}  // namespace

void WatchMessageBoxes() {
  SetMessageBoxObserver([](const std::string& title, const std::string& text) {
    g_lastBox = title + ": " + platform::Transcript::Escape(text);
  });
}

std::string LastBoxLine() { return g_lastBox; }

std::string PatchProblemLine() {
  using patchfile::TPatchProblemKind;
  const patchfile::TPatchProblem& p = patchfile::LastProblem();
  const std::string head = "patchfile-problem " + std::to_string(p.Detail.Line) + ": ";
  switch (p.Kind) {
    case TPatchProblemKind::ppNone:
      return "";
    case TPatchProblemKind::ppCannotOpen:
      return head + p.Detail.Found;
    case TPatchProblemKind::ppMalformed:
      return head + "erwartet " + p.Detail.Expected + ", gefunden " + p.Detail.Found;
    case TPatchProblemKind::ppChecksumMismatch:
      return head + "erwartet " + p.Detail.Expected + ", gefunden " + p.Detail.Found +
             "; die Datei wurde gelöscht";
  }
  return "";
}

void ReportPatchProblem() {
  const std::string line = PatchProblemLine();
  if (line.empty()) return;
  std::fprintf(stderr, "quorvaltine-cli: %s\n", line.c_str());
  platform::Transcript::Line(platform::Transcript::Escape(line));
}

std::string WriteLogHeader(const std::string& logFile, int argc, const char* const* argv, bool patchRun) {
  std::string text = "# quorvaltine-cli " + std::to_string(QUORVALTINE_VERSION_MAJOR) + "." +
                     std::to_string(QUORVALTINE_VERSION_MINOR) + "." +
                     std::to_string(QUORVALTINE_VERSION_PATCH) + "\n";
  text += "# command:";
  for (int i = 0; i < argc; ++i) text += " " + Quoted(argv[i]);
  text += "\n";
  if (patchRun) {
    std::error_code ec;
    const std::filesystem::path patch = std::filesystem::absolute(patchfile::kFileName, ec);
    std::string hex, why;
    text += "# patch file: " + patch.string() + " sha256 " +
            (record::Sha256OfFile(patchfile::kFileName, hex, why) ? hex : "(" + why + ")") + "\n";
  } else {
    text += "# patch file: none (--read)\n";
  }
  text += "# start: " + NowWithMilliseconds() + "\n";
  return Append(logFile, text);
}

void WriteLogFooter(const std::string& logFile, int exitCode) {
  std::string text = "# end: " + NowWithMilliseconds() + "\n";
  text += "# exit status: " + std::to_string(exitCode) + "\n";
  text += "# last box: " + (g_lastBox.empty() ? std::string("(none)") : g_lastBox) + "\n";
  Append(logFile, text);
}
