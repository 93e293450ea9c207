// The simulated run's hold on the virtual clock: before each step of time
// the port's event thread has caught up with the last one.
#pragma once

namespace emulator {
class TSimRig;
}

// Installs the hold on the rig's clock (a rig on the real clock has none).
void SettleOnVirtualClock(emulator::TSimRig& rig);
