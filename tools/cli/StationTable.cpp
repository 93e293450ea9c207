#include "tools/cli/StationTable.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace {

bool StartsWith(const std::string& s, const std::string& prefix, std::string* rest = nullptr) {
  if (s.compare(0, prefix.size(), prefix) != 0) return false;
  if (rest != nullptr) *rest = s.substr(prefix.size());
  return true;
}

// Reverses the transcript's escaping of backslashes and line breaks.
std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out += n == 'n' ? '\n' : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Control bytes from a board's text must not reach the terminal as such.
std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Pad(const std::string& s, std::size_t cols) {
  std::string cut = CutToTerminalColumns(s, cols);
  return cut + std::string(cols - TerminalColumnsOf(cut), ' ');
}

std::string PadLeft(const std::string& s, std::size_t cols) {
  std::string cut = CutToTerminalColumns(s, cols);
  return std::string(cols - TerminalColumnsOf(cut), ' ') + cut;
}

std::string ResultText(const TSlotState& s) {
  if (!s.begun) return "wartet";
  if (!s.ended) return "läuft";
  return s.code == 0 ? "ok" : "Fehler " + std::to_string(s.code);
}

// A box as a block, every line marked with the slot's name.
std::string Block(const std::string& label, const std::string& title, const std::string& text) {
  const bool error = title != "Information";
  const std::string mark = error ? "!!!" : "---";
  std::string block = "[" + label + "] " + mark + " " + title + " " + mark + "\n";
  std::istringstream lines(text);
  std::string l;
  while (std::getline(lines, l)) block += "[" + label + "] | " + Printable(l) + "\n";
  return block;
}

}  // namespace

std::size_t TerminalColumnsOf(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string CutToTerminalColumns(const std::string& s, std::size_t cols) {
  std::size_t n = 0, i = 0;
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) {
      if (n == cols) break;
      ++n;
    }
  }
  return s.substr(0, i);
}

TSlotState& TStationTable::Slot(const std::string& name) {
  for (TSlotState& s : slots_)
    if (s.name == name) return s;
  slots_.push_back(TSlotState{});
  slots_.back().name = name;
  return slots_.back();
}

void TStationTable::Expect(const std::string& name, const std::string& serial) { Slot(name).serial = serial; }

std::vector<std::string> TStationTable::Feed(const std::string& line, std::int64_t nowMs) {
  std::string rest;
  if (StartsWith(line, "slot ", &rest)) {
    const std::size_t sp = rest.find(' ');
    const std::string name = rest.substr(0, sp);
    const std::string what = sp == std::string::npos ? "" : rest.substr(sp + 1);
    TSlotState& s = Slot(name);
    std::string arg;
    if (StartsWith(what, "begin ", &arg)) {
      // "PORT SERIAL"
      const std::size_t blank = arg.find(' ');
      if (blank != std::string::npos) s.serial = arg.substr(blank + 1);
      // Plugged in again: a new run of the slot.
      const std::string serial = s.serial;
      s = TSlotState{};
      s.name = name;
      s.serial = serial;
      s.begun = true;
      s.beginMs = nowMs;
      if (firstBeginMs_ < 0) firstBeginMs_ = nowMs;
    } else if (StartsWith(what, "end ", &arg)) {
      s.ended = true;
      s.endMs = nowMs;
      try {
        s.code = std::stoi(arg);
      } catch (...) {
        s.code = 1;
      }
      // Ended from outside (a time limit, a signal): the reason is its box.
      const std::size_t blank = arg.find(' ');
      if (s.code != 0 && s.firstBox.empty() && blank != std::string::npos) s.firstBox = arg.substr(blank + 1);
      if (s.code == 0) s.progress = 100;
      ++(s.code == 0 ? okRuns_ : failedRuns_);
    } else if (StartsWith(what, "status ", &arg)) {
      s.status = Unescape(arg);
    } else if (StartsWith(what, "progress ", &arg)) {
      try {
        s.progress = std::clamp(std::stoi(arg), 0, 100);
      } catch (...) {
      }
    } else if (StartsWith(what, "stage search begin")) {
      s.status = "Port der LCD-Platine suchen";
    } else if (StartsWith(what, "stage patch begin")) {
      s.status = "Patch-Datei prüfen";
    } else if (StartsWith(what, "box ", &arg) || StartsWith(what, "exception ", &arg)) {
      const bool exception = StartsWith(what, "exception ");
      const std::size_t colon = exception ? std::string::npos : arg.find(": ");
      const std::string title = exception ? "Ausnahme" : arg.substr(0, colon);
      const std::string text =
          exception || colon == std::string::npos ? Unescape(arg) : Unescape(arg.substr(colon + 2));
      if (title != "Information" && s.firstBox.empty())
        s.firstBox = Printable(text.substr(0, text.find('\n')));
      return {Block(name, title, text)};
    }
    return {};
  }
  if (StartsWith(line, "station unplugged ", &rest)) {
    Slot(rest).status = "ausgesteckt";
  } else if (StartsWith(line, "station ok=", &rest)) {
    totals_ = line;
  } else if (StartsWith(line, "exit ")) {
    finished_ = true;
  } else if (StartsWith(line, "box ", &rest)) {
    const std::size_t colon = rest.find(": ");
    return {Block("Station", rest.substr(0, colon),
                  colon == std::string::npos ? "" : Unescape(rest.substr(colon + 2)))};
  } else if (!line.empty()) {
    return {Printable(line) + "\n"};
  }
  return {};
}

std::vector<std::string> TStationTable::Render(std::size_t width, std::size_t height,
                                               std::int64_t nowMs) const {
  const std::size_t avail = width > 0 ? width - 1 : 0;
  // Name, serial, status, bar, seconds, result; one blank between them.
  // The bar goes first on a narrow terminal, then the serial; the status
  // takes what is left.
  std::size_t nameW = 6, serialW = 9, barW = 12, secsW = 5, resultW = 8;
  for (const TSlotState& s : slots_)
    nameW = std::max(nameW, std::min<std::size_t>(TerminalColumnsOf(s.name), 12));
  const std::size_t minStatus = 10;
  auto fixed = [&] {
    std::size_t f = nameW + 1 + secsW + 1 + resultW;
    if (serialW) f += serialW + 1;
    if (barW) f += barW + 1;
    return f + 1;  // the blank before the status
  };
  if (fixed() + minStatus > avail) barW = 0;
  if (fixed() + minStatus > avail) serialW = 0;
  const std::size_t statusW = avail > fixed() ? avail - fixed() : 0;

  auto row = [&](const std::string& name, const std::string& serial, const std::string& status,
                 const std::string& bar, const std::string& secs, const std::string& result) {
    std::string l = Pad(name, nameW) + " ";
    if (serialW) l += Pad(serial, serialW) + " ";
    l += Pad(status, statusW) + " ";
    if (barW) l += Pad(bar, barW) + " ";
    l += PadLeft(secs, secsW) + " " + Pad(result, resultW);
    // Trailing blanks are no use to anyone.
    while (!l.empty() && l.back() == ' ') l.pop_back();
    return CutToTerminalColumns(l, avail);
  };

  std::vector<std::string> out;
  const std::size_t totalsRows = watching_ ? 1 : 0;
  if (height < 3 + totalsRows || avail == 0) return out;
  out.push_back(row("Slot", "Serien-Nr", "Status", "Fortschritt", "s", "Ergebnis"));

  // Running and failed slots first, then the rest in their order.
  std::vector<const TSlotState*> order;
  for (const TSlotState& s : slots_)
    if (s.begun && !s.ended) order.push_back(&s);
  for (const TSlotState& s : slots_)
    if (s.Failed()) order.push_back(&s);
  for (const TSlotState& s : slots_)
    if (!(s.begun && !s.ended) && !s.Failed()) order.push_back(&s);

  const std::size_t room = height - 1 - out.size() - totalsRows;
  const bool all = order.size() <= room;
  const std::size_t shown = all ? order.size() : room - 1;
  for (std::size_t i = 0; i < shown; ++i) {
    const TSlotState& s = *order[i];
    std::string bar;
    if (barW) {
      const std::size_t inner = barW - 2;
      const std::size_t filled = static_cast<std::size_t>(s.progress) * inner / 100;
      bar = "[" + std::string(filled, '#') + std::string(inner - filled, '.') + "]";
    }
    std::string secs;
    if (s.begun) secs = std::to_string(((s.ended ? s.endMs : nowMs) - s.beginMs) / 1000);
    const std::string status = s.Failed() && !s.firstBox.empty() ? s.firstBox : s.status;
    out.push_back(row(s.name, s.serial, Printable(status), bar, secs, ResultText(s)));
  }
  if (!all) {
    int ok = 0, waiting = 0, other = 0;
    for (std::size_t i = shown; i < order.size(); ++i) {
      const TSlotState& s = *order[i];
      if (!s.begun)
        ++waiting;
      else if (s.ended && s.code == 0)
        ++ok;
      else
        ++other;
    }
    std::string more = "+ " + std::to_string(order.size() - shown) + " weitere (" + std::to_string(ok) +
                       " ok, " + std::to_string(waiting) + " wartend";
    if (other > 0) more += ", " + std::to_string(other) + " andere";
    out.push_back(CutToTerminalColumns(more + ")", avail));
  }
  if (watching_) out.push_back(CutToTerminalColumns(RunTotals(nowMs), avail));
  return out;
}

std::string TStationTable::RunTotals(std::int64_t nowMs) const {
  int waiting = 0;
  for (const TSlotState& s : slots_)
    if (!s.begun || s.ended) ++waiting;
  std::string t = "Platinen: " + std::to_string(okRuns_) + " ok, " + std::to_string(failedRuns_) +
                  " fehlgeschlagen, " + std::to_string(waiting) + " wartend";
  const std::int64_t spanMs = firstBeginMs_ < 0 ? 0 : nowMs - firstBeginMs_;
  // Boards per hour only once an hour's rate means something.
  if (okRuns_ > 0 && spanMs >= 60'000)
    t += ", " + std::to_string(okRuns_ * 3'600'000LL / spanMs) + " pro Stunde";
  return t;
}

std::vector<std::string> TStationTable::Summary(std::size_t width) const {
  const std::size_t avail = width > 0 ? width - 1 : 0;
  std::vector<std::string> out;
  std::size_t nameW = 0;
  for (const TSlotState& s : slots_) nameW = std::max(nameW, TerminalColumnsOf(s.name));
  int ok = 0, failed = 0;
  for (const TSlotState& s : slots_) {
    std::string what;
    if (!s.ended) {
      what = "nicht beendet";
      ++failed;
    } else if (s.code == 0) {
      what = "ok";
      ++ok;
    } else {
      what = "Fehler: " + (s.firstBox.empty() ? "Status " + std::to_string(s.code) : s.firstBox);
      ++failed;
    }
    out.push_back(CutToTerminalColumns(Pad(s.name, nameW) + " " + Pad(s.serial, 9) + " " + what, avail));
  }
  // Watching, a slot may have run many times: the totals count runs.
  if (watching_) {
    ok = okRuns_;
    failed = failedRuns_;
  }
  out.push_back(CutToTerminalColumns(
      "Station: " + std::to_string(ok) + " ok, " + std::to_string(failed) + " fehlgeschlagen", avail));
  return out;
}
