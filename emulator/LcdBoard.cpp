/*
 * Simulates the board's side of the serial dialogue. OnByte is the entry for every byte from the
 * system, and OnDtr for every DTR change. OnByte moves a small mode machine (Idle or Stored, then
 * Prefix, then Programming) and answers through Reply, which schedules a later Send on the line.
 * The read command gets Dump followed by Trailer. The program command hands each later byte to
 * ProgramByte until the end-of-data byte, which calls FinishProgramming. Each registered fault is
 * checked at the step it changes.
 */
#include "emulator/LcdBoard.h"

#include <algorithm>
#include <stdexcept>

namespace emulator {

namespace {

constexpr std::uint8_t kPrefix = 0xA5, kRead = 0xAB, kProgram = 0xA8, kPing = 0xBA, kSep = 0x5F, kEod = 0xFA,
                       kConfirm = 0xAF, kControl = 0x04;

// One character at 9600 baud, 8N1.
constexpr std::int64_t kByteUs = 10'000'000 / 9600;

// Delays that put an answer into the 97th poll of the system's echo waits:
// the first poll comes one send-completion check (10 ms) plus the wait's
// own lead-in after the system wrote its byte, and the answer needs two
// character times on the line (there and back).
constexpr std::int64_t kPingLateUs = 116'500 - 2 * kByteUs;
// Each late delay takes off 2 * kByteUs = 2082 us. For example, the end-of-data delay is 975000 -
// 2082 = 972918 us.
constexpr std::int64_t kEchoLateUs = 106'500 - 2 * kByteUs;
constexpr std::int64_t kEodLateUs = 975'000 - 2 * kByteUs;

// The confirmation wait polls every 20 ms from 20 ms after the end-of-data
// echo was read; an answer scheduled for poll k arrives in the middle of
// its window.
std::int64_t ConfirmDelayForPoll(int k) { return 20'000 + 20'000LL * k + 10'000 - 2 * kByteUs; }

void AppendText(std::vector<std::uint8_t>& out, const std::string& s) {
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

TLcdBoard::TLcdBoard(IBoardLine& line) : line_(line) { SetDefaultValues(); }

void TLcdBoard::SetDefaultValues() {
  // Value 0 is -200 and value 5 is 185 - 200 = -15. Value 27 is 799, and value 28 wraps to 36 -
  // 200 = -164.
  for (int i = 0; i < kValues; ++i) Values[static_cast<std::size_t>(i)] = (i * 37) % 1000 - 200;
  Run1.assign(kRunFields, 0);
  Run2.assign(kRunFields, 0);
  for (int i = 0; i < kRunFields; ++i) {
    // Run1 counts up from 0 and Run2 counts down from 0.
    Run1[static_cast<std::size_t>(i)] = i;
    Run2[static_cast<std::size_t>(i)] = -i;
  }
}

void TLcdBoard::AddFault(const TFault& f) {
  faults_.push_back(f);
  // The line counts the bytes it carries and loses its own.
  if (f.id == FaultId::Drop) line_.LoseSentByte(f.n);
}

bool TLcdBoard::HasFault(FaultId id) const {
  return std::any_of(faults_.begin(), faults_.end(), [id](const TFault& f) { return f.id == id; });
}

// The first entry with this id gives N. An absent fault gives 0.
int TLcdBoard::FaultN(FaultId id) const {
  for (const auto& f : faults_)
    if (f.id == id) return f.n;
  return 0;
}

void TLcdBoard::Reply(std::vector<std::uint8_t> bytes, std::int64_t delayUs) {
  // The bytes are moved into the scheduled call and sent only when the delay has passed.
  line_.After(delayUs, [this, bytes = std::move(bytes)] { line_.Send(bytes); });
}

void TLcdBoard::OnDtr(bool on) {
  // Any DTR change ends a read prefix or a programming in progress.
  mode_ = Mode::Idle;
  if (on) {
    ++dtrRises_;
    if (HasFault(FaultId::NoDsr)) return;
    // After at least one stored programming, a new DTR rise leaves DSR low.
    if (HasFault(FaultId::ResetEndFail) && programmed_ > 0) return;
    line_.After(kDsrDelayUs, [this] { line_.SetDsr(true); });
  } else {
    // With this fault, DSR stays high after DTR drops.
    if (HasFault(FaultId::DsrStuck)) return;
    line_.After(kDsrDelayUs, [this] { line_.SetDsr(false); });
  }
}

std::vector<std::uint8_t> TLcdBoard::Dump() const {
  std::vector<std::string> fields;
  fields.reserve(kValues + 2 * kRunFields + 1);
  // A value of -1 matches no index, so no field is emptied.
  int empty = HasFault(FaultId::EmptyField) ? FaultN(FaultId::EmptyField) : -1;
  for (int i = 0; i < kValues; ++i)
    fields.push_back(i == empty ? std::string() : std::to_string(Values[static_cast<std::size_t>(i)]));
  for (int v : Run1) fields.push_back(std::to_string(v));
  for (int v : Run2) fields.push_back(std::to_string(v));
  if (HasFault(FaultId::ExtraField)) fields.push_back("7");
  // The last field is removed after the extra one is added, so with both faults the extra "7" is
  // the one removed.
  if (HasFault(FaultId::MissingField)) fields.pop_back();
  // Value 0 as a field of N characters, its value kept by leading zeros.
  if (HasFault(FaultId::LongField)) {
    std::string& f = fields.front();
    std::size_t length = static_cast<std::size_t>(std::max(FaultN(FaultId::LongField), 0));
    bool neg = !f.empty() && f[0] == '-';
    // With N = 6, value 0's "-200" becomes "-00200". A field already N characters or longer is
    // left as it is.
    if (length > f.size()) f.insert(neg ? 1 : 0, length - f.size(), '0');
  }

  // This counts each field plus its separator, both tail texts, and the closing confirm byte. With
  // the default tails that part is 4 + 3 + 1 = 8.
  std::size_t natural = TailText4.size() + TailText3.size() + 1;
  for (const auto& f : fields) natural += f.size() + 1;
  // Pad the runs' fields with leading zeros to reach a chosen dump size.
  std::size_t target = 0;
  if (HasFault(FaultId::DumpOverflow)) target = 63995;
  // The size fault is applied after the overflow fault, so its N wins when both are given.
  if (HasFault(FaultId::DumpSize)) target = static_cast<std::size_t>(FaultN(FaultId::DumpSize));
  if (target > natural) {
    std::size_t extra = target - natural;
    // Only the runs' fields grow, each to at most 49 characters. The fill stops short if the runs
    // cannot hold all the extra bytes. A target below the natural size changes nothing.
    for (std::size_t i = kValues; i < fields.size() && extra > 0; ++i) {
      std::string& f = fields[i];
      bool neg = !f.empty() && f[0] == '-';
      std::size_t room = 49 - f.size();
      std::size_t add = std::min(room, extra);
      f.insert(neg ? 1 : 0, add, '0');
      extra -= add;
    }
  }

  std::vector<std::uint8_t> out;
  out.reserve(target > natural ? target : natural);
  for (const auto& f : fields) {
    AppendText(out, f);
    out.push_back(kSep);
  }
  AppendText(out, TailText4);
  AppendText(out, TailText3);
  out.push_back(kConfirm);
  return out;
}

std::vector<std::uint8_t> TLcdBoard::Trailer() const {
  std::vector<std::uint8_t> out;
  out.push_back(HasFault(FaultId::NoControlChar) ? 0x05 : kControl);
  out.push_back(HasFault(FaultId::Language) ? static_cast<std::uint8_t>(FaultN(FaultId::Language))
                                            : Language);
  out.push_back(HasFault(FaultId::Devtype) ? static_cast<std::uint8_t>(FaultN(FaultId::Devtype))
                                           : DeviceType);
  std::string text = DeviceText;
  if (HasFault(FaultId::DevtextLong)) text = std::string(17, 'L');
  // The length fault overrides the long-text fault when both are given.
  if (HasFault(FaultId::DevtextLen))
    text = std::string(static_cast<std::size_t>(FaultN(FaultId::DevtextLen)), 'T');
  AppendText(out, text);
  out.push_back(kSep);
  if (HasFault(FaultId::TrailerSilent))
    out.resize(std::min(out.size(), static_cast<std::size_t>(FaultN(FaultId::TrailerSilent))));
  return out;
}

void TLcdBoard::OnByte(std::uint8_t b) {
  // The count is raised before the fault checks, so a fault N of 1 hits the first byte.
  ++received_;
  if (HasFault(FaultId::LineError) && FaultN(FaultId::LineError) == received_) line_.InjectLineError();
  if (HasFault(FaultId::Unplug) && FaultN(FaultId::Unplug) == received_) {
    line_.Unplug();
    // The byte that unplugs the line is not processed.
    return;
  }
  switch (mode_) {
    case Mode::Idle:
    case Mode::Stored:
      // A board in Stored mode acts on bytes as Idle does.
      if (b == kPing) {
        if (HasFault(FaultId::PingWrong))
          Reply({0x00});
        else
          Reply({kPing}, HasFault(FaultId::PingLate) ? kPingLateUs + LateExtraUs : kAnswerDelayUs);
      } else if (b == kPrefix) {
        mode_ = Mode::Prefix;
      }
      break;
    case Mode::Prefix:
      // Any second byte ends the prefix. An unknown second byte is ignored.
      mode_ = Mode::Idle;
      if (b == kRead) {
        // These bytes arrive 5 ms in, well before the dump at 100 ms.
        if (HasFault(FaultId::EarlyBytes)) Reply({'x', 'y', 'z', kConfirm}, 5'000);
        if (HasFault(FaultId::DumpSilent)) break;
        // A set ReadReply is still held back by the silent fault and still follows the early
        // bytes.
        if (ReadReply) {
          Reply(*ReadReply, kDumpDelayUs);
          break;
        }
        std::vector<std::uint8_t> dump = Dump();
        std::vector<std::uint8_t> trailer = Trailer();
        if (HasFault(FaultId::DumpGap)) {
          // A pause of N idle polls (10 ms each, less a little) in the dump.
          std::size_t half = dump.size() / 2;
          std::vector<std::uint8_t> first(dump.begin(), dump.begin() + static_cast<std::ptrdiff_t>(half));
          std::vector<std::uint8_t> rest(dump.begin() + static_cast<std::ptrdiff_t>(half), dump.end());
          rest.insert(rest.end(), trailer.begin(), trailer.end());
          Reply(first, kDumpDelayUs);
          // With N = 3 the gap is 25000 us. The rest is timed from when the first half has left
          // the line. For a 5000-byte first half that is 100000 + 5000 * 1041 = 5305000 us, plus
          // the gap.
          std::int64_t gapUs = static_cast<std::int64_t>(FaultN(FaultId::DumpGap)) * 10'000 - 5'000;
          std::int64_t firstDoneUs = kDumpDelayUs + static_cast<std::int64_t>(first.size()) * kByteUs;
          Reply(rest, firstDoneUs + gapUs);
        } else {
          dump.insert(dump.end(), trailer.begin(), trailer.end());
          Reply(dump, kDumpDelayUs);
        }
      } else if (b == kProgram) {
        mode_ = Mode::Programming;
        // Counters start over with each program command, so character N counts within this
        // programming only.
        valueChars_ = 0;
        valueIndex_ = 0;
        field_.clear();
        // Even when silent, the board still takes the following bytes as a programming.
        if (HasFault(FaultId::ProgramSilent)) break;
        Reply({HasFault(FaultId::ProgramWrong) ? std::uint8_t{0x05} : kControl});
      }
      break;
    case Mode::Programming:
      ProgramByte(b);
      break;
  }
}

void TLcdBoard::ProgramByte(std::uint8_t b) {
  if (b == kEod) {
    if (HasFault(FaultId::EodWrong))
      Reply({0x00});
    else
      Reply({kEod}, HasFault(FaultId::EodLate) ? kEodLateUs + LateExtraUs : kAnswerDelayUs);
    // The end-of-data byte is echoed whether or not the transfer is complete.
    FinishProgramming();
    return;
  }
  if (b == kSep) {
    if (HasFault(FaultId::SeparatorWrong))
      Reply({std::uint8_t{'#'}});
    else
      Reply({kSep}, HasFault(FaultId::SeparatorLate) && valueIndex_ == 0 ? kEchoLateUs + LateExtraUs
                                                                         : kAnswerDelayUs);
    if (valueIndex_ < kValues)
      incoming_[static_cast<std::size_t>(valueIndex_)] = std::stoi(field_.empty() ? "0" : field_);
    // The number of separators decides whether FinishProgramming stores anything.
    ++valueIndex_;
    field_.clear();
    return;
  }
  ++valueChars_;
  field_ += static_cast<char>(b);
  if (HasFault(FaultId::EchoWrong) && FaultN(FaultId::EchoWrong) == valueChars_) {
    // The echo has its lowest bit flipped, and nothing else is sent for this byte.
    Reply({static_cast<std::uint8_t>(b ^ 0x01)});
    return;
  }
  bool late = HasFault(FaultId::EchoLate) && FaultN(FaultId::EchoLate) == valueChars_;
  Reply({b}, late ? kEchoLateUs + LateExtraUs : kAnswerDelayUs);
}

void TLcdBoard::FinishProgramming() {
  // Stored mode is set even for an incomplete transfer.
  mode_ = Mode::Stored;
  // An incomplete transfer also gets no confirmation byte.
  if (valueIndex_ != kValues) return;  // an incomplete transfer is not stored
  // OnStoreRequest runs before the store delay, so it also runs when the confirmation later turns
  // out wrong or late.
  if (OnStoreRequest) OnStoreRequest();
  std::int64_t delay = kStoreTimeUs;
  if (HasFault(FaultId::ConfirmLate)) delay = ConfirmDelayForPoll(599) + LateExtraUs;
  // The poll fault overrides the late fault when both are given.
  if (HasFault(FaultId::ConfirmPoll)) delay = ConfirmDelayForPoll(FaultN(FaultId::ConfirmPoll));
  std::uint8_t answer = HasFault(FaultId::ConfirmWrong) ? 0x00 : kConfirm;
  line_.After(delay, [this, answer] {
    if (answer == kConfirm) {
      // The values only change when the confirmation goes out. A wrong answer leaves the old
      // values and does not count as programmed.
      Values = incoming_;
      // A board with a bad cell: it confirms, but holds one value with its
      // lowest bit flipped.
      if (HasFault(FaultId::StoreWrong) && FaultN(FaultId::StoreWrong) >= 0 &&
          FaultN(FaultId::StoreWrong) < kValues)
        Values[static_cast<std::size_t>(FaultN(FaultId::StoreWrong))] ^= 1;
      ++programmed_;
    }
    line_.Send({answer});
  });
}

}  // namespace emulator
