// The faults of a simulated line: line errors, unplugging, a held-off
// transmitter, a byte lost on its way to the system, and the next call of a
// kind failing with a chosen code.
#include "platform/sim/SimSerial.h"

namespace platform {

void SimSerialLine::StallTx(int bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  fromSystemBudget_ = bytes < 0 ? -1 : bytes;
  StartFromSystemLocked();
}

void SimSerialLine::InjectErrors(std::uint32_t errors) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!open_ || unplugged_) return;
    errors_ |= errors;
    RaiseEventsLocked(kEvErr | ((errors & kCeBreak) ? kEvBreak : 0));
  }
  cv_.notify_all();
}

void SimSerialLine::Unplug() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (unplugged_) return;
    unplugged_ = true;
    CompleteLocked(read_, codes_.Removed);
    CompleteLocked(write_, codes_.Removed);
    // The pending wait fails as the device goes, and so does every later
    // one.
    if (wait_.Abandon(codes_.RemovedWait)) waitUncollected_ = true;
    fromSystem_.clear();
    if (fromSystemBusy_) {
      fromSystemBusy_ = false;
      ++fromSystemToken_;
    }
    toSystem_.clear();
    if (toSystemBusy_) {
      toSystemBusy_ = false;
      ++toSystemToken_;
    }
    DropChipLocked();
    input_.clear();
    modem_ = 0;
  }
  cv_.notify_all();
}

void SimSerialLine::Replug() {
  std::lock_guard<std::mutex> lock(mu_);
  unplugged_ = false;
}

void SimSerialLine::LoseToSystem(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  loseToSystem_ = n;
}

bool SimSerialLine::TakeFailure(SimCall call, std::uint32_t& code) {
  auto it = failures_.find(call);
  if (it == failures_.end()) return false;
  code = it->second;
  failures_.erase(it);
  return true;
}

void SimSerialLine::FailNext(SimCall call, std::uint32_t code) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_[call] = code;
}

}  // namespace platform
