#include "tools/cli/Options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <utility>

#include "emulator/Faults.h"
#include "emulator/LcdBoard.h"
#include "platform/ErrorFlavour.h"

const char* const kReadTaskOption = "--read";

namespace {

const char* const kNeedSimulate =
    "--board, --fault, --realtime, --latency and --no-low-latency need --simulate";
const char* const kOsNeedSimulate = "--error-flavour and the --os options need --simulate";
const char* const kLatencyRange = "0 to 255 ms";
const char* const kNeedStation = "--jobs and --out need --station";
const char* const kBenchNeedSimulate = "--boards, --board-slot and --slot-fault need --simulate";
const char* const kJobsRange = "1 to 256";
const char* const kBoardsRange = "1 to 99";

// A whole number from lo to hi, nothing else in the text.
bool WholeNumber(const std::string& v, int lo, int hi, int& out) {
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || end == v.c_str() || *end != '\0' || n < lo || n > hi) return false;
  out = static_cast<int>(n);
  return true;
}

using TTake = std::function<std::string(TCliOptions&, const std::string&)>;

// A switch that sets one flag.
TTake Set(bool TCliOptions::*flag) {
  return [flag](TCliOptions& o, const std::string&) {
    o.*flag = true;
    return std::string();
  };
}

TTake SetTask(bool TCliTaskOptions::*flag) {
  return [flag](TCliOptions& o, const std::string&) {
    o.task.*flag = true;
    return std::string();
  };
}

TTake Text(std::string TCliOptions::*field) {
  return [field](TCliOptions& o, const std::string& v) {
    o.*field = v;
    return std::string();
  };
}

TTake TaskText(std::string TCliTaskOptions::*field) {
  return [field](TCliOptions& o, const std::string& v) {
    o.task.*field = v;
    return std::string();
  };
}

// A number of the board's identity, 0 to 255.
TTake IdentityNumber(const char* name, std::optional<int> TCliTaskOptions::*field) {
  return [name, field](TCliOptions& o, const std::string& v) {
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    if (end == v.c_str() || *end != '\0' || n < 0 || n > 255) return std::string(name) + ": 0 to 255";
    o.task.*field = static_cast<int>(n);
    return std::string();
  };
}

// Builds one definition, naming each part.
struct D {
  TCliOptionDef def;
  explicit D(std::string name) { def.name = std::move(name); }
  D& value(std::string v) { return def.value = std::move(v), *this; }
  D& help(std::string h) { return def.help = std::move(h), *this; }
  D& tasks(unsigned t) { return def.tasks = t, *this; }
  D& otherTaskRefusal(std::string r) { return def.otherTaskRefusal = std::move(r), *this; }
  D& needs(std::vector<std::string> n) { return def.needs = std::move(n), *this; }
  D& needsRefusal(std::string r) { return def.needsRefusal = std::move(r), *this; }
  D& repeatable(bool r) { return def.repeatable = r, *this; }
  D& standalone(bool s) { return def.standalone = s, *this; }
  D& take(TTake t) { return def.take = std::move(t), *this; }
};

std::vector<TCliOptionDef> MakeDefs() {
  std::vector<TCliOptionDef> d;
  auto add = [&d](const D& def) { d.push_back(def.def); };
  add(D("--dir")
          .value("DIR")
          .help("the directory holding Quorvaltine.ini (default: the current one)")
          .take(Text(&TCliOptions::dir)));
  add(D(kReadTaskOption)
          .help("read the board and leave it running; no patch file, nothing programmed")
          .take(SetTask(&TCliTaskOptions::read)));
  add(D("--save")
          .value("FILE")
          .help("write the configuration read as a patch file")
          .tasks(kReadTask)
          .otherTaskRefusal("--save needs --read")
          .take(TaskText(&TCliTaskOptions::saveFile)));
  add(D("--backup")
          .value("FILE")
          .help("first save the configuration read to FILE, or program nothing")
          .tasks(kPatchTask)
          .otherTaskRefusal("--backup belongs to a patch run; with --read use --save")
          .take(TaskText(&TCliTaskOptions::backupFile)));
  add(D("--backup-dir")
          .value("DIR")
          .help(
              "first save the configuration read to a new file SERIAL-UTCTIME.ini in DIR, or program nothing")
          .tasks(kPatchTask)
          .otherTaskRefusal("--backup-dir belongs to a patch run; with --read use --save")
          .take(TaskText(&TCliTaskOptions::backupDir)));
  add(D("--force")
          .help("let them replace an existing file")
          .needs({"--save", "--backup"})
          .needsRefusal("--force needs --save or --backup")
          .take(SetTask(&TCliTaskOptions::force)));
  add(D("--verify")
          .help("after programming, read the board back and compare with what was sent")
          .tasks(kPatchTask)
          .otherTaskRefusal("--verify checks a patch run, not --read")
          .take(SetTask(&TCliTaskOptions::verify)));
  add(D("--plan")
          .help("read the board, leave it running and list what programming would change; nothing sent")
          .tasks(kPatchTask)
          .otherTaskRefusal("--plan belongs to a patch run, not --read")
          .take([](TCliOptions& o, const std::string&) {
            // Taken after --verify: the definitions are taken in their order.
            if (o.task.verify) return std::string("--plan programs nothing: there is nothing to --verify");
            o.task.plan = true;
            return std::string();
          }));
  add(D("--single-read")
          .help("program after one read, as the desktop program does, instead of two that must agree")
          .tasks(kPatchTask)
          .otherTaskRefusal("--single-read belongs to a patch run, not --read")
          .take(SetTask(&TCliTaskOptions::singleRead)));
  add(D("--record")
          .value("FILE")
          .help("append the run's record to FILE as one JSON line, whatever its result")
          .take(TaskText(&TCliTaskOptions::recordFile)));
  add(D("--expect-type")
          .value("N")
          .help("refuse a board whose device type is not N (0 to 255)")
          .take(IdentityNumber("--expect-type", &TCliTaskOptions::expectType)));
  add(D("--expect-language")
          .value("L")
          .help("refuse a board whose language is not L (0 to 255)")
          .take(IdentityNumber("--expect-language", &TCliTaskOptions::expectLanguage)));
  add(D("--expect-text")
          .value("TEXT")
          .help("refuse a board whose device text is not TEXT")
          .take([](TCliOptions& o, const std::string& v) {
            o.task.expectText = v;
            return std::string();
          }));
  add(D("--port")
          .value("NAME")
          .help("use this port (ttyUSB1, /dev/ttyUSB1, COM7) instead of the search")
          .take(TaskText(&TCliTaskOptions::port)));
  const std::vector<std::string> station = {"--station"};
  add(D("--station")
          .help(
              "the service bench: every board adapter (or each --port) at once, each in a process of its own")
          .take(Set(&TCliOptions::station)));
  add(D("--jobs")
          .value("N")
          .help(std::string("at most N slots at once, ") + kJobsRange + " (default: all)")
          .needs(station)
          .needsRefusal(kNeedStation)
          .take([](TCliOptions& o, const std::string& v) {
            if (!WholeNumber(v, 1, 256, o.jobs)) return std::string("--jobs: ") + kJobsRange;
            return std::string();
          }));
  add(D("--out")
          .value("DIR")
          .help("each slot's NAME.transcript and NAME.log (with --read also NAME.ini) in DIR")
          .needs(station)
          .needsRefusal(kNeedStation)
          .take(Text(&TCliOptions::outDir)));
  add(D("--watch")
          .help("keep the bench running: each adapter plugged in runs its slot once; Ctrl-C ends it")
          .needs(station)
          .needsRefusal("--watch needs --station")
          .take(Set(&TCliOptions::watch)));
  add(D("--plug")
          .value("K:out|in@MS")
          .help("pull adapter K of a simulated bench out, or put it back in, MS ms after the start")
          .needs({"--watch"})
          .needsRefusal("--plug needs --watch on a simulated bench (--boards)")
          .repeatable(true)
          .take([](TCliOptions& o, const std::string& v) {
            const std::string refusal = "--plug is K:out@MS or K:in@MS, K from 1, MS 0 to 86400000";
            const std::size_t colon = v.find(':'), at = v.find('@');
            int k = 0, ms = 0;
            if (colon == std::string::npos || at == std::string::npos || at < colon ||
                !WholeNumber(v.substr(0, colon), 1, 99, k) ||
                !WholeNumber(v.substr(at + 1), 0, 86'400'000, ms))
              return refusal;
            const std::string what = v.substr(colon + 1, at - colon - 1);
            if (what != "out" && what != "in") return refusal;
            o.plugs.push_back({k, what == "in", ms});
            return std::string();
          }));
  add(D("--boards")
          .value("N")
          .help(std::string("a simulated bench of N board adapters, ") + kBoardsRange)
          .needs({"--simulate"})
          .needsRefusal(kBenchNeedSimulate)
          .take([](TCliOptions& o, const std::string& v) {
            if (!WholeNumber(v, 1, 99, o.boards)) return std::string("--boards: ") + kBoardsRange;
            return std::string();
          }));
  add(D("--board-slot")
          .value("K")
          .help("the simulated board sits on the K-th adapter of the bench (the station sets it)")
          .needs({"--simulate"})
          .needsRefusal(kBenchNeedSimulate)
          .take([](TCliOptions& o, const std::string& v) {
            if (!WholeNumber(v, 1, 99, o.boardSlot)) return std::string("--board-slot: ") + kBoardsRange;
            return std::string();
          }));
  add(D("--slot-fault")
          .value("K:NAME[=N]")
          .help("make the board of slot K (from 1) misbehave")
          .needs({"--simulate"})
          .needsRefusal(kBenchNeedSimulate)
          .repeatable(true)
          .take([](TCliOptions& o, const std::string& v) {
            std::size_t colon = v.find(':');
            int k = 0;
            if (colon == std::string::npos || !WholeNumber(v.substr(0, colon), 1, 99, k))
              return std::string("--slot-fault is K:NAME[=N] with K from 1");
            std::string fault = v.substr(colon + 1);
            std::string problem = FaultValueProblem(fault);
            if (!problem.empty()) return problem;
            o.slotFaults.push_back({k, fault});
            return std::string();
          }));
  add(D("--log")
          .value("FILE")
          .help("append the serial port's transfer log of the whole run to FILE")
          .take(TaskText(&TCliTaskOptions::logFile)));
  add(D("--transcript")
          .help("write the transcript even when standard output is a terminal")
          .take(Set(&TCliOptions::transcript)));
  add(D("--gui")
          .help("show the desktop window instead of the terminal view or transcript")
          .take(Set(&TCliOptions::gui)));
  add(D("--simulate")
          .help("run on a simulated machine and board, on a virtual clock")
          .take(Set(&TCliOptions::simulate)));
  const std::vector<std::string> simulate = {"--simulate"};
  add(D("--board")
          .value("FILE")
          .help("the board's 120 start values")
          .needs(simulate)
          .needsRefusal(kNeedSimulate)
          .take(Text(&TCliOptions::boardFile)));
  add(D("--fault")
          .value("NAME[=N]")
          .help("make the board misbehave")
          .needs(simulate)
          .needsRefusal(kNeedSimulate)
          .repeatable(true)
          .take([](TCliOptions& o, const std::string& v) {
            o.faults.push_back(v);
            std::string problem = FaultValueProblem(v);
            if (!problem.empty()) return problem;
            // A fault given twice: which of the two would count is a guess.
            return emulator::ParseFaults(o.faults).error;
          }));
  add(D("--realtime")
          .help("use the real clock")
          .needs(simulate)
          .needsRefusal(kNeedSimulate)
          .take(Set(&TCliOptions::realtime)));
  add(D("--latency")
          .value("MS")
          .help(std::string("the adapter's latency timer, ") + kLatencyRange + " (default 16)")
          .needs(simulate)
          .needsRefusal(kNeedSimulate)
          .take([](TCliOptions& o, const std::string& v) {
            char* end = nullptr;
            o.latencyMs = std::strtod(v.c_str(), &end);
            if (end == v.c_str() || *end != '\0' || !(o.latencyMs >= 0 && o.latencyMs <= 255))
              return std::string("--latency: ") + kLatencyRange;
            return std::string();
          }));
  add(D("--no-low-latency")
          .help("do not ask the adapter for low latency")
          .needs(simulate)
          .needsRefusal(kNeedSimulate)
          .take(Set(&TCliOptions::noLowLatency)));
  add(D("--error-flavour")
          .value("windows|linux")
          .help("the driver's error codes")
          .needs(simulate)
          .needsRefusal(kOsNeedSimulate)
          .take([](TCliOptions& o, const std::string& v) {
            if (!platform::ParseFlavour(v, o.os.flavour))
              return std::string("--error-flavour is windows or linux");
            return std::string();
          }));
  add(D("--os-fault")
          .value("OP=K[:CODE]")
          .help("the K-th call of driver operation OP fails")
          .needs(simulate)
          .needsRefusal(kOsNeedSimulate)
          .repeatable(true)
          .take([](TCliOptions& o, const std::string& v) {
            o.os.faults.push_back(v);
            return OsFaultValueProblem(v);
          }));
  add(D("--os-vanish")
          .value("[OP=]K")
          .help("the device vanishes at driver call K (of OP)")
          .needs(simulate)
          .needsRefusal(kOsNeedSimulate)
          .take([](TCliOptions& o, const std::string& v) {
            o.os.vanish = v;
            return OsVanishValueProblem(v);
          }));
  add(D("--os-report")
          .help("report driver calls and what was left open")
          .needs(simulate)
          .needsRefusal(kOsNeedSimulate)
          .take([](TCliOptions& o, const std::string&) {
            o.os.report = true;
            return std::string();
          }));
  add(D("--list-faults")
          .help("list the faults of the simulated board and line, with their N")
          .standalone(true)
          .take(Set(&TCliOptions::listFaults)));
  add(D("--version").help("print the version").standalone(true).take(Set(&TCliOptions::version)));
  add(D("--help").help("print this help").standalone(true).take(Set(&TCliOptions::help)));
  return d;
}

// What the bench's options refuse beyond their definitions.
std::string StationProblem(const TCliParse& p) {
  const TCliOptions& o = p.options;
  int ports = 0;
  for (const auto& [name, value] : p.given) ports += name == "--port" ? 1 : 0;
  if (ports > 1 && !o.station) return "--port is given once, except with --station";
  for (const auto& [k, f] : o.slotFaults) {
    // The slot's board gets the faults of every board too: none twice.
    std::vector<std::string> mine = o.faults;
    for (const auto& [slot, other] : o.slotFaults)
      if (slot == k) mine.push_back(other);
    std::string twice = emulator::ParseFaults(mine).error;
    if (!twice.empty()) return "--slot-fault " + std::to_string(k) + ": " + twice;
  }
  if (!o.station) return "";
  if (o.gui) return "--station shows no window";
  if (!o.task.saveFile.empty() || !o.task.backupFile.empty() || !o.task.logFile.empty())
    return "--save, --backup and --log name one file; with --station each slot's go to --out DIR";
  if (o.boardSlot != 0) return "--station sets --board-slot itself";
  return "";
}

std::string Item(const TCliOptionDef& d) {
  std::string s = "[" + d.name + (d.value.empty() ? "" : " " + d.value) + "]";
  return d.repeatable ? s + "..." : s;
}

const TCliOptionDef* Find(const std::string& name) {
  for (const TCliOptionDef& d : CliOptionDefs())
    if (d.name == name) return &d;
  return nullptr;
}

bool IsCommon(const TCliOptionDef& d) {
  return d.tasks == kEveryTask && d.needs.empty() && !d.standalone && d.name != kReadTaskOption;
}

// Whether `d` shows on the line of `task`: it belongs to that task alone,
// or it needs an option that does.
bool OnTaskLine(const TCliOptionDef& d, unsigned task) {
  if (d.standalone || d.name == kReadTaskOption) return false;
  if (d.tasks == task) return true;
  for (const std::string& n : d.needs)
    if (const TCliOptionDef* need = Find(n); need != nullptr && need->tasks == task) return true;
  return false;
}

// `head` followed by the items, wrapped below the first item.
std::string Wrapped(const std::string& head, const std::vector<std::string>& items) {
  const std::size_t width = 100;
  std::string out = head, line = head;
  const std::string indent(head.size() + 1, ' ');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (line.size() > indent.size() && line.size() + 1 + items[i].size() > width) {
      out += "\n" + indent;
      line = indent;
    } else if (i > 0 || !head.empty()) {
      out += " ";
      line += " ";
    }
    out += items[i];
    line += items[i];
  }
  return out + "\n";
}

std::string HelpPrefix(const TCliOptionDef& d) {
  if (d.tasks == kReadTask) return std::string("with ") + kReadTaskOption + ": ";
  if (d.tasks == kPatchTask) return "in a patch run: ";
  if (d.needs.empty()) return "";
  std::string s = "with ";
  for (std::size_t i = 0; i < d.needs.size(); ++i) s += (i > 0 ? " or " : "") + d.needs[i];
  return s + ": ";
}

}  // namespace

const std::vector<TCliOptionDef>& CliOptionDefs() {
  static const std::vector<TCliOptionDef> defs = MakeDefs();
  return defs;
}

std::string FaultValueProblem(const std::string& value) { return emulator::FaultError(value); }

std::string CliUsage() {
  std::vector<std::string> patch, read = {kReadTaskOption}, common, standalone;
  // The options that need a common one, by what they need ("with --simulate").
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const TCliOptionDef& d : CliOptionDefs()) {
    if (d.standalone) standalone.push_back(d.name);
    if (OnTaskLine(d, kPatchTask)) patch.push_back(Item(d));
    if (OnTaskLine(d, kReadTask)) read.push_back(Item(d));
    if (IsCommon(d)) common.push_back(Item(d));
    if (d.tasks != kEveryTask || d.needs.empty() || OnTaskLine(d, kPatchTask) || OnTaskLine(d, kReadTask))
      continue;
    std::string label = HelpPrefix(d);
    if (groups.empty() || groups.back().first != label) groups.push_back({label, {}});
    groups.back().second.push_back(Item(d));
  }
  patch.push_back("[common options]");
  read.push_back("[common options]");
  std::string standaloneLine;
  for (std::size_t i = 0; i < standalone.size(); ++i) standaloneLine += (i > 0 ? " | " : "") + standalone[i];
  std::string out = Wrapped("usage: quorvaltine-cli", patch);
  out += Wrapped("       quorvaltine-cli", read);
  out += "       quorvaltine-cli " + standaloneLine + "\n";
  out += Wrapped("common options:", common);
  for (const auto& [label, items] : groups) out += Wrapped(label.substr(0, label.size() - 1), items);
  return out;
}

std::string CliHelp() {
  std::string out = CliUsage();
  out += "\nPatches the LCD board with Quorvaltine.ini, or reads its configuration.\n\n";
  for (const TCliOptionDef& d : CliOptionDefs()) {
    std::string head = "  " + d.name + (d.value.empty() ? "" : " " + d.value);
    head.resize(std::max<std::size_t>(21, head.size() + 2), ' ');
    out += head + HelpPrefix(d) + d.help + (d.repeatable ? " (repeatable)" : "") + "\n";
  }
  out +=
      "\nA Quorvaltine.ini whose checksum does not match is deleted: keep a copy.\n"
      "\nExit status: 0 when the patch (or the read) succeeded, 1 when the run failed,\n"
      "2 for bad arguments.\n";
  return out;
}

TCliParse ParseCliOptions(int argc, const char* const* argv) {
  TCliParse r;
  CLI::App app{"quorvaltine-cli"};
  // Help and refusals come from the definitions, not from the library.
  app.set_help_flag();
  app.allow_extras();
  // "/x" is a path on Windows too (the root of the current drive), never an
  // option: "--log /logs/run.log" must log there on every system.
  app.allow_windows_style_options(false);
  std::vector<CLI::Option*> given;
  for (const TCliOptionDef& d : CliOptionDefs()) {
    std::string names = d.name == "--help" ? d.name + ",-h" : d.name;
    CLI::Option* o = nullptr;
    if (d.value.empty()) {
      o = app.add_flag(names);
    } else {
      // At most one value per occurrence, and none is taken from the next
      // option: "--log --verify" leaves --log without one.
      o = app.add_option(names)->expected(0, 1)->allow_extra_args(false);
    }
    o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    given.push_back(o);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    r.refusal = e.what();
    return r;
  }
  const std::vector<TCliOptionDef>& defs = CliOptionDefs();
  auto has = [&](const std::string& name) {
    for (std::size_t i = 0; i < defs.size(); ++i)
      if (defs[i].name == name) return given[i]->count() > 0;
    return false;
  };
  for (std::size_t i = 0; i < defs.size(); ++i)
    if (defs[i].standalone && given[i]->count() > 0) {
      defs[i].take(r.options, "");
      return r;
    }
  if (!app.remaining().empty()) {
    r.refusal = "unknown argument " + app.remaining().front();
    return r;
  }
  for (std::size_t i = 0; i < defs.size(); ++i) {
    const TCliOptionDef& d = defs[i];
    for (const std::string& v : given[i]->results()) {
      std::string problem;
      if (d.value.empty())
        problem = v == "true" ? d.take(r.options, "") : d.name + " takes no value";
      else if (v.empty() || v.rfind("--", 0) == 0)
        problem = d.name + " needs a value";
      else
        problem = d.take(r.options, v);
      r.given.push_back({d.name, d.value.empty() ? std::string() : v});
      if (!problem.empty()) {
        r.refusal = problem;
        return r;
      }
    }
  }
  for (const TCliOptionDef& d : defs) {
    if (d.needs.empty() || !has(d.name)) continue;
    bool met = false;
    for (const std::string& n : d.needs) met = met || has(n);
    if (!met) {
      r.refusal = d.needsRefusal;
      return r;
    }
  }
  const unsigned task = has(kReadTaskOption) ? kReadTask : kPatchTask;
  for (const TCliOptionDef& d : defs)
    if ((d.tasks & task) == 0 && has(d.name)) {
      r.refusal = d.otherTaskRefusal;
      return r;
    }
  r.refusal = StationProblem(r);
  return r;
}
