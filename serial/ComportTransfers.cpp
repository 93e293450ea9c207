// Transfers, line errors, the typed reads and writes, and the log.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/Platform.h"
#include "platform/ResourceFaults.h"
#include "platform/SerialDriver.h"
#include "serial/Comport.h"

namespace {

// Message that CheckIndex raises when an index and count do not fit the buffer.
constexpr const char* kIncorrectParameter = "Incorrect parameter";

// Plays the part of a failed driver call when there is no device: it sets the serial layer's last
// error to its invalid-handle code and returns false, so the caller's Check sees a failure like
// any other.
bool InvalidHandle() {
  platform::Serial().SetLastError(platform::Serial().InvalidHandleCode());
  return false;
}

// Pairs a high surrogate with the low surrogate after it when wchar_t is two bytes. For example,
// D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is written as four bytes. A
// surrogate with no partner is encoded on its own as three bytes.
std::string EncodeUtf8(const std::wstring& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint32_t c = static_cast<std::uint32_t>(s[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      // The cast from a possibly signed wchar_t can sign-extend, so the mask keeps the unit to its
      // 16 bits.
      c &= 0xFFFF;
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size()) {
        std::uint32_t lo = static_cast<std::uint32_t>(s[i + 1]) & 0xFFFF;
        if (lo >= 0xDC00 && lo < 0xE000) {
          c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
          ++i;
        }
      }
    }
    // Picks the length by the code point's range. For example, U+00E9 is below 0x800, so it
    // becomes 0xC0|(0xE9>>6)=C3 followed by 0x80|(0xE9&0x3F)=A9.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Malformed sequences decode to U+FFFD each.
std::wstring DecodeUtf8(const std::string& s) {
  std::wstring out;
  std::size_t i = 0;
  // Appends one code point, split into a surrogate pair where wchar_t is two bytes. For example,
  // 0x1F600 - 0x10000 = 0xF600 gives D800+0x3D=D83D and DC00+0x200=DE00.
  auto put = [&out](std::uint32_t c) {
    if constexpr (sizeof(wchar_t) == 2) {
      if (c >= 0x10000) {
        c -= 0x10000;
        out += static_cast<wchar_t>(0xD800 + (c >> 10));
        out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
        return;
      }
    }
    out += static_cast<wchar_t>(c);
  };
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // n is the number of continuation bytes that the lead byte announces. A stray continuation
    // byte (10xxxxxx) or a lead of F8 to FF gives -1.
    int n = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    if (n < 0) {
      put(0xFFFD);
      ++i;
      continue;
    }
    std::uint32_t c = n == 0 ? b : n == 1 ? (b & 0x1F) : n == 2 ? (b & 0x0F) : (b & 0x07);
    bool ok = true;
    // The loop stops at the first byte that is not a continuation. A sequence cut off at the end
    // of the string also fails.
    for (int k = 1; ok && k <= n; ++k) {
      if (i + static_cast<std::size_t>(k) >= s.size()) {
        ok = false;
        break;
      }
      unsigned char cb = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    // kMin refuses overlong forms: C0 80 decodes to 0, which is below 0x80. Values above 0x10FFFF
    // and surrogates are refused too. A failure consumes only the lead byte, so E2 41 yields
    // U+FFFD and then 'A'.
    static const std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (!ok || c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
      put(0xFFFD);
      ++i;
      continue;
    }
    put(c);
    i += static_cast<std::size_t>(n) + 1;
  }
  return out;
}

// Gives the local time as the prefix of each log line. The longest result, "dd.mm.yyyy hh:mm:ss",
// is 19 characters, which fits buf.
std::string DateTimeText() {
  std::time_t t = std::time(nullptr);
  std::tm tm = platform::LocalTime(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &tm);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------
// The primitives.

bool TCustomComPort::ReadPending() { return readEvent_ && !readEvent_->Wait(0); }
// A transfer counts as pending while its event exists and is unset. Read and Write reset the event
// before they call the driver, and they set it themselves when the call never started.
bool TCustomComPort::WritePending() { return writeEvent_ && !writeEvent_->Wait(0); }

// Every handler called below may close the port (the main window's line
// error handler does): each call out is followed by CheckActive before the
// device is used again.
void TCustomComPort::Read(void* buffer, int length, bool waitOnCompletion) {
  // Both the Before handler and the wait below may close the port, which is why the state is
  // checked again after each of them.
  CheckActive();
  if (BeforeRead) {
    BeforeRead(this, buffer, length, waitOnCompletion);
    CheckActive();
  }
  // The wait calls OnLineError, whose handler may read itself: its read is
  // the previous one then, and ends too before this one takes the driver's
  // one read slot.
  do {
    // This is a loop because a line-error handler that runs during the wait may start a transfer
    // of its own, which has to end too.
    WaitForReadCompletion();
    CheckActive();
  } while (ReadPending());
  // The start counter lets WaitForCompletion tell whether a handler started a read while it
  // checked for line errors.
  ++readStarts_;
  // WaitForCompletion uses the count for its short-transfer check and for the completion log, and
  // it logs the bytes from this buffer.
  readPendingCount_ = length;
  readPendingBuffer_ = buffer;
  // A length of zero makes no driver call, and with a count of 0 nothing is logged at completion;
  // only the handlers run.
  if (length > 0) {
    Check(readEvent_->Reset());
    if (Log()) WriteLog("Read request " + std::to_string(length) + " byte(s)", nullptr, 0);
    std::uint32_t n = 0;
    bool ok = device_->ReadFile(buffer, static_cast<std::uint32_t>(length), n, *readEvent_);
    // A read that never started leaves nothing pending to wait for.
    if (!ok && platform::Serial().LastError() != platform::kErrorIoPending) readEvent_->Set();
    Check(ok);
    // Without waiting, the read stays in flight after return, and the caller's buffer is filled
    // and logged at a later wait. The buffer must therefore outlive that wait.
    if (waitOnCompletion) WaitForReadCompletion();
  }
  // Without waiting, AfterRead runs while the read may still be in flight.
  if (AfterRead) AfterRead(this, buffer, length, waitOnCompletion);
}

void TCustomComPort::Write(const void* buffer, int length, bool waitOnCompletion) {
  CheckActive();
  if (BeforeWrite) {
    BeforeWrite(this, buffer, length, waitOnCompletion);
    CheckActive();
  }
  // The same for a write that a line-error handler starts: it ends before
  // this one takes the write slot and the port's own byte array, which it
  // may be sending from.
  do {
    WaitForWriteCompletion();
    CheckActive();
  } while (WritePending());
  // Counted and recorded as for a read.
  ++writeStarts_;
  writePendingCount_ = length;
  writePendingBuffer_ = buffer;
  if (length > 0) {
    Check(writeEvent_->Reset());
    if (Log()) WriteLog("Write request ", buffer, length);
    const void* data = buffer;
    // A write that does not wait is sent from writeBuffer_, so the caller's buffer may go away on
    // return. The typed writes rely on this, because they pass locals.
    if (!waitOnCompletion) {
      const auto* p = static_cast<const std::uint8_t*>(buffer);
      try {
        // The resource-fault check lets this copy fail on demand, the same way an allocation
        // failure would.
        if (platform::ResourceFailsNow(platform::Resource::Allocation)) throw std::bad_alloc();
        writeBuffer_.assign(p, p + length);
      } catch (const std::bad_alloc&) {
        // Nothing was started: the write slot is free, and the caller hears
        // of it as of every other failure, through OnError.
        writeEvent_->Set();
        writePendingCount_ = 0;
        platform::ISerialSystem& sys = platform::Serial();
        RaiseError(static_cast<int>(sys.OutOfMemoryCode()), sys.ErrorText(sys.OutOfMemoryCode()));
      }
      // The pending buffer points at the copy, so the completion log shows the bytes that were
      // actually sent.
      data = writeBuffer_.data();
      writePendingBuffer_ = data;
    }
    std::uint32_t n = 0;
    bool ok = device_->WriteFile(data, static_cast<std::uint32_t>(length), n, *writeEvent_);
    // A call that failed outright sets the event itself, so WritePending no longer reports a write
    // that never began.
    if (!ok && platform::Serial().LastError() != platform::kErrorIoPending) writeEvent_->Set();
    Check(ok);
    if (waitOnCompletion) WaitForWriteCompletion();
  }
  if (AfterWrite) AfterWrite(this, buffer, length, waitOnCompletion);
}

// If the transfer is pending, this blocks on the driver's result and raises "Timeout" when fewer
// bytes moved than asked; for example, 3 of 4. It then checks for line errors and logs the end
// once.
void TCustomComPort::WaitForCompletion(bool write) {
  // count is a reference: setting it to 0 after logging marks the transfer as logged, so a second
  // wait logs nothing. It is cleared only when logging is on.
  int& count = write ? writePendingCount_ : readPendingCount_;
  if (write ? WritePending() : ReadPending()) {
    std::uint32_t n = 0;
    Check(write ? device_->GetWriteResult(n, true) : device_->GetReadResult(n, true));
    if (static_cast<int>(n) != count) RaiseError(0, "Timeout");
  }
  const unsigned& starts = write ? writeStarts_ : readStarts_;
  // The counter is snapshotted before CheckLineErrors so that a transfer started by a handler
  // inside it can be noticed.
  const unsigned before = starts;
  CheckLineErrors();
  // A transfer that the line-error handler started has already logged this
  // one's end in its own wait, and its own end is still to come.
  if (starts != before) return;
  if (Log() && count > 0) {
    WriteLog(write ? "Write complete " : "Read complete ", write ? writePendingBuffer_ : readPendingBuffer_,
             count);
    count = 0;
  }
}

void TCustomComPort::WaitForReadCompletion() { WaitForCompletion(false); }
void TCustomComPort::WaitForWriteCompletion() { WaitForCompletion(true); }

int TCustomComPort::InputCount() {
  std::uint32_t errors = 0;
  platform::CommQueues q;
  // A missing device goes through InvalidHandle instead of calling the driver. ClearCommError
  // returns both the queue sizes and the pending error flags, which it clears.
  Check(device_ ? device_->ClearCommError(errors, &q) : InvalidHandle());
  // The handler may close the port; the count is still the one read, and
  // the next call that needs the device raises.
  ReportLineErrors(errors);
  return static_cast<int>(q.InQueue);
}

int TCustomComPort::OutputCount() {
  std::uint32_t errors = 0;
  platform::CommQueues q;
  Check(device_ ? device_->ClearCommError(errors, &q) : InvalidHandle());
  ReportLineErrors(errors);
  return static_cast<int>(q.OutQueue);
}

// ---------------------------------------------------------------------------
// Line errors.

TLineErrors TCustomComPort::GetLineErrors(unsigned flags) {
  using namespace platform;
  // Maps each driver error flag to its TLineError. Any flag not in this table is dropped.
  const std::pair<std::uint32_t, TLineError> map[] = {
      {kCeBreak, leBreak},       {kCeDns, leDeviceNotSelected},
      {kCeFrame, leFrame},       {kCeIOE, leIO},
      {kCeMode, leMode},         {kCeOop, leOutOfPaper},
      {kCeOverrun, leOverrun},   {kCePto, leDeviceTimeOut},
      {kCeRxOver, leRxOverflow}, {kCeRxParity, leParity},
      {kCeTxFull, leTxFull}};
  TLineErrors r;
  for (const auto& [flag, member] : map)
    if (flags & flag) r.Include(member);
  return r;
}

// When there are no errors, the handler is not called at all. The handler is called only when one
// is assigned.
void TCustomComPort::ReportLineErrors(std::uint32_t errors) {
  if (errors == 0) return;
  TLineErrorEvent handler = LineErrorHandler();
  if (handler.Assigned()) handler(this, GetLineErrors(errors));
}

// Reads, clears and reports the error flags. ClearLineErrors below clears them without reporting.
void TCustomComPort::CheckLineErrors() {
  CheckActive();
  std::uint32_t errors = 0;
  Check(device_->ClearCommError(errors, nullptr));
  ReportLineErrors(errors);
}

void TCustomComPort::ClearLineErrors() {
  CheckActive();
  std::uint32_t errors = 0;
  Check(device_->ClearCommError(errors, nullptr));
}

// ---------------------------------------------------------------------------
// Typed reads. Bytes a short read did not fill stay 0.

std::uint8_t TCustomComPort::ReadOneByte() {
  std::uint8_t b = 0;
  Read(&b, 1, true);
  return b;
}

// Takes at most 4 bytes, the size of b. The bytes are assembled with the last one as the most
// significant: 34 12 gives 0x12 and then 0x1234.
std::uint32_t TCustomComPort::ReadLittleEndian(int bytes) {
  std::uint8_t b[4] = {0, 0, 0, 0};
  Read(b, bytes, true);
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

std::uint8_t TCustomComPort::ReadByte() { return ReadOneByte(); }
char TCustomComPort::ReadAnsiChar() { return static_cast<char>(ReadOneByte()); }
std::uint16_t TCustomComPort::ReadWord() { return static_cast<std::uint16_t>(ReadLittleEndian(2)); }
std::uint32_t TCustomComPort::ReadDWord() { return ReadLittleEndian(4); }

// Any read already in flight finishes first, so the queue count is taken after it. An empty queue
// gives an empty string, and Read makes no driver call for zero bytes.
std::string TCustomComPort::ReadAnsiString() {
  WaitForReadCompletion();
  std::string s(static_cast<std::size_t>(InputCount()), '\0');
  Read(s.data(), static_cast<int>(s.size()), true);
  return s;
}

TBytes TCustomComPort::ReadBytes() {
  TBytes b(static_cast<std::size_t>(InputCount()));
  Read(b.data(), static_cast<int>(b.size()), true);
  return b;
}

// The sum is formed in 64 bits so that a large index plus a count cannot overflow. For example,
// INT_MAX + 1 exceeds any size and is refused. Index 0 with count 0 passes even on an empty
// buffer.
void TCustomComPort::CheckIndex(const TBytes& buffer, int index, int count) {
  if (index < 0 || count < 0 ||
      static_cast<std::int64_t>(index) + count > static_cast<std::int64_t>(buffer.size()))
    RaiseError(0, kIncorrectParameter);
}

void TCustomComPort::ReadBytes(TBytes& buffer, int index, int count) {
  CheckIndex(buffer, index, count);
  Read(buffer.data() + index, count, true);
}

std::wstring TCustomComPort::ReadUtf8() { return DecodeUtf8(ReadAnsiString()); }

// Each character is its own blocking one-byte read. The terminator is kept at the end of the
// result, and a terminator that never comes ends only through an error from the read.
std::string TCustomComPort::ReadAnsiUntil(char terminator) {
  std::string s;
  for (;;) {
    char c = ReadAnsiChar();
    s += c;
    if (c == terminator) return s;
  }
}

TBytes TCustomComPort::ReadUntilBytes(std::uint8_t terminator) {
  TBytes b;
  for (;;) {
    std::uint8_t c = ReadOneByte();
    b.push_back(c);
    if (c == terminator) return b;
  }
}

// An empty terminator returns at once without reading. Otherwise the suffix is compared after each
// character; for example, with "\r\n" the input "OK\r\n" stops after 4 characters.
std::string TCustomComPort::ReadAnsiUntil(const std::string& terminator) {
  std::string s;
  if (terminator.empty()) return s;
  while (s.size() < terminator.size() ||
         s.compare(s.size() - terminator.size(), terminator.size(), terminator) != 0)
    s += ReadAnsiChar();
  return s;
}

// Works the same way on bytes, and the terminator is likewise kept.
TBytes TCustomComPort::ReadUntilBytes(const TBytes& terminator) {
  TBytes b;
  if (terminator.empty()) return b;
  while (b.size() < terminator.size() ||
         !std::equal(terminator.begin(), terminator.end(),
                     b.end() - static_cast<std::ptrdiff_t>(terminator.size())))
    b.push_back(ReadOneByte());
  return b;
}

// The terminator byte is compared as a char, and the terminator is part of the decoded text.
std::wstring TCustomComPort::ReadUntilUtf8(std::uint8_t terminator) {
  return DecodeUtf8(ReadAnsiUntil(static_cast<char>(terminator)));
}

// ---------------------------------------------------------------------------
// Typed writes.

void TCustomComPort::WriteByte(std::uint8_t b) { Write(&b, 1, false); }
// These writes do not wait, which is fine with the parameter's address because Write copies the
// bytes first.
void TCustomComPort::WriteAnsiChar(char c) { Write(&c, 1, false); }

// Low byte first: 0x1234 is sent as 34 12, the order ReadWord assembles.
void TCustomComPort::WriteWord(std::uint16_t w) {
  std::uint8_t b[2] = {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8)};
  Write(b, 2, false);
}

void TCustomComPort::WriteDWord(std::uint32_t d) {
  std::uint8_t b[4] = {static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(d >> 8),
                       static_cast<std::uint8_t>(d >> 16), static_cast<std::uint8_t>(d >> 24)};
  Write(b, 4, false);
}

void TCustomComPort::WriteAnsiString(const std::string& s) {
  Write(s.data(), static_cast<int>(s.size()), false);
}
void TCustomComPort::WriteUtf8(const std::wstring& s) { WriteAnsiString(EncodeUtf8(s)); }
void TCustomComPort::WriteBytes(const TBytes& bytes) {
  Write(bytes.data(), static_cast<int>(bytes.size()), false);
}

void TCustomComPort::WriteBytes(const TBytes& buffer, int index, int count) {
  CheckIndex(buffer, index, count);
  Write(buffer.data() + index, count, false);
}

// The line ends with a CR (13) only. Because the CR is a second Write, it waits until the text's
// write is done.
void TCustomComPort::WriteAnsiLine(const std::string& s) {
  WriteAnsiString(s);
  WriteByte(13);
}

void TCustomComPort::WriteLineUtf8(const std::wstring& s) {
  WriteUtf8(s);
  WriteByte(13);
}

void TCustomComPort::WriteLineBytes(const TBytes& bytes) {
  WriteBytes(bytes);
  WriteByte(13);
}

// ---------------------------------------------------------------------------
// The log.

void TCustomComPort::WriteLog(const std::string& message, const void* data, int count) {
  // Logging is skipped once a failure has gone to the handler. Without a handler, nothing is set
  // here, so each failing line throws again.
  if (!Log() || logFailed_.load()) return;
  std::string line = DateTimeText() + " " + message;
  if (data != nullptr) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    char hex[8];
    for (int i = 0; i < count; ++i) {
      // Each byte appears as "$XX" with ", " between them; for example, FA 01 gives "$FA, $01".
      // The longest piece, ", $FA", fits in hex.
      std::snprintf(hex, sizeof hex, "%s$%02X", i > 0 ? ", " : "", p[i]);
      line += hex;
    }
  }
  line += '\n';
  // The file is opened in append mode and closed for each line, so every line reaches the file
  // before the next call.
  std::FILE* f = std::fopen(logFile_.c_str(), "a");
  if (f == nullptr) return LogFailed(errno);
  bool ok = std::fputs(line.c_str(), f) >= 0;
  int writeErr = ok ? 0 : errno;
  // A close error counts only when fputs succeeded, so the errno of the first failure is the one
  // kept.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    writeErr = errno;
  }
  if (!ok) LogFailed(writeErr);
}

void TCustomComPort::LogFailed(int code) {
  // With no handler, every failure throws EInOutError. With one, the exchange passes only the
  // first failure to it, and later lines are then dropped silently.
  if (!logFailureHandler_) throw EInOutError(std::strerror(code), code);
  if (!logFailed_.exchange(true)) logFailureHandler_(std::strerror(code));
}
