#include "tools/cli/Station.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <system_error>

#include "app/PortSearch.h"
#include "discovery/Enumeration.h"
#include "emulator/SimRig.h"
#include "framework/Strings.h"
#include "patch/PatchFile.h"
#include "patch/PatchText.h"
#include "platform/Clock.h"
#include "platform/Devices.h"
#include "platform/Platform.h"
#include "platform/Process.h"
#include "platform/StopRequest.h"
#include "tools/cli/Tasks.h"
#include "tools/station/SlotRunner.h"

namespace fs = std::filesystem;

namespace {

const char* const kAdapterKeyFormat =
    "System\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+%s\\0000\\Device Parameters";

// A board run takes about half a minute in real time; a slot still running
// after twenty times that hangs.
const std::int64_t kSlotLimitMs = 10 * 60 * 1000;

std::string BoxLine(const std::string& text) { return "box Fehler: " + platform::Transcript::Escape(text); }

// The registered port of the adapter, or the search's box for why not.
std::string RegisteredPort(const std::string& serial, std::string& port) {
  std::unique_ptr<platform::IRegistryKey> key =
      platform::Devices().OpenKey(Format(kAdapterKeyFormat, serial.c_str()), platform::KeyAccess::Default);
  if (!key) return "RegSchlüssel nicht gefunden !";
  char value[kPortNameValueRoom + 1];
  std::uint32_t type = 0;
  std::uint32_t size = kPortNameValueRoom;
  const long rc = key->QueryValue("PortName", &type, reinterpret_cast<std::uint8_t*>(value), &size);
  if (rc != platform::kErrorSuccess || size > kPortNameValueRoom)
    return "RegWert (PortName) nicht gefunden !";
  value[size] = '\0';
  port = value;
  return "";
}

std::string AbsolutePatchFile() { return (fs::current_path() / patchfile::kFileName).string(); }

// The patch file's bytes when its checksum holds; otherwise the box of the
// single run (and a file whose checksum differs is deleted, as there).
std::string CheckPatchFile(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return patchfile::kCannotOpenText;
  std::ostringstream all;
  all << in.rdbuf();
  bytes = all.str();
  in.close();
  patchfile::TMemorySource source(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  std::vector<std::uint8_t> verified;
  patchfile::TChecksumOutcome outcome = patchfile::VerifyPatchSource(source, verified);
  if (outcome.Result == patchfile::TChecksumResult::crMalformed) return patchfile::kFaultText;
  if (outcome.Result == patchfile::TChecksumResult::crMismatch) {
    std::error_code ec;
    fs::remove(path, ec);
    return patchfile::kChecksumText;
  }
  return "";
}

// A directory of the station's own below the system's temporary one.
fs::path MakeWorkDir() {
  std::random_device rd;
  for (int attempt = 0;; ++attempt) {
    std::ostringstream name;
    name << "quorvaltine-station-" << std::hex << rd() << rd();
    fs::path p = fs::temp_directory_path() / name.str();
    std::error_code ec;
    if (fs::create_directory(p, ec)) return p;
    if (attempt > 20)
      throw std::runtime_error("cannot make a directory in " + fs::temp_directory_path().string());
  }
}

class TStationEvents final : public station::ISlotEvents {
 public:
  TStationEvents(const std::vector<TStationSlot>& slots, std::ostream& out, const std::string& outDir)
      : slots_(slots), out_(out), files_(slots.size()) {
    if (outDir.empty()) return;
    for (std::size_t i = 0; i < slots.size(); ++i)
      files_[i] = std::make_unique<std::ofstream>(
          fs::path(outDir) / (SlotFileStem(slots[i].name) + ".transcript"), std::ios::app | std::ios::binary);
  }
  void Begin(int slot) override {
    const TStationSlot& s = slots_[static_cast<std::size_t>(slot)];
    out_ << "slot " << s.name << " begin " << s.port << " " << s.serial << "\n" << std::flush;
  }
  void Line(int slot, platform::ChildStream, const std::string& text) override {
    out_ << "slot " << slots_[static_cast<std::size_t>(slot)].name << " " << text << "\n" << std::flush;
    if (auto& f = files_[static_cast<std::size_t>(slot)]) *f << text << "\n" << std::flush;
  }
  void End(int slot, const station::SlotResult& r) override {
    out_ << "slot " << slots_[static_cast<std::size_t>(slot)].name << " end " << r.code
         << (r.reason.empty() ? "" : " " + r.reason) << "\n"
         << std::flush;
  }

 private:
  const std::vector<TStationSlot>& slots_;
  std::ostream& out_;
  std::vector<std::unique_ptr<std::ofstream>> files_;
};

int Finish(std::ostream& out, int ok, int failed, int code) {
  out << "station ok=" << ok << " failed=" << failed << "\n";
  out << "exit " << code << "\n" << std::flush;
  return code;
}

}  // namespace

TAdapterSearch FindBoardAdapters() {
  TAdapterSearch r;
  TStringList ports;
  EnumComDevicesFromRegistry(ports);
  if (ports.Count() == 0) {
    r.failure = "Keinen ComPort auf dem PC gefunden!";
    return r;
  }
  TStringList dosNames;
  EnumDevices(dosNames);
  if (dosNames.Count() == 0) {
    r.failure = "PortSuche nicht erfolgreich !";
    return r;
  }
  const std::string prefix = kBoardAdapterPrefix;
  bool matched = false;
  std::vector<std::pair<int, TStationSlot>> found;  // by the port's place in the map
  for (int i = 0; i < dosNames.Count(); ++i) {
    const std::string name = dosNames[i];
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    matched = true;
    TStationSlot s;
    s.serial = name.substr(prefix.size(), kAdapterSerialLength);
    std::string problem = RegisteredPort(s.serial, s.port);
    int place = problem.empty() ? ports.IndexOf(s.port) : -1;
    if (problem.empty() && place < 0) problem = "PortSuche nicht erfolgreich !";
    if (!problem.empty()) {
      r.skipped.push_back(s.serial + ": " + platform::Transcript::Escape(problem));
      continue;
    }
    // The same port twice (one adapter listed twice) is one slot.
    bool twice = false;
    for (const auto& f : found) twice = twice || f.second.port == s.port;
    if (twice) continue;
    s.name = s.port;
    found.push_back({place, s});
  }
  if (!matched) {
    r.failure = "USB-Port der LCD-Platine nicht gefunden!";
    return r;
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& f : found) r.slots.push_back(f.second);
  if (r.slots.empty()) r.failure = "PortSuche nicht erfolgreich !";
  return r;
}

void MakeStationPathsAbsolute(TCliParse& parse) {
  for (auto& [name, value] : parse.given)
    for (const TCliOptionDef& d : CliOptionDefs())
      if (d.name == name && (d.value == "FILE" || d.value == "DIR") && name != "--dir" && !value.empty())
        value = fs::absolute(value).string();
  if (!parse.options.outDir.empty()) parse.options.outDir = fs::absolute(parse.options.outDir).string();
}

const std::vector<std::string>& StationForwardedOptions() {
  static const std::vector<std::string> names = {
      "--read",     "--verify",      "--simulate",        "--boards",         "--board",
      "--fault",    "--realtime",    "--latency",         "--no-low-latency", "--error-flavour",
      "--os-fault", "--os-vanish",   "--os-report",       "--plan",           "--single-read",
      "--record",   "--expect-type", "--expect-language", "--expect-text",    "--backup-dir",
  };
  return names;
}

std::string SlotFileStem(const std::string& slotName) {
  std::string upper;
  for (char c : slotName) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool numbered = upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) &&
                        std::isdigit(static_cast<unsigned char>(upper[3]));
  const bool reserved = numbered || upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
                        upper == "CONIN$" || upper == "CONOUT$";
  return reserved ? slotName + "-slot" : slotName;
}

std::vector<std::string> SlotArguments(const TCliParse& parse, const TStationSlot& slot, int index,
                                       const std::string& slotDir) {
  const TCliOptions& o = parse.options;
  const std::vector<std::string>& forwarded = StationForwardedOptions();
  std::vector<std::string> args;
  for (const auto& [name, value] : parse.given) {
    if (std::find(forwarded.begin(), forwarded.end(), name) == forwarded.end()) continue;
    args.push_back(name);
    if (!value.empty()) args.push_back(value);
  }
  args.insert(args.end(), {"--port", slot.port, "--transcript", "--dir", slotDir});
  if (!o.outDir.empty()) {
    const fs::path out = fs::absolute(o.outDir);
    args.insert(args.end(), {"--log", (out / (SlotFileStem(slot.name) + ".log")).string()});
    if (o.task.read) args.insert(args.end(), {"--save", (out / (SlotFileStem(slot.name) + ".ini")).string()});
  }
  if (slot.benchBoard > 0) args.insert(args.end(), {"--board-slot", std::to_string(slot.benchBoard)});
  for (const auto& [k, fault] : o.slotFaults)
    if (k == index + 1) args.insert(args.end(), {"--fault", fault});
  return args;
}

int RunStation(const TCliParse& parse, std::ostream& out,
               const std::function<void(const std::vector<TStationSlot>&)>& slotsFound) {
  const TCliOptions& o = parse.options;
  const int kBad = ExitStatus(TRunOutcome::BadArguments);
  const int kFailed = ExitStatus(TRunOutcome::Failure);

  std::string patch;
  if (!o.task.read) {
    std::string box = CheckPatchFile(AbsolutePatchFile(), patch);
    if (!box.empty()) {
      out << BoxLine(box) << "\n";
      return Finish(out, 0, 0, kFailed);
    }
  }

  std::vector<TStationSlot> slots;
  TAdapterSearch search = FindBoardAdapters();
  std::vector<std::string> given;
  for (const auto& [name, value] : parse.given)
    if (name == "--port") given.push_back(value);
  if (given.empty()) {
    for (const std::string& s : search.skipped) out << "station skipped " << s << "\n";
    if (!search.failure.empty()) {
      out << BoxLine(search.failure) << "\n";
      return Finish(out, 0, 0, kFailed);
    }
    slots = search.slots;
  } else {
    for (const std::string& p : given) {
      TStationSlot s;
      s.port = p;
      s.name = ShortPortName(p);
      for (const TStationSlot& a : search.slots)
        if (a.port == s.name) s.serial = a.serial;
      for (const TStationSlot& other : slots)
        if (other.name == s.name) {
          out << "station: port " << s.name << " given twice\n";
          return Finish(out, 0, 0, kBad);
        }
      slots.push_back(s);
    }
  }
  for (TStationSlot& s : slots)
    for (int k = 0; k < o.boards; ++k)
      if (s.name == emulator::TSimRig::BenchPort(k)) s.benchBoard = k + 1;
  for (const auto& [k, fault] : o.slotFaults)
    if (k > static_cast<int>(slots.size())) {
      out << "station: --slot-fault " << k << ": there are " << slots.size() << " slots\n";
      return Finish(out, 0, 0, kBad);
    }

  if (!o.outDir.empty()) {
    std::error_code ec;
    fs::create_directories(o.outDir, ec);
    if (ec || !fs::is_directory(o.outDir)) {
      out << "station: cannot make " << o.outDir << ": " << ec.message() << "\n";
      return Finish(out, 0, 0, kBad);
    }
  }

  // Each slot patches from a copy of its own of the content checked above:
  // no slot reads the file while another does, and a file changed during
  // the bench changes no slot's patch.
  const fs::path work = MakeWorkDir();
  std::vector<station::Slot> runs;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    fs::path dir = work / std::to_string(i);
    fs::create_directory(dir);
    if (!o.task.read) std::ofstream(dir / patchfile::kFileName, std::ios::binary) << patch;
    runs.push_back(
        station::Slot{slots[i].name, SlotArguments(parse, slots[i], static_cast<int>(i), dir.string()), {}});
  }

  if (slotsFound) slotsFound(slots);
  station::RunOptions ro;
  ro.program = platform::OwnProgramPath();
  ro.jobs = o.jobs > 0 ? o.jobs : static_cast<int>(runs.size());
  ro.limitMs = kSlotLimitMs;
  ro.mergeErr = true;
  // Ctrl-C or SIGTERM: no slot starts any more; the running ones end as a
  // single run ends on a signal (a terminal's Ctrl-C reaches them too).
  ro.stopWhen = [] { return platform::StopRequested() != 0; };
  auto children = platform::NewSystemChildren();
  platform::RealClock clock;
  TStationEvents events(slots, out, o.outDir);
  station::Summary sum = station::RunSlots(*children, clock, runs, ro, events);
  std::error_code ec;
  fs::remove_all(work, ec);
  return Finish(out, sum.ok, sum.failed + sum.notStarted, sum.failed + sum.notStarted == 0 ? 0 : kFailed);
}
