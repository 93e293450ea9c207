/*
 * Builds the simulated platform, the device list and the serial system, and installs all three
 * through the scoped members for the rig's lifetime. The board's line joins them last. Either a
 * plain machine (COM1 and COM5) or a bench of several adapters is set up, and only the board's
 * port gets a serial line carrying a TLcdBoard. Start values and faults from the options are
 * applied to that board.
 */
#include "emulator/SimRig.h"

#include <algorithm>

#include "emulator/SimBoardLine.h"
#include "platform/Devices.h"
#include "platform/SerialDriver.h"
#include "platform/sim/SimDevices.h"
#include "platform/sim/SimPlatform.h"
#include "platform/sim/SimSerial.h"

namespace emulator {

// Members are built in declaration order, so the backends exist before the scoped members install
// them.
TSimRig::TSimRig(const TSimRigOptions& options)
    : platform_(std::make_unique<platform::SimPlatform>(options.virtualTime)),
      devices_(std::make_unique<platform::SimDevices>(options.benchAdapters == 0)),
      serial_(std::make_unique<platform::SimSerialSystem>(options.flavour)),
      usePlatform_(*platform_),
      useDevices_(*devices_),
      useSerial_(*serial_) {
  std::string boardPort = "COM5";
  if (options.benchAdapters > 0) {
    devices_->DosNames() = {"C:", "PhysicalDrive0"};
    devices_->AddPlainPort("COM1");
    for (int k = 0; k < options.benchAdapters; ++k) devices_->AddFtdiAdapter(BenchSerial(k), BenchPort(k));
    devices_->DosNames().push_back("NUL");
    // On a bench the board sits on adapter benchBoard's port. For example, board 2 is on COM7.
    boardPort = BenchPort(options.benchBoard);
  } else {
    devices_->AddPort("COM1");
    devices_->AddPort("COM5");
  }
  // The program's own open port is held like any other program's.
  devices_->SetOwnPortQuery([this](const std::string& port) {
    auto dev = serial_->Device(port);
    // A port counts as the program's own only while its serial device exists and is open.
    return dev != nullptr && dev->IsOpen();
  });
  serial_->AddDevice("COM1", platform_->Clock());
  // Only the board's own port has a line: a process of the bench touches
  // no other adapter.
  line_ = serial_->AddDevice(boardPort, platform_->Clock());
  line_->SetLatencyTimer(options.latencyUs);
  if (options.lowLatencyRequest) serial_->SetLowLatencyRequest(*options.lowLatencyRequest);
  boardLine_ = std::make_unique<TSimBoardLine>(platform_->Clock(), line_);
  TLcdBoard& board = boardLine_->Board();
  if (!options.boardValues.empty())
    std::copy_n(options.boardValues.begin(), std::min<std::size_t>(options.boardValues.size(), 120),
                board.Values.begin());
  // Faults go to the board in the order given.
  for (const auto& f : options.faults) board.AddFault(f);
}

TLcdBoard& TSimRig::Board() { return boardLine_->Board(); }

// The board goes before the backends are given back.
TSimRig::~TSimRig() { boardLine_.reset(); }

std::vector<std::int32_t> TSimRig::BoardValues() const {
  const auto& v = boardLine_->Board().Values;
  return std::vector<std::int32_t>(v.begin(), v.end());
}

std::string TSimRig::BenchPort(int k) { return "COM" + std::to_string(5 + k); }

std::string TSimRig::BenchSerial(int k) {
  std::string n = std::to_string(k + 1);
  // The number is padded with zeros to five digits. For example, k = 0 gives "QVB00001A" and k =
  // 41 gives "QVB00042A". Numbers of five digits or more are not padded.
  return "QVB" + std::string(n.size() < 5 ? 5 - n.size() : 0, '0') + n + "A";
}

}  // namespace emulator
