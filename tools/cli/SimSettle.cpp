#include "tools/cli/SimSettle.h"

#include <chrono>
#include <thread>

#include "app/Main.h"
#include "emulator/SimRig.h"
#include "framework/Thread.h"
#include "platform/sim/SimPlatform.h"
#include "platform/sim/SimSerial.h"
#include "serial/ComThread.h"

namespace {

emulator::TSimRig* g_rig = nullptr;

// On the virtual clock the port's event thread reacts to a step of time only
// after it: before the next step it must have caught up (blocked in a wait
// that has not ended, or with its dispatch queued for the UI thread), or a
// run's events would land at whatever virtual time the thread happened to
// reach. The bound only keeps a stuck thread from stopping the run.
void SettleEventThread() {
  if (g_rig == nullptr || MainForm == nullptr || MainForm->ComPort == nullptr) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool settled = false;
    switch (MainForm->ComPort->EventThreadState()) {
      case TComThreadState::None:
        settled = true;
        break;
      case TComThreadState::Waiting:
        settled = g_rig->BoardLine().EventWaitSettled();
        break;
      case TComThreadState::Synchronizing:
        settled = SynchronizePending();
        break;
      case TComThreadState::Busy:
        break;
    }
    if (settled || std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::yield();
  }
}

}  // namespace

void SettleOnVirtualClock(emulator::TSimRig& rig) {
  g_rig = &rig;
  if (platform::VirtualClock* clock = rig.Platform().Virtual()) clock->SetSettleHook(SettleEventThread);
}
