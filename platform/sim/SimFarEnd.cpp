// The far end of a simulated line: what a test or the board emulator sends
// to the system, the modem lines it drives, and what it sees of the system's
// side.
#include "platform/sim/SimSerial.h"

namespace platform {

void SimSerialLine::OnByteFromSystem(std::function<void(std::uint8_t, std::int64_t)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  onByteFromSystem_ = std::move(fn);
}

void SimSerialLine::OnLinesChanged(std::function<void(bool, bool)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  onLines_ = std::move(fn);
}

std::vector<SimSerialLine::ByteFromSystem> SimSerialLine::BytesFromSystem() {
  std::lock_guard<std::mutex> lock(mu_);
  return fromSystemLog_;
}

std::vector<SimSerialLine::ByteFromSystem> SimSerialLine::TakeBytesFromSystem() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ByteFromSystem> r;
  r.swap(fromSystemLog_);
  return r;
}

void SimSerialLine::SendToSystem(const void* data, std::size_t length, std::uint32_t errors) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < length; ++i) toSystem_.push_back({p[i], errors});
  StartToSystemLocked();
}

#define QV_SIM_MODEM(Name, Bit, Event)       \
  void SimSerialLine::Set##Name(bool on) {   \
    Calls calls;                             \
    {                                        \
      std::lock_guard<std::mutex> lock(mu_); \
      SetModemLocked(Bit, on, Event, calls); \
    }                                        \
    RunAll(calls);                           \
  }
QV_SIM_MODEM(CTS, kMsCtsOn, kEvCts)
QV_SIM_MODEM(DSR, kMsDsrOn, kEvDsr)
QV_SIM_MODEM(Ring, kMsRingOn, kEvRing)
QV_SIM_MODEM(RLSD, kMsRlsdOn, kEvRlsd)
#undef QV_SIM_MODEM

bool SimSerialLine::DTR() {
  std::lock_guard<std::mutex> lock(mu_);
  return dtr_;
}
bool SimSerialLine::RTS() {
  std::lock_guard<std::mutex> lock(mu_);
  return rts_;
}
bool SimSerialLine::InBreak() {
  std::lock_guard<std::mutex> lock(mu_);
  return break_;
}
bool SimSerialLine::IsOpen() {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}
bool SimSerialLine::Unplugged() {
  std::lock_guard<std::mutex> lock(mu_);
  return unplugged_;
}
Dcb SimSerialLine::CurrentDcb() {
  std::lock_guard<std::mutex> lock(mu_);
  return dcb_;
}
CommTimeouts SimSerialLine::CurrentTimeouts() {
  std::lock_guard<std::mutex> lock(mu_);
  return timeouts_;
}
std::uint32_t SimSerialLine::InputQueueSize() {
  std::lock_guard<std::mutex> lock(mu_);
  return inQueueSize_;
}
std::uint32_t SimSerialLine::InputQueued() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<std::uint32_t>(input_.size());
}
std::uint32_t SimSerialLine::EventMask() {
  std::lock_guard<std::mutex> lock(mu_);
  return mask_;
}
bool SimSerialLine::EventWaitSettled() {
  std::lock_guard<std::mutex> lock(mu_);
  return !waitUncollected_;
}
int SimSerialLine::OpenCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return openCount_;
}

}  // namespace platform
