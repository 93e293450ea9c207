#include "tools/cli/TerminalView.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "tools/cli/StationTable.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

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

// Control bytes from the board's text must not reach the terminal as such.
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

bool StartsWith(const std::string& s, const char* prefix, std::string* rest = nullptr) {
  std::string p = prefix;
  if (s.compare(0, p.size(), p) != 0) return false;
  if (rest != nullptr) *rest = s.substr(p.size());
  return true;
}

int TerminalColumns() {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
    return info.srWindow.Right - info.srWindow.Left + 1;
#else
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
#endif
  return 80;
}

int TerminalRows() {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
    return info.srWindow.Bottom - info.srWindow.Top + 1;
#else
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
#endif
  return 24;
}

// Characters as the terminal counts them: UTF-8 continuation bytes take no
// column.
std::size_t Columns(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string CutToColumns(const std::string& s, std::size_t cols) {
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

// The terminal's control sequences: clear the line, bold, red, green,
// plain. The Windows console is written without them (Wine's console shows
// them as text), the line cleared by blanks.
#ifdef _WIN32
constexpr bool kSequences = false;
#else
constexpr bool kSequences = true;
#endif
const char* Seq(const char* s) { return kSequences ? s : ""; }
const char* const kBold = "\033[1m";
const char* const kRed = "\033[1;31m";
const char* const kGreen = "\033[1;32m";
const char* const kYellow = "\033[1;33m";
const char* const kPlain = "\033[0m";

// Text as it is, on Windows to the console as UTF-16, so that it shows
// whatever the console's code page.
void PutText(std::ostream& out, const std::string& text) {
#ifdef _WIN32
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    out << std::flush;
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
    DWORD written = 0;
    WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
    return;
  }
#endif
  out << text << std::flush;
}

// Whether rows already written can be taken back: by control sequences, or
// on Windows through the console's own cursor.
bool CanEraseRows() {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  return GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) != 0;
#else
  return true;
#endif
}

// Takes back the last `rows` whole rows written: the cursor goes to the
// first of them and everything from there down is cleared.
void EraseRows(std::ostream& out, std::size_t rows) {
  if (rows == 0) return;
#ifdef _WIN32
  out << std::flush;
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(h, &info)) return;
  // Counted back from where the cursor is now, so that a buffer that
  // scrolled while the rows were written is no matter.
  COORD first{0, static_cast<SHORT>(std::max<long>(
                     0, static_cast<long>(info.dwCursorPosition.Y) - static_cast<long>(rows)))};
  const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y - first.Y);
  DWORD n = 0;
  FillConsoleOutputCharacterW(h, L' ', cells, first, &n);
  FillConsoleOutputAttribute(h, info.wAttributes, cells, first, &n);
  SetConsoleCursorPosition(h, first);
#else
  out << "\r\033[" << rows << "A\033[J" << std::flush;
#endif
}

template <class View>
class TLineBuf final : public std::streambuf {
 public:
  explicit TLineBuf(View& view) : view_(view) {}

 protected:
  int_type overflow(int_type ch) override {
    if (ch == traits_type::eof()) return traits_type::not_eof(ch);
    if (ch == '\n') {
      view_.Line(pending_);
      pending_.clear();
    } else {
      pending_ += static_cast<char>(ch);
    }
    return ch;
  }

 private:
  View& view_;
  std::string pending_;
};

}  // namespace

bool StdoutIsTerminal() {
#ifdef _WIN32
  if (!_isatty(_fileno(stdout))) return false;
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) SetConsoleMode(h, mode | 0x0004 /* ENABLE_VIRTUAL_TERMINAL_PROCESSING */);
  SetConsoleOutputCP(CP_UTF8);
  return true;
#else
  return ::isatty(STDOUT_FILENO) == 1;
#endif
}

struct TTerminalView::TState {
  std::ostream& out;
  TLineBuf<TTerminalView> buf;
  std::ostream stream;
  std::mutex mu;
  std::condition_variable cv;
  std::thread ticker;
  bool stop = false;
  bool finished = false;
  bool liveShown = false;
  int progress = 0;
  std::string status;
  std::string phase;
  std::string identity;
  int spin = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  int exitCode = -1;
  std::string timeMs;
  // The columns of the live line as last drawn: after the terminal became
  // narrower it may take more than one row.
  std::size_t liveColumns = 0;
  // The plan's rows (index, old, new) until its count ends them.
  std::vector<std::string> changes;

  TState(std::ostream& o, TTerminalView& view) : out(o), buf(view), stream(&buf) {}

  void Put(const std::string& text) { PutText(out, text); }

  void ClearLine() {
    if (kSequences)
      Put("\r\033[2K");
    else
      Put("\r" + std::string(static_cast<std::size_t>(std::max(TerminalColumns() - 1, 0)), ' ') + "\r");
  }

  void ClearLive() {
    if (liveShown) {
      // A terminal made narrower since the line was drawn wraps it: go up
      // to its first row and clear from there.
      std::size_t cols = static_cast<std::size_t>(std::max(TerminalColumns(), 1));
      std::size_t rows = liveColumns > 0 ? (liveColumns - 1) / cols : 0;
      if (kSequences && rows > 0)
        Put("\r\033[" + std::to_string(rows) + "A\033[J");
      else
        ClearLine();
    }
    liveShown = false;
  }

  // The live line: alive sign, bar, percentage, the status (or what the
  // run is doing while the program has no status text), seconds so far.
  void DrawLive() {
    if (finished) return;
    static const char kSpin[] = {'|', '/', '-', '\\'};
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    std::string tail = "  " + std::to_string(secs) + " s";
    std::string text = status.empty() ? phase : status;
    // Never wider than the terminal, one column spare, so it never wraps.
    // The status comes before the bar: on a narrow terminal the bar
    // shrinks, then goes, before the text is cut.
    const std::size_t cols = static_cast<std::size_t>(std::max(TerminalColumns(), 1));
    const std::size_t avail = cols - 1;
    char pct[16];
    std::snprintf(pct, sizeof pct, "%3d%%  ", progress);
    const std::size_t fixed = 2 + Columns(pct) + Columns(tail);
    const std::size_t want = std::min<std::size_t>(Columns(text), 28);
    std::size_t width = 20;
    if (fixed + 3 + width + want > avail) width = avail > fixed + 3 + want ? avail - fixed - 3 - want : 0;
    if (width < 5) width = 0;
    std::string head = std::string(1, kSpin[spin % 4]) + " ";
    if (width > 0) {
      std::size_t filled = static_cast<std::size_t>(progress) * width / 100;
      head += "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
    }
    head += pct;
    head = CutToColumns(head, avail);
    std::size_t room = avail - Columns(head);
    const std::string shownText = CutToColumns(text, room);
    room -= Columns(shownText);
    const std::string shownTail = CutToColumns(tail, room);
    const std::size_t used = Columns(head) + Columns(shownText) + Columns(shownTail);
    std::string line = head + std::string(Seq(kBold)) + shownText + Seq(kPlain) + shownTail;
    ClearLine();
    Put(line);
    liveShown = true;
    liveColumns = used;
  }

  // A block above the live line.
  void Print(const std::string& block) {
    ClearLive();
    Put(block);
    DrawLive();
  }

  // An error and an exception stand out from information, and from each
  // other: a different mark and colour each.
  void Box(const std::string& title, const std::string& text, bool exception = false) {
    bool error = title == "Fehler";
    const char* mark = exception ? "###" : error ? "!!!" : "---";
    const char* bar = exception ? "#" : "|";
    std::string colour = Seq(exception ? kYellow : error ? kRed : kGreen);
    std::string block = "\n" + colour + mark + " " + title + " " + mark + Seq(kPlain) + "\n";
    std::istringstream lines(text);
    std::string l;
    while (std::getline(lines, l)) block += colour + bar + Seq(kPlain) + " " + Printable(l) + "\n";
    block += "\n";
    Print(block);
  }

  void Values(const std::string& list) {
    std::istringstream in(list);
    std::vector<std::string> values;
    std::string v;
    while (in >> v) values.push_back(v);
    // Cells of 17 columns, two between them, one column spare; a terminal
    // too narrow for one cell gets the short form.
    std::size_t cols = static_cast<std::size_t>(std::max(TerminalColumns(), 1));
    std::size_t perRow = std::max<std::size_t>((cols + 1) / 19, 1);
    const bool shortForm = cols < 18;
    std::string block = "Werte der Konfiguration:\n";
    for (std::size_t i = 0; i < values.size(); ++i) {
      char cell[40];
      std::snprintf(cell, sizeof cell, shortForm ? "%d: %s" : "%4d: %11s", static_cast<int>(i),
                    values[i].c_str());
      block += cell;
      block += (i + 1) % perRow == 0 || i + 1 == values.size() ? "\n" : "  ";
    }
    Print(block);
  }

  void Identity(const std::string& rest) {
    // "type T language L text X"
    std::istringstream in(rest);
    std::string k1, type, k2, language, k3;
    in >> k1 >> type >> k2 >> language >> k3;
    std::string text;
    std::getline(in, text);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    char hex[16] = "";
    try {
      std::snprintf(hex, sizeof hex, "0x%02X", std::stoi(type));
    } catch (...) {
    }
    Print("LCD-Platine: Gerätetyp " + std::string(hex) + " (" + type + "), Gerätetext \"" +
          Printable(Unescape(text)) + "\", Sprache " + language + "\n");
  }

  // A lenient entry of the patch file: "LINE TEXT". A marked line, never a
  // box: the run goes on.
  void Note(const std::string& rest) {
    std::size_t blank = rest.find(' ');
    std::string line = rest.substr(0, blank);
    std::string text = blank == std::string::npos ? "" : Unescape(rest.substr(blank + 1));
    Print("* Hinweis, Zeile " + line + " der Patch-Datei: nachsichtig gelesen: \"" + Printable(text) +
          "\"\n");
  }

  void Change(const std::string& rest) {
    std::istringstream in(rest);
    std::string index, before, after;
    in >> index >> before >> after;
    char row[64];
    std::snprintf(row, sizeof row, "%6s  %11s  %11s\n", index.c_str(), before.c_str(), after.c_str());
    changes.push_back(row);
  }

  void Changes(const std::string& count) {
    if (changes.empty()) {
      Print("Keine Änderung\n");
      return;
    }
    char head[64];
    std::snprintf(head, sizeof head, "%6s  %11s  %11s\n", "Index", "alt", "neu");
    std::string block = std::string("Änderungen (") + count + "):\n" + head;
    for (const std::string& r : changes) block += r;
    changes.clear();
    Print(block);
  }

  void Finish() {
    ClearLive();
    std::string secs;
    try {
      long long ms = std::stoll(timeMs);
      secs = std::to_string(ms / 1000) + "," + std::to_string(ms % 1000 / 100) + " s";
    } catch (...) {
      // No duration line: the end without one.
    }
    Put(std::string(Seq(exitCode == 0 ? kGreen : kRed)) +
        (exitCode == 0 ? "Fertig: erfolgreich" : "Fertig: nicht erfolgreich") + Seq(kPlain) + " (Status " +
        std::to_string(exitCode) + (secs.empty() ? "" : ", " + secs) + ")\n");
    finished = true;
  }

  void Handle(const std::string& line) {
    std::string rest;
    if (StartsWith(line, "status ", &rest)) {
      status = Unescape(rest);
    } else if (line == "status") {
      status.clear();
    } else if (StartsWith(line, "progress ", &rest)) {
      try {
        progress = std::stoi(rest);
      } catch (...) {
      }
      if (progress < 0) progress = 0;
      if (progress > 100) progress = 100;
    } else if (StartsWith(line, "box ", &rest)) {
      std::size_t colon = rest.find(": ");
      Box(rest.substr(0, colon), colon == std::string::npos ? "" : Unescape(rest.substr(colon + 2)));
    } else if (StartsWith(line, "stage search begin")) {
      phase = "Port der LCD-Platine suchen";
    } else if (StartsWith(line, "stage patch begin")) {
      phase = "Patch-Datei prüfen";
    } else if (line == "tone") {
      phase = "Port gefunden";
    } else if (StartsWith(line, "identity ", &rest)) {
      Identity(rest);
    } else if (StartsWith(line, "values ", &rest)) {
      Values(rest);
    } else if (StartsWith(line, "note ", &rest)) {
      Note(rest);
    } else if (StartsWith(line, "change ", &rest)) {
      Change(rest);
    } else if (StartsWith(line, "changes ", &rest)) {
      Changes(rest);
    } else if (StartsWith(line, "saved ", &rest)) {
      Print("Gespeichert in " + Printable(Unescape(rest)) + "\n");
    } else if (StartsWith(line, "backup ", &rest)) {
      Print("Sicherung gespeichert in " + Printable(Unescape(rest)) + "\n");
    } else if (StartsWith(line, "exception ", &rest)) {
      Box("Ausnahme", Unescape(rest), true);
    } else if (StartsWith(line, "time ", &rest)) {
      timeMs = rest;
    } else if (StartsWith(line, "exit ", &rest)) {
      try {
        exitCode = std::stoi(rest);
      } catch (...) {
      }
      Finish();
      return;
    }
    DrawLive();
  }
};

TTerminalView::TTerminalView(std::ostream& out, bool animate) : state_(std::make_unique<TState>(out, *this)) {
  if (!animate) return;
  state_->ticker = std::thread([s = state_.get()] {
    std::unique_lock<std::mutex> lock(s->mu);
    while (!s->stop) {
      s->cv.wait_for(lock, std::chrono::milliseconds(250));
      if (s->stop || s->finished) continue;
      ++s->spin;
      s->DrawLive();
    }
  });
}

TTerminalView::~TTerminalView() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
    if (!state_->finished) {
      state_->ClearLive();
      state_->out << std::flush;
    }
  }
  state_->cv.notify_all();
  if (state_->ticker.joinable()) state_->ticker.join();
}

std::ostream& TTerminalView::Stream() { return state_->stream; }

void TTerminalView::Line(const std::string& line) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->Handle(line);
}

struct TStationView::TState {
  std::ostream& out;
  TLineBuf<TStationView> buf;
  std::ostream stream;
  std::mutex mu;
  std::condition_variable cv;
  std::thread ticker;
  bool stop = false;
  TStationTable table;
  std::size_t shownRows = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  TState(std::ostream& o, TStationView& view) : out(o), buf(view), stream(&buf) {}

  std::int64_t NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
  }

  void EraseTable() {
    EraseRows(out, shownRows);
    shownRows = 0;
  }

  // Where rows cannot be taken back (output that is no terminal after all)
  // the table is not drawn: only the blocks and the summary are.
  void DrawTable() {
    if (!CanEraseRows() || table.Finished()) return;
    const std::size_t cols = static_cast<std::size_t>(std::max(TerminalColumns(), 1));
    const std::size_t rows = static_cast<std::size_t>(std::max(TerminalRows(), 1));
    std::string text;
    for (const std::string& l : table.Render(cols, rows, NowMs())) {
      text += l + "\n";
      ++shownRows;
    }
    PutText(out, text);
  }

  void Handle(const std::string& line) {
    const std::vector<std::string> blocks = table.Feed(line, NowMs());
    const bool redraw = !blocks.empty() || table.Finished() || line.rfind("slot ", 0) != 0 ||
                        line.find(" begin ") != std::string::npos || line.find(" end ") != std::string::npos;
    if (!redraw) return;
    EraseTable();
    for (const std::string& b : blocks) PutText(out, b);
    if (table.Finished()) {
      const std::size_t cols = static_cast<std::size_t>(std::max(TerminalColumns(), 1));
      std::string text = "\n";
      for (const std::string& l : table.Summary(cols)) text += l + "\n";
      PutText(out, text);
      return;
    }
    DrawTable();
  }
};

TStationView::TStationView(std::ostream& out, bool animate) : state_(std::make_unique<TState>(out, *this)) {
  if (!animate) return;
  state_->ticker = std::thread([s = state_.get()] {
    std::unique_lock<std::mutex> lock(s->mu);
    while (!s->stop) {
      s->cv.wait_for(lock, std::chrono::milliseconds(500));
      if (s->stop || s->table.Finished()) continue;
      s->EraseTable();
      s->DrawTable();
    }
  });
}

TStationView::~TStationView() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (state_->ticker.joinable()) state_->ticker.join();
}

std::ostream& TStationView::Stream() { return state_->stream; }

void TStationView::Expect(const std::string& name, const std::string& serial) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->table.Expect(name, serial);
}

void TStationView::Watch() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->table.Watch();
}

void TStationView::Line(const std::string& line) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->Handle(line);
}
