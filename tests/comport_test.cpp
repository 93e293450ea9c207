// The serial port component over simulated devices on the virtual clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "platform/ResourceFaults.h"
#include "platform/Scoped.h"
#include "platform/sim/SimPlatform.h"
#include "platform/sim/SimSerial.h"
#include "serial/Comport.h"
#include "tests/support/PortSetup.h"

namespace {

using platform::SimCall;
using platform::SimErrorCodes;

// Expected message for an operation on a closed port; every such error carries ErrorCode 0,
// because no driver call is made that could supply a system code.
constexpr const char* kClosed = "Can't perform this operation on a closed port";
constexpr const char* kOpen = "Can't perform this operation on an open port";

// Two distinct member functions give two distinct method pointers for the event properties. The
// two instances at the next line let a handler be built from the same function on another object.
struct Handlers : TObject {
  void A(TObject*) {}
  void B(TObject*) {}
};
// Global, so handlers assigned to a port outlive every test body and the port's destruction in
// TearDown.
Handlers handlers, otherHandlers;

// 9600 baud, 8N1: ten bits.
constexpr std::int64_t kCharUs = 1042;

// Each test gets a simulated system with one device named COM5 and a port set up as the main
// window sets it up. The scoped members install the simulation for the test's lifetime. They are
// declared last, so they are built after sim and serial and destroyed before them.
class ComPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared line object stays with the test, so it can drive the device's inputs and inspect
    // what the port did to it.
    line = serial.AddDevice("COM5");
    port = std::make_unique<TComPort>(nullptr);
    // The main window's settings.
    port->SetDeviceName("\\\\.\\COM5");
    // The DCB expected after opening is 9600 baud, 8N1, with DTR and RTS control off (checked in
    // the first test).
    qvtest::ConfigureBoardLine(*port);
    // Opening raises the process priority to real time, and closing restores the priority the
    // process had before.
    port->SetPriorityClass(pcRealTime);
  }
  void TearDown() override {
    // The port is destroyed here, while the scoped installs still hold, so its close runs against
    // the simulation rather than after the installs are gone.
    port.reset();
    // Every test ends with no event object of the simulated system left alive, including after
    // failed opens and handlers that close the port.
    EXPECT_EQ(serial.LiveEvents(), 0);
  }
  // Virtual microseconds. Time moves only through sleeps, waits, schedules and AdvanceTo, so tests
  // can compare times exactly.
  std::int64_t Now() { return sim.Clock().NowUs(); }

  // Runs f and returns the EComError it raises.
  static EComError Raised(const std::function<void()>& f) {
    // Only EComError is caught. An EAbort or any other exception passes through to the test.
    try {
      f();
    } catch (const EComError& e) {
      return e;
    }
    ADD_FAILURE() << "no EComError";
    // Reached only when f returned normally. The empty message and code -1 match no expectation,
    // so the checks that follow fail as well.
    return EComError("", -1);
  }

 public:
  // Public because a TEST_F body is a derived class, and it could not form &ComPortTest::LineError
  // to a protected member through the base class name.
  void LineError(TObject*, TLineErrors e) { lineErrors.push_back(e); }

 protected:
  platform::SimPlatform sim{true};
  platform::SimSerialSystem serial;
  std::shared_ptr<platform::SimSerialLine> line;
  std::unique_ptr<TComPort> port;
  std::vector<TLineErrors> lineErrors;
  // Built after sim and serial, whose construction these depend on. Destroyed before them, and
  // after TearDown has already destroyed the port.
  platform::ScopedPlatform useSim{sim};
  platform::ScopedSerial useSerial{serial};
};

// --- Opening and closing ---

TEST_F(ComPortTest, OpenAppliesTheMainWindowSettingsAndClosingReleasesEverything) {
  // Captured before opening, to show that Close restores exactly this value.
  int before = sim.GetProcessPriorityClass();
  port->SetActive(true);
  ASSERT_TRUE(port->GetActive());
  EXPECT_TRUE(line->IsOpen());
  EXPECT_EQ(sim.GetProcessPriorityClass(), platform::kRealtimePriorityClass);
  platform::Dcb d = line->CurrentDcb();
  EXPECT_EQ(d.BaudRate, 9600u);
  EXPECT_EQ(d.ByteSize, 8);
  EXPECT_EQ(d.Parity, platform::kNoParity);
  EXPECT_EQ(d.StopBits, platform::kOneStopBit);
  // The device came with DTR and RTS control enabled; both are cleared.
  EXPECT_EQ(d.Flags, platform::kDcbBinary);
  EXPECT_EQ(d.XonChar, 17);
  EXPECT_EQ(d.XoffChar, 19);
  EXPECT_EQ(d.XonLim, 0);
  EXPECT_EQ(d.XoffLim, 0);
  EXPECT_FALSE(line->DTR());
  EXPECT_FALSE(line->RTS());
  EXPECT_EQ(line->InputQueueSize(), 64000u);
  // An open port holds three event objects of the simulated system, and closing releases all three
  // (next checks).
  EXPECT_EQ(serial.LiveEvents(), 3);

  port->SetActive(false);
  EXPECT_FALSE(port->GetActive());
  EXPECT_FALSE(line->IsOpen());
  EXPECT_EQ(serial.LiveEvents(), 0);
  EXPECT_EQ(sim.GetProcessPriorityClass(), before);
}

// Each row makes one step of opening fail and checks the system's code and text pass through to
// EComError. The failed open must release the device, the events and the process priority.
TEST_F(ComPortTest, AFailedOpenLeavesNothingBehind) {
  // A second port on the same device, used only by the busy row. Closing it after every row has no
  // effect on rows where it never opened.
  auto other = std::make_shared<TComPort>(nullptr);
  struct Row {
    const char* what;
    std::function<void()> arrange;
    int code;
  };
  const Row rows[] = {
      {"missing device", [&] { port->SetDeviceName("\\\\.\\COM9"); }, int(SimErrorCodes::NotFound())},
      {"busy device",
       [&] {
         other->SetDeviceName("COM5");
         other->Open();
       },
       int(SimErrorCodes::Busy())},
      {"event", [&] { serial.FailNextEvent(8); }, 8},
      {"queue sizes", [&] { line->FailNext(SimCall::SetupComm, 31); }, 31},
      {"device control block", [&] { line->FailNext(SimCall::SetCommState, 87); }, 87},
      {"time-outs", [&] { line->FailNext(SimCall::GetCommTimeouts, 21); }, 21},
      {"purge", [&] { line->FailNext(SimCall::PurgeComm, 1117); }, 1117},
      {"event mask", [&] { line->FailNext(SimCall::SetCommMask, 1167); }, 1167},
  };
  // With a driver event assigned, the open has a nonzero event mask to set, which the last row
  // makes fail.
  port->SetOnRxChar(TNotifyEvent(&handlers, &Handlers::A));
  for (const Row& r : rows) {
    // Reset on each pass because the first row changes the name to a missing device.
    port->SetDeviceName("\\\\.\\COM5");
    r.arrange();
    int liveBefore = serial.LiveEvents();
    int priorityBefore = sim.GetProcessPriorityClass();
    EComError e = Raised([&] { port->SetActive(true); });
    EXPECT_EQ(e.ErrorCode, r.code) << r.what;
    // The message is the system's text for the same code, not a fixed string.
    EXPECT_EQ(e.Message(), serial.ErrorText(static_cast<std::uint32_t>(r.code))) << r.what;
    EXPECT_FALSE(port->GetActive()) << r.what;
    EXPECT_EQ(serial.LiveEvents(), liveBefore) << r.what;
    EXPECT_EQ(sim.GetProcessPriorityClass(), priorityBefore) << r.what;
    other->Close();
    // After every row the device is closed again, including the busy row once the other port has
    // let go of it.
    EXPECT_FALSE(line->IsOpen()) << r.what;
  }
}

TEST_F(ComPortTest, OpenCloseEventsAndLoading) {
  std::vector<std::string> calls;
  // Records the port's Active state at each callback, to show what the open and close handlers
  // observe.
  struct Recorder : TObject {
    std::vector<std::string>* calls;
    TComPort* port;
    void Before(TCustomComPort*) {
      calls->push_back(std::string("before ") + (port->Active() ? "open" : "closed"));
    }
    void After(TCustomComPort*) {
      calls->push_back(std::string("after ") + (port->Active() ? "open" : "closed"));
    }
  } rec;
  rec.calls = &calls;
  rec.port = port.get();
  port->BeforeOpen = TOpenCloseEvent(&rec, &Recorder::Before);
  port->AfterOpen = TOpenCloseEvent(&rec, &Recorder::After);
  port->BeforeClose = TOpenCloseEvent(&rec, &Recorder::Before);
  port->AfterClose = TOpenCloseEvent(&rec, &Recorder::After);
  // The second Open and the second Close find the port already in that state and call no handlers,
  // so only four calls are recorded.
  port->Open();
  port->Open();
  port->Close();
  port->Close();
  // BeforeOpen sees the port still closed and AfterOpen sees it open; the close pair mirrors this.
  EXPECT_EQ(calls, (std::vector<std::string>{"before closed", "after open", "before open", "after closed"}));

  // While loading, Active is only stored; Loaded applies it.
  port->BeginLoading();
  port->SetActive(true);
  EXPECT_FALSE(line->IsOpen());
  port->EndLoading();
  EXPECT_TRUE(line->IsOpen());
  // Cleared before rec goes out of scope, because TearDown destroys the open port and that close
  // would call into the destroyed recorder.
  port->BeforeClose = nullptr;
  port->AfterClose = nullptr;
}

// In the design state Active and DeviceName are only stored. The device is never opened, and
// GetModemStatus returns an empty set instead of raising the closed-port error.
TEST_F(ComPortTest, TheDesignStateNeverTouchesTheDevice) {
  port->SetDesigning(true);
  port->SetActive(true);
  EXPECT_TRUE(port->GetActive());
  EXPECT_FALSE(line->IsOpen());
  EXPECT_TRUE(port->GetModemStatus().Empty());
  port->SetDeviceName("COM7");
  EXPECT_EQ(port->DeviceName(), "COM7");
}

// Destroying an open port performs a full close: device, events and priority are all released.
TEST_F(ComPortTest, DestroyingAnOpenPortClosesIt) {
  int before = sim.GetProcessPriorityClass();
  port->Open();
  port.reset();
  EXPECT_FALSE(line->IsOpen());
  EXPECT_EQ(serial.LiveEvents(), 0);
  EXPECT_EQ(sim.GetProcessPriorityClass(), before);
}

// --- The error path ---

TEST_F(ComPortTest, ClosedPortOperationsRaiseWithCodeZero) {
  // Zero-length Read and Write are in this list too, so the closed check comes before any handling
  // of an empty transfer.
  const std::pair<const char*, std::function<void()>> ops[] = {
      {"SetDTR", [&] { port->SetDTR(); }},
      {"ClearDTR", [&] { port->ClearDTR(); }},
      {"SetRTS", [&] { port->SetRTS(); }},
      {"ClearRTS", [&] { port->ClearRTS(); }},
      {"SetXOn", [&] { port->SetXOn(); }},
      {"SetXOff", [&] { port->SetXOff(); }},
      {"ResetDevice", [&] { port->ResetDevice(); }},
      {"SetBreak", [&] { port->SetBreak(); }},
      {"ClearBreak", [&] { port->ClearBreak(); }},
      {"TransmitChar", [&] { port->TransmitChar('x'); }},
      {"GetModemStatus", [&] { port->GetModemStatus(); }},
      {"CheckLineErrors", [&] { port->CheckLineErrors(); }},
      {"ClearLineErrors", [&] { port->ClearLineErrors(); }},
      {"Read", [&] { port->Read(nullptr, 0, true); }},
      {"Write", [&] { port->Write(nullptr, 0, true); }},
      {"ReadByte", [&] { port->ReadByte(); }},
      {"WriteByte", [&] { port->WriteByte(1); }},
      {"WriteLine", [&] { port->WriteLine("x"); }},
      {"GetCapabilities", [&] { port->GetCapabilities(); }},
      {"GetMaxInput", [&] { port->BufferSizes().GetMaxInput(); }},
  };
  for (const auto& [name, op] : ops) {
    EComError e = Raised(op);
    EXPECT_EQ(e.Message(), kClosed) << name;
    EXPECT_EQ(e.ErrorCode, 0) << name;
  }
  // Purges and Flush do nothing on a closed port.
  port->PurgeInput();
  port->PurgeOutput();
  port->ClearInput();
  port->ClearOutput();
  port->AbortInput();
  port->AbortOutput();
  port->Flush();
  EXPECT_FALSE(port->ReadPending());
  EXPECT_FALSE(port->WritePending());
}

// Unlike the operations above, the queue counts reach the driver call on the closed port. They
// report the system's invalid-handle code and text instead of the closed-port message.
TEST_F(ComPortTest, QueueCountsOnAClosedPortRaiseTheInvalidHandleError) {
  for (auto op : {&TComPort::InputCount, &TComPort::OutputCount}) {
    EComError e = Raised([&] { (port.get()->*op)(); });
    EXPECT_EQ(e.ErrorCode, int(SimErrorCodes::InvalidHandle()));
    EXPECT_EQ(e.Message(), serial.ErrorText(SimErrorCodes::InvalidHandle()));
  }
}

// Each row arms one failure on the driver call its operation makes, using distinct codes 1001 to
// 1017. The error must carry that code and its text, and the port must stay open after each one.
TEST_F(ComPortTest, DriverFailuresWhileOpenCarryTheSystemCodeAndLeaveThePortOpen) {
  port->Open();
  struct Row {
    SimCall call;
    std::function<void()> op;
  };
  // Some rows show which call a setting reaches: changing the baud rate reads the device block
  // first, and assigning OnRing while open sets the event mask at once.
  const Row rows[] = {
      {SimCall::EscapeCommFunction, [&] { port->SetDTR(); }},
      {SimCall::EscapeCommFunction, [&] { port->ClearRTS(); }},
      {SimCall::GetCommModemStatus, [&] { port->GetModemStatus(); }},
      {SimCall::ClearCommError, [&] { port->InputCount(); }},
      {SimCall::ClearCommError, [&] { port->CheckLineErrors(); }},
      {SimCall::PurgeComm, [&] { port->PurgeInput(); }},
      {SimCall::WriteFile, [&] { port->WriteByte(0xA5); }},
      {SimCall::ReadFile, [&] { port->ReadByte(); }},
      {SimCall::GetCommState, [&] { port->SetBaudRate(br19200); }},
      {SimCall::SetCommState, [&] { port->Characters().SetEvent('\n'); }},
      {SimCall::SetCommTimeouts, [&] { port->Timeouts().SetReadConstant(5); }},
      {SimCall::SetupComm, [&] { port->BufferSizes().SetOutput(512); }},
      {SimCall::GetCommProperties, [&] { port->GetSettableBaudRates(); }},
      {SimCall::Break, [&] { port->SetBreak(); }},
      {SimCall::TransmitCommChar, [&] { port->TransmitChar('x'); }},
      {SimCall::Flush, [&] { port->Flush(); }},
      {SimCall::SetCommMask, [&] { port->SetOnRing(TNotifyEvent(&handlers, &Handlers::B)); }},
  };
  std::uint32_t code = 1000;
  for (const Row& r : rows) {
    // Pre-increment, so the first row fails with 1001 and each later row with the next code.
    line->FailNext(r.call, ++code);
    EComError e = Raised(r.op);
    EXPECT_EQ(e.ErrorCode, int(code));
    EXPECT_EQ(e.Message(), serial.ErrorText(code));
    EXPECT_TRUE(port->Active());
  }
  // After the failed write the next one goes through.
  port->WriteByte(0x11);
  // Two milliseconds exceed one character time of 1042 µs, so the byte has left. A size of one
  // shows the failed 0xA5 write put nothing on the line.
  sim.Clock().SleepMs(2);
  ASSERT_EQ(line->BytesFromSystem().size(), 1u);
  EXPECT_EQ(line->BytesFromSystem()[0].Byte, 0x11);
}

// Records every error passed to OnError and answers with the action in set. The port always offers
// caFail as the default action.
struct ErrorSink : TObject {
  TComAction set = caFail;
  std::vector<std::pair<std::string, int>> seen;
  void Handle(TCustomComPort*, EComError& e, TComAction& action) {
    EXPECT_EQ(action, caFail);
    seen.emplace_back(e.Message(), e.ErrorCode);
    action = set;
  }
};

// An error on a closed port and a failed open both pass through OnError. caAbort turns the error
// into the silent EAbort, and caFail lets the EComError itself be raised.
TEST_F(ComPortTest, OnErrorSeesEveryErrorAndDecidesBetweenTheErrorAndTheSilentAbort) {
  ErrorSink sink;
  port->OnError = TComErrorEvent(&sink, &ErrorSink::Handle);
  sink.set = caAbort;
  EXPECT_THROW(port->SetDTR(), EAbort);
  port->SetDeviceName("COM9");
  EXPECT_THROW(port->Open(), EAbort);
  sink.set = caFail;
  EXPECT_THROW(port->SetDTR(), EComError);
  ASSERT_EQ(sink.seen.size(), 3u);
  EXPECT_EQ(sink.seen[0], std::make_pair(std::string(kClosed), 0));
  EXPECT_EQ(sink.seen[1],
            std::make_pair(serial.ErrorText(SimErrorCodes::NotFound()), int(SimErrorCodes::NotFound())));
  EXPECT_EQ(sink.seen[2], std::make_pair(std::string(kClosed), 0));
}

// While open, an unchanged device name is accepted, but a different name, the priority class and
// SynchronizeEvents raise the open-port error and keep their old values. After closing, the name
// can change.
TEST_F(ComPortTest, SettingsThatNeedAClosedPort) {
  port->Open();
  port->SetDeviceName("\\\\.\\COM5");  // the same name changes nothing
  EXPECT_EQ(Raised([&] { port->SetDeviceName("\\\\.\\COM6"); }).Message(), kOpen);
  EXPECT_EQ(port->DeviceName(), "\\\\.\\COM5");
  EXPECT_EQ(Raised([&] { port->SetPriorityClass(pcHigh); }).Message(), kOpen);
  EXPECT_EQ(port->PriorityClass(), pcRealTime);
  EXPECT_EQ(Raised([&] { port->SetSynchronizeEvents(false); }).Message(), kOpen);
  EXPECT_TRUE(port->SynchronizeEvents());
  port->Close();
  port->SetDeviceName("COM6");
  EXPECT_EQ(port->DeviceName(), "COM6");
}

// --- Settings ---

TEST_F(ComPortTest, CopyDcbMapsThePropertiesOntoTheBlock) {
  struct Row {
    TBaudRate rate;
    TDataBits bits;
    std::uint32_t wantRate;
    int wantSize;
  };
  // Default members write nothing into the block, so the last row keeps the driver's 4711 and 7.
  // db16x and db16 both write a byte size of 16.
  for (Row r : {Row{br134_5, db16x, 134, 16}, Row{br134_5, db16, 134, 16}, Row{br256000, db4, 256000, 4},
                Row{brDefault, dbDefault, 4711, 7}}) {
    // A fresh port for each row, so settings do not carry over between rows.
    TComPort p(nullptr);
    p.SetBaudRate(r.rate);
    p.SetDataBits(r.bits);
    platform::Dcb d;
    d.BaudRate = 4711;
    d.ByteSize = 7;
    d.Flags = 0xFFFF;  // every option bit set by the driver
    p.CopyDCB(d, true);
    EXPECT_EQ(d.BaudRate, r.wantRate);
    EXPECT_EQ(d.ByteSize, r.wantSize);
    // Defaults leave DTR, RTS and XON/XOFF alone; options are all cleared.
    EXPECT_EQ(d.Flags, 0xFFFFu & ~0x4CCEu);
  }
  TComPort p(nullptr);
  p.SetOptions({opCheckParity, opAbortOnError});
  p.FlowControl().SetRTS(rcToggle);
  p.FlowControl().SetDTR(dcHandshake);
  p.FlowControl().SetXOnXOff(xcInput);
  platform::Dcb d;
  // The binary flag is set although no option asks for it, alongside exactly the requested option
  // and flow-control bits.
  p.CopyDCB(d, true);
  EXPECT_EQ(d.Flags, platform::kDcbBinary | platform::kDcbParity | platform::kDcbAbortOnError |
                         platform::kDcbRtsControlToggle | platform::kDcbDtrControlHandshake |
                         platform::kDcbInX);
}

// CopyDCB with false reads the block into the properties. Where two members write the same code,
// reading it back picks one: paDefault for no parity, rcDefault for an RTS field of zero, db16 for
// 16 bits. A rate of 19200 comes back as brCustom with CustomBaudRate 19200.
TEST_F(ComPortTest, CopyDcbBackReadsSharedCodesAsTheDefaultMember) {
  TComPort p(nullptr);
  platform::Dcb d;
  d.BaudRate = 19200;
  d.ByteSize = 16;
  d.Parity = platform::kNoParity;
  d.StopBits = platform::kTwoStopBits;
  d.Flags = platform::kDcbDtrControlEnable | platform::kDcbOutX | platform::kDcbNull;
  d.XonChar = 1;
  d.XoffLim = 9;
  p.CopyDCB(d, false);
  EXPECT_EQ(p.BaudRate(), brCustom);
  EXPECT_EQ(p.CustomBaudRate(), 19200);
  EXPECT_EQ(p.DataBits(), db16);
  EXPECT_EQ(p.Parity(), paDefault);
  EXPECT_EQ(p.StopBits(), sb2);
  EXPECT_EQ(p.FlowControl().DTR(), dcEnable);
  EXPECT_EQ(p.FlowControl().RTS(), rcDefault);
  EXPECT_EQ(p.FlowControl().XOnXOff(), xcOutput);
  EXPECT_EQ(p.Options(), TOptions({opDiscardNullBytes}));
  EXPECT_EQ(p.Characters().XOn(), 1);
  EXPECT_EQ(p.FlowControl().XOffLimit(), 9);
}

TEST_F(ComPortTest, CustomBaudRate) {
  // With BaudRate at br9600, CustomBaudRate reports the effective 9600.
  EXPECT_EQ(port->CustomBaudRate(), 9600);
  port->SetCustomBaudRate(0);  // the stored custom value: nothing happens
  EXPECT_EQ(port->BaudRate(), br9600);
  EXPECT_FALSE(port->StoredCustomBaudRate());
  port->Open();
  // While open, a new custom rate switches the port to brCustom and goes straight into the device
  // block.
  port->SetCustomBaudRate(31250);
  EXPECT_EQ(port->BaudRate(), brCustom);
  EXPECT_EQ(line->CurrentDcb().BaudRate, 31250u);
  port->SetBaudRate(br19200);
  EXPECT_EQ(line->CurrentDcb().BaudRate, 19200u);
  port->SetCustomBaudRate(31250);
  // 31250 is already the stored custom value, so the call is ignored and the port stays at
  // br19200.
  EXPECT_EQ(port->BaudRate(), br19200);
}

TEST_F(ComPortTest, QueueSizesOfMinusOneAreNotRequested) {
  // An input size of -1 means the size is not requested. The armed SetupComm failure does not stop
  // the open, and the input queue keeps the simulated device's own 4096.
  port->BufferSizes().SetInput(-1);
  line->FailNext(SimCall::SetupComm, 31);
  port->Open();
  EXPECT_TRUE(port->Active());
  EXPECT_EQ(line->InputQueueSize(), 4096u);
}

// Assigning a settings object copies its values into the port's own object and applies them to the
// open device at once.
TEST_F(ComPortTest, SettingsObjectsApplyAtOnceAndAssignCopies) {
  port->Open();
  TComPort other(nullptr);
  other.Timeouts().SetReadInterval(7);
  other.Timeouts().SetWriteConstant(9);
  other.Characters().SetEof('Z');
  other.FlowControl().SetXOnLimit(100);
  port->SetTimeouts(other.Timeouts());
  port->SetCharacters(other.Characters());
  port->SetFlowControl(other.FlowControl());
  EXPECT_EQ(line->CurrentTimeouts().ReadIntervalTimeout, 7u);
  EXPECT_EQ(line->CurrentTimeouts().WriteTotalTimeoutConstant, 9u);
  EXPECT_EQ(line->CurrentDcb().EofChar, 'Z');
  EXPECT_EQ(line->CurrentDcb().XonLim, 100);
  // other's defaults came along too.
  EXPECT_EQ(port->FlowControl().DTR(), dcDefault);
  // The copied Timeouts still belongs to port rather than to other: assignment copies values, not
  // the owner.
  EXPECT_EQ(&port->Timeouts().ComPort()->Timeouts(), &port->Timeouts());
}

// The device's event mask follows the assigned driver events. An open port with none of them
// assigned has a mask of zero.
TEST_F(ComPortTest, AssigningDriverEventsRecomputesTheMask) {
  port->Open();
  EXPECT_EQ(line->EventMask(), 0u);
  port->SetOnLineError(TLineErrorEvent(this, &ComPortTest::LineError));
  EXPECT_EQ(line->EventMask(), platform::kEvErr);
  port->SetOnDSRChange(TNotifyEvent(&handlers, &Handlers::B));
  port->SetOnCTSChange(TNotifyEvent(&handlers, &Handlers::A));
  EXPECT_EQ(line->EventMask(), platform::kEvErr | platform::kEvDsr | platform::kEvCts);
  // Another object with the same function is ignored.
  line->FailNext(SimCall::SetCommMask, 5);
  // A handler that differs only in its object counts as unchanged: no SetCommMask call happens,
  // the armed failure stays armed, and the stored handler keeps &handlers.
  port->SetOnDSRChange(TNotifyEvent(&otherHandlers, &Handlers::B));
  EXPECT_EQ(port->OnDSRChange().Data(), &handlers);
  // The armed failure is consumed here instead, and the assignment raises with its code 5.
  EXPECT_EQ(Raised([&] { port->SetOnRxFlag(TNotifyEvent(&handlers, &Handlers::A)); }).ErrorCode, 5);
  port->SetOnRxFlag(nullptr);
  port->SetOnDSRChange(nullptr);
  port->SetOnCTSChange(nullptr);
  port->SetOnLineError(nullptr);
  // Clearing every driver event brings the mask back to zero.
  EXPECT_EQ(line->EventMask(), 0u);
}

// --- Line control ---

TEST_F(ComPortTest, ModemLinesBothWays) {
  port->Open();
  port->SetDTR();
  port->SetRTS();
  EXPECT_TRUE(line->DTR());
  EXPECT_TRUE(line->RTS());
  port->ClearDTR();
  EXPECT_FALSE(line->DTR());
  port->SetBreak();
  EXPECT_TRUE(line->InBreak());
  port->ClearBreak();
  EXPECT_FALSE(line->InBreak());
  // The device starts with all input lines off.
  EXPECT_TRUE(port->GetModemStatus().Empty());
  line->SetDSR(true);
  line->SetCTS(true);
  line->SetRLSD(true);
  EXPECT_EQ(port->ModemStatus(), TModemStatus({msCTS, msDSR, msRLSD}));
  line->SetDSR(false);
  line->SetRing(true);
  EXPECT_EQ(port->GetModemStatus(), TModemStatus({msCTS, msRing, msRLSD}));
}

// Capabilities come from the simulated device's properties. brCustom counts as the highest
// settable rate.
TEST_F(ComPortTest, Capabilities) {
  port->Open();
  TBaudRates rates = port->GetSettableBaudRates();
  for (TBaudRate r : {br75, br134_5, br9600, br57600, br115200, br128000, brCustom})
    EXPECT_TRUE(rates.Contains(r));
  for (TBaudRate r : {br50, br2000, br3600, br10400, br15625, br28800, br256000})
    EXPECT_FALSE(rates.Contains(r));
  EXPECT_EQ(port->GetMaxBaudRate(), brCustom);
  EXPECT_EQ(port->GetSettableDataBits(), TSettableDataBits({db5, db6, db7, db8}));
  EXPECT_EQ(port->GetSettableStopBits(), TSettableStopBits({sb1, sb1_5, sb2}));
  EXPECT_EQ(port->GetSettableParity(), TSettableParity({paNone, paOdd, paEven, paMark, paSpace}));
  EXPECT_TRUE(port->GetCapabilities().Contains(caDtrDsr));
  EXPECT_FALSE(port->GetCapabilities().Contains(ca16BitMode));
  EXPECT_TRUE(port->GetSettableParameters().Contains(spRLSD));
  // Matches the input queue size the open requested.
  EXPECT_EQ(port->BufferSizes().GetCurrentInput(), 64000);
}

// Only a leading device-namespace prefix is stripped. A name with the same characters in the
// middle stays whole.
TEST_F(ComPortTest, ShortDeviceNameAndTheDialogs) {
  EXPECT_EQ(port->ShortDeviceName(), "COM5");
  port->SetDeviceName("COM\\\\.\\5");
  EXPECT_EQ(port->ShortDeviceName(), "COM\\\\.\\5");
  // The simulated system has no configuration dialog.
  EXPECT_FALSE(port->ConfigDialog());
  EXPECT_FALSE(port->DefaultConfigDialog());
  EXPECT_EQ(port->BaudRate(), br9600);
  // About ignores what is assigned and keeps its own non-empty text.
  port->SetAbout("x");
  EXPECT_FALSE(port->About().empty());
  EXPECT_NE(port->About(), "x");
}

// --- Transfers ---

TEST_F(ComPortTest, WriteByteReturnsAtOnceAndStaysPendingUntilTheByteHasLeft) {
  port->Open();
  port->WriteByte(0xA5);
  EXPECT_EQ(Now(), 0);
  EXPECT_TRUE(port->WritePending());
  EXPECT_EQ(port->OutputCount(), 1);
  sim.Clock().SleepMs(1);
  EXPECT_TRUE(port->WritePending());
  // The generic clock has no AdvanceTo, so the simulation's virtual clock is addressed directly.
  static_cast<platform::VirtualClock&>(sim.Clock()).AdvanceTo(kCharUs);
  EXPECT_FALSE(port->WritePending());
  EXPECT_EQ(port->OutputCount(), 0);
  // A second byte right after the first: the call waits for the first.
  port->WriteByte(1);
  port->WriteByte(2);
  EXPECT_EQ(Now(), 2 * kCharUs);
  port->WaitForWriteCompletion();
  auto got = line->BytesFromSystem();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].AtUs, kCharUs);
  EXPECT_EQ(got[1].AtUs, 2 * kCharUs);
  EXPECT_EQ(got[2].AtUs, 3 * kCharUs);
  EXPECT_EQ(got[2].Byte, 2);
}

// Bytes already queued are returned at once, oldest first, without time passing.
TEST_F(ComPortTest, ReadByteTakesTheOldestByteOrWaitsForOne) {
  port->Open();
  line->SendToSystem({7, 8});
  sim.Clock().SleepMs(5);
  ASSERT_EQ(port->InputCount(), 2);
  std::int64_t t = Now();
  EXPECT_EQ(port->ReadByte(), 7);
  EXPECT_EQ(Now(), t);
  EXPECT_EQ(port->ReadByte(), 8);
  // Nothing there: the read waits until a byte arrives.
  sim.Clock().Schedule(20'000, [this] { line->SendToSystem({9}); });
  EXPECT_EQ(port->ReadByte(), 9);
  EXPECT_EQ(Now(), 20'000 + kCharUs);
}

// WriteByte's events report a count of 1 without waiting. A zero-length write still waits for the
// pending byte, ending at 1042 µs, and calls both events with 0. A waiting zero-length read calls
// its events with the wait flag.
TEST_F(ComPortTest, ZeroLengthTransfersFinishThePreviousOneAndCallTheEvents) {
  struct Rec : TObject {
    std::vector<std::string> calls;
    void Before(TObject*, const void*, int n, bool w) {
      calls.push_back("before " + std::to_string(n) + (w ? " w" : ""));
    }
    void After(TObject*, const void*, int n, bool w) {
      calls.push_back("after " + std::to_string(n) + (w ? " w" : ""));
    }
  } rec;
  port->BeforeWrite = TReadWriteEvent(&rec, &Rec::Before);
  port->AfterWrite = TReadWriteEvent(&rec, &Rec::After);
  port->BeforeRead = TReadWriteEvent(&rec, &Rec::Before);
  port->AfterRead = TReadWriteEvent(&rec, &Rec::After);
  port->Open();
  port->WriteByte(1);
  port->Write(nullptr, 0, false);
  EXPECT_EQ(Now(), kCharUs);
  EXPECT_FALSE(port->WritePending());
  port->Read(nullptr, 0, true);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"before 1", "after 1", "before 0", "after 0", "before 0 w",
                                                 "after 0 w"}));
}

TEST_F(ComPortTest, LineErrorsAreReportedByTheQueueCountsAndThenCleared) {
  port->Open();
  port->SetOnLineError(TLineErrorEvent(this, &ComPortTest::LineError));
  std::uint8_t b = 0x55;
  // One byte arrives flagged with a framing error. The error is reported through OnLineError by
  // the next queue count.
  line->SendToSystem(&b, 1, platform::kCeFrame);
  sim.Clock().SleepMs(2);
  EXPECT_EQ(port->InputCount(), 1);
  ASSERT_EQ(lineErrors.size(), 1u);
  EXPECT_EQ(lineErrors[0], TLineErrors({leFrame}));
  // A second count reports nothing new: an error is reported once and then cleared.
  EXPECT_EQ(port->InputCount(), 1);
  EXPECT_EQ(lineErrors.size(), 1u);
  // A queue overflow.
  port->Close();
  // A four-byte input queue receiving six bytes keeps four. The loss is reported as a receive
  // overflow.
  port->BufferSizes().SetInput(4);
  port->Open();
  line->SendToSystem({1, 2, 3, 4, 5, 6});
  sim.Clock().SleepMs(10);
  EXPECT_EQ(port->InputCount(), 4);
  ASSERT_EQ(lineErrors.size(), 2u);
  EXPECT_EQ(lineErrors[1], TLineErrors({leRxOverflow}));
  line->InjectErrors(platform::kCeBreak | platform::kCeOverrun | platform::kCeRxParity);
  port->CheckLineErrors();
  EXPECT_EQ(lineErrors.back(), TLineErrors({leBreak, leOverrun, leParity}));
  // ClearLineErrors discards the injected error without reporting it, so the following check finds
  // nothing and the count stays at three.
  line->InjectErrors(platform::kCeTxFull);
  port->ClearLineErrors();
  port->CheckLineErrors();
  EXPECT_EQ(lineErrors.size(), 3u);
}

TEST_F(ComPortTest, AHandlerThatClosesThePortInsideATransferGivesAClosedPortError) {
  // Each handler that a read or write calls out to closes the port, as the
  // main window's line error handler does. The transfer must then end with
  // the closed-port error through OnError, not go on with the device.
  struct Closer : TObject {
    TComPort* port = nullptr;
    std::vector<std::string> errors;
    void Close(TObject*, const void*, int, bool) { port->Close(); }
    void LineError(TObject*, TLineErrors) { port->Close(); }
    void Error(TCustomComPort*, EComError& e, TComAction&) { errors.push_back(e.Message()); }
  };
  struct Row {
    const char* name;
    std::function<void(TComPort&, Closer&)> arm;
    std::function<void(TComPort&)> transfer;
  };
  // A framing error waiting on the line, found by the next transfer when it checks for errors.
  auto frameError = [this] { line->InjectErrors(platform::kCeFrame); };
  const Row rows[] = {
      {"BeforeRead", [](TComPort& p, Closer& c) { p.BeforeRead = TReadWriteEvent(&c, &Closer::Close); },
       [](TComPort& p) { p.ReadByte(); }},
      {"BeforeWrite", [](TComPort& p, Closer& c) { p.BeforeWrite = TReadWriteEvent(&c, &Closer::Close); },
       [](TComPort& p) { p.WriteByte(1); }},
      // The line error found while the previous write is completed.
      {"line error before a write",
       [&](TComPort& p, Closer& c) {
         p.WriteByte(1);
         p.SetOnLineError(TLineErrorEvent(&c, &Closer::LineError));
         frameError();
       },
       [](TComPort& p) { p.WriteByte(2); }},
      {"line error before a read",
       [&](TComPort& p, Closer& c) {
         p.SetOnLineError(TLineErrorEvent(&c, &Closer::LineError));
         frameError();
       },
       [](TComPort& p) { p.ReadByte(); }},
  };
  // The port is reopened on each pass, since the previous row's handler closed it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Closer closer;
    closer.port = port.get();
    port->Open();
    port->OnError = TComErrorEvent(&closer, &Closer::Error);
    row.arm(*port, closer);
    EComError e = Raised([&] { row.transfer(*port); });
    EXPECT_EQ(e.Message(), kClosed);
    EXPECT_EQ(e.ErrorCode, 0);
    // Exactly one error reaches OnError: the close inside the handler adds none of its own.
    EXPECT_EQ(closer.errors, (std::vector<std::string>{kClosed}));
    EXPECT_FALSE(port->Active());
    EXPECT_FALSE(line->IsOpen());
    // Cleared because closer is local to the loop body and must not be called after it is
    // destroyed.
    port->BeforeRead = nullptr;
    port->BeforeWrite = nullptr;
    port->OnError = nullptr;
    port->SetOnLineError(nullptr);
  }
}

// A driver over the sim's that counts a transfer started while another of
// its kind is still running: the slot a driver keeps per kind, and the
// buffer it may still be reading from, would be taken from it.
class OneTransferPerKind final : public platform::ISerialSystem {
 public:
  // Every call is forwarded to the inner system. Only ReadFile and WriteFile are checked before
  // forwarding.
  explicit OneTransferPerKind(platform::ISerialSystem& inner) : inner_(inner) {}
  // Count of transfers started while the previous one of the same kind was still running.
  int overlaps = 0;

  class Device final : public platform::ISerialDevice {
   public:
    Device(OneTransferPerKind& sys, std::unique_ptr<platform::ISerialDevice> d)
        : sys_(sys), d_(std::move(d)) {}
    bool GetCommState(platform::Dcb& b) override { return d_->GetCommState(b); }
    bool SetCommState(const platform::Dcb& b) override { return d_->SetCommState(b); }
    bool SetupComm(std::uint32_t i, std::uint32_t o) override { return d_->SetupComm(i, o); }
    bool GetCommTimeouts(platform::CommTimeouts& t) override { return d_->GetCommTimeouts(t); }
    bool SetCommTimeouts(const platform::CommTimeouts& t) override { return d_->SetCommTimeouts(t); }
    bool PurgeComm(std::uint32_t f) override { return d_->PurgeComm(f); }
    bool FlushBuffers() override { return d_->FlushBuffers(); }
    bool EscapeCommFunction(std::uint32_t c) override { return d_->EscapeCommFunction(c); }
    bool SetCommBreak() override { return d_->SetCommBreak(); }
    bool ClearCommBreak() override { return d_->ClearCommBreak(); }
    bool TransmitCommChar(char c) override { return d_->TransmitCommChar(c); }
    bool GetCommModemStatus(std::uint32_t& s) override { return d_->GetCommModemStatus(s); }
    bool ClearCommError(std::uint32_t& e, platform::CommQueues* q) override {
      return d_->ClearCommError(e, q);
    }
    bool GetCommProperties(platform::CommProp& p) override { return d_->GetCommProperties(p); }
    // Checks whether the previous read is still running before starting this one.
    bool ReadFile(void* b, std::uint32_t n, std::uint32_t& t, platform::ISerialEvent& done) override {
      Starting(read_, done);
      return d_->ReadFile(b, n, t, done);
    }
    bool WriteFile(const void* b, std::uint32_t n, std::uint32_t& t, platform::ISerialEvent& done) override {
      Starting(write_, done);
      return d_->WriteFile(b, n, t, done);
    }
    bool GetReadResult(std::uint32_t& t, bool w) override { return d_->GetReadResult(t, w); }
    bool GetWriteResult(std::uint32_t& t, bool w) override { return d_->GetWriteResult(t, w); }
    bool SetCommMask(std::uint32_t m) override { return d_->SetCommMask(m); }
    bool GetCommMask(std::uint32_t& m) override { return d_->GetCommMask(m); }
    bool WaitCommEvent(std::uint32_t* m, platform::ISerialEvent& done) override {
      return d_->WaitCommEvent(m, done);
    }
    bool GetWaitResult() override { return d_->GetWaitResult(); }

   private:
    // The port resets the event before it starts: the last transfer's end
    // shows in the driver's own record, asked without waiting.
    void Starting(platform::ISerialEvent*& last, platform::ISerialEvent& done) {
      std::uint32_t t = 0;
      bool running = last != nullptr &&
                     !(&last == &read_ ? d_->GetReadResult(t, false) : d_->GetWriteResult(t, false)) &&
                     sys_.inner_.LastError() == platform::CodesOf(platform::kNativeFlavour).Incomplete;
      if (running) ++sys_.overlaps;
      // Remembers this transfer's event. It is not owned here; it belongs to the caller.
      last = &done;
    }
    OneTransferPerKind& sys_;
    std::unique_ptr<platform::ISerialDevice> d_;
    // The completion event of the last read and of the last write, or null before the first.
    platform::ISerialEvent* read_ = nullptr;
    platform::ISerialEvent* write_ = nullptr;
  };

  // A failed inner open returns null, so the port sees the failure itself. A successful one is
  // wrapped.
  std::unique_ptr<platform::ISerialDevice> Open(const std::string& name) override {
    auto d = inner_.Open(name);
    if (!d) return nullptr;
    return std::make_unique<Device>(*this, std::move(d));
  }
  std::unique_ptr<platform::ISerialEvent> NewEvent(bool m, bool i) override { return inner_.NewEvent(m, i); }
  std::uint32_t LastError() override { return inner_.LastError(); }
  void SetLastError(std::uint32_t c) override { inner_.SetLastError(c); }
  std::string ErrorText(std::uint32_t c) override { return inner_.ErrorText(c); }
  std::uint32_t InvalidHandleCode() override { return inner_.InvalidHandleCode(); }
  std::uint32_t DeviceGoneCode() override { return inner_.DeviceGoneCode(); }
  std::uint32_t OutOfMemoryCode() override { return inner_.OutOfMemoryCode(); }

 private:
  platform::ISerialSystem& inner_;
};

TEST_F(ComPortTest, ATransferStartedByALineErrorHandlerEndsBeforeTheOneThatFoundTheError) {
  // The line error is found while a write (or read) finishes the previous
  // one, and its handler starts one of the same kind without waiting. That
  // one is now the previous one: it ends before the outer one starts, and
  // no byte is lost, none read twice.
  struct Reentrant : TObject {
    TComPort* port = nullptr;
    bool write = true;
    int calls = 0;
    std::uint8_t got = 0;
    void LineError(TObject*, TLineErrors) {
      // Acts only on the first line error, so the transfer it starts cannot set off another one.
      if (calls++ > 0) return;
      if (write)
        port->WriteString("XY");
      else
        port->Read(&got, 1, false);
    }
  };
  // Wraps the fixture's system and is installed for the rest of the test, so the opens below get
  // devices through the wrapper.
  OneTransferPerKind checked(serial);
  platform::ScopedSerial useChecked{checked};
  for (bool write : {true, false}) {
    SCOPED_TRACE(write ? "write" : "read");
    checked.overlaps = 0;
    Reentrant handler;
    handler.port = port.get();
    handler.write = write;
    port->Open();
    port->SetOnLineError(TLineErrorEvent(&handler, &Reentrant::LineError));
    if (write) {
      port->WriteByte(1);
      line->InjectErrors(platform::kCeFrame);
      // Worked timeline: byte 1 leaves at 1042 µs, X and Y follow, and a, b, c end at 6 × 1042 =
      // 6252 µs. Six bytes back to back in this order show nothing was lost or reordered.
      port->WriteString("abc");
      port->WaitForWriteCompletion();
      // The outer write has ended only when its own last byte has left.
      EXPECT_EQ(port->OutputCount(), 0);
      EXPECT_EQ(Now(), 6 * kCharUs);
      std::string sent;
      for (const auto& r : line->TakeBytesFromSystem()) sent += static_cast<char>(r.Byte);
      EXPECT_EQ(sent, std::string("\x01XYabc"));
    } else {
      // The handler's read waits for bytes that arrive later.
      line->InjectErrors(platform::kCeFrame);
      // Two bytes arrive 5 ms after this point. The handler's read takes the first, and the outer
      // ReadByte gets the second.
      sim.Clock().Schedule(Now() + 5000, [this] { line->SendToSystem({7, 8}); });
      EXPECT_EQ(port->ReadByte(), 8);
      EXPECT_EQ(handler.got, 7);
      EXPECT_EQ(port->InputCount(), 0);
    }
    EXPECT_EQ(handler.calls, 1);
    // No transfer was started while another of its kind was running, in either direction.
    EXPECT_EQ(checked.overlaps, 0);
    EXPECT_FALSE(port->ReadPending());
    EXPECT_FALSE(port->WritePending());
    port->SetOnLineError(nullptr);
    // Closed so the next pass can open the device again.
    port->Close();
  }
}

TEST_F(ComPortTest, MemoryRefusedForAWriteIsAPortErrorThatLeavesThePortWorking) {
  // The copy of a write that is not waited for is the port's allocation per
  // transfer. Refused, it is reported like every failure, through OnError
  // with the system's code for it, in either flavour, and nothing is left
  // pending or half sent.
  for (platform::ErrorFlavour flavour : {platform::ErrorFlavour::Windows, platform::ErrorFlavour::Linux}) {
    SCOPED_TRACE(platform::FlavourName(flavour));
    // Each flavour gets its own simulated system with a COM5 and its own port, so the expected
    // out-of-memory code changes with the flavour.
    platform::SimSerialSystem flavoured(flavour);
    auto flavouredLine = flavoured.AddDevice("COM5");
    platform::ScopedSerial useFlavoured{flavoured};
    ErrorSink sink;
    TComPort p(nullptr);
    p.SetDeviceName("COM5");
    p.OnError = TComErrorEvent(&sink, &ErrorSink::Handle);
    p.Open();
    const int code = static_cast<int>(platform::CodesOf(flavour).OutOfMemory);
    {
      platform::ScopedResourceFault fault(platform::Resource::Allocation, 1);
      EComError e = Raised([&] { p.WriteString("lost"); });
      EXPECT_EQ(e.ErrorCode, code);
      EXPECT_EQ(e.Message(), flavoured.ErrorText(static_cast<std::uint32_t>(code)));
      // Exactly one allocation was refused: the write's copy, and nothing else.
      EXPECT_EQ(fault.Failed(), 1);
    }
    ASSERT_EQ(sink.seen.size(), 1u);
    EXPECT_EQ(sink.seen[0].second, code);
    EXPECT_TRUE(p.Active());
    EXPECT_FALSE(p.WritePending());
    // The fault's scope has ended, so this write goes out. Only "ok" reaches the line, showing no
    // byte of the refused write was sent.
    p.WriteString("ok");
    p.WaitForWriteCompletion();
    std::string sent;
    for (const auto& r : flavouredLine->TakeBytesFromSystem()) sent += static_cast<char>(r.Byte);
    EXPECT_EQ(sent, "ok");
  }
}

TEST_F(ComPortTest, GetLineErrorsDecodesEveryFlag) {
  // Each single flag decodes to exactly one member.
  const std::pair<unsigned, TLineError> rows[] = {{0x10, leBreak},     {0x800, leDeviceNotSelected},
                                                  {0x8, leFrame},      {0x400, leIO},
                                                  {0x8000, leMode},    {0x1000, leOutOfPaper},
                                                  {0x2, leOverrun},    {0x200, leDeviceTimeOut},
                                                  {0x1, leRxOverflow}, {0x4, leParity},
                                                  {0x100, leTxFull}};
  for (const auto& [flag, member] : rows)
    EXPECT_EQ(TComPort::GetLineErrors(flag), TLineErrors({member})) << flag;
  // None of this value's bits appear in the table above, so it decodes to an empty set.
  EXPECT_TRUE(TComPort::GetLineErrors(0x60E0).Empty());
}

// A 10 ms read constant with only one of the word's two bytes arriving. The read gives up at
// exactly 10,000 µs with "Timeout", code 0, and the port stays open.
TEST_F(ComPortTest, AShortReadRaisesTimeoutAndLeavesThePortOpen) {
  port->Timeouts().SetReadConstant(10);
  port->Open();
  line->SendToSystem({0x31});
  EComError e = Raised([&] { port->ReadWord(); });
  EXPECT_EQ(e.Message(), "Timeout");
  EXPECT_EQ(e.ErrorCode, 0);
  EXPECT_EQ(Now(), 10'000);
  EXPECT_TRUE(port->Active());
}

TEST_F(ComPortTest, TypedWritesAndReads) {
  port->Open();
  port->WriteWord(0x1234);
  port->WriteDWord(0xA1B2C3D4);
  port->WriteLine("ok");
  port->WriteUtf8(L"\u00e4\u20ac");
  port->WriteBytes(TBytes{9, 8, 7, 6}, 1, 2);
  port->WaitForWriteCompletion();
  TBytes sent;
  for (const auto& r : line->TakeBytesFromSystem()) sent.push_back(r.Byte);
  // Words go out low byte first. WriteLine ends with a single 13. The UTF-8 text is two then three
  // bytes. WriteBytes with index 1 and count 2 sends 8 and 7.
  EXPECT_EQ(sent,
            (TBytes{0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1, 'o', 'k', 13, 0xC3, 0xA4, 0xE2, 0x82, 0xAC, 8, 7}));

  line->SendToSystem(sent);
  EXPECT_EQ(port->ReadWord(), 0x1234);
  EXPECT_EQ(port->ReadDWord(), 0xA1B2C3D4u);
  // ReadLine keeps the terminating carriage return in its result.
  EXPECT_EQ(port->ReadLine(), "ok\r");
  // Reads up to and including the byte 0xAC, then decodes the bytes as UTF-8.
  EXPECT_EQ(port->ReadUntilUtf8(0xAC), L"\u00e4\u20ac");
  EXPECT_EQ(port->ReadUntil(""), "");
  EXPECT_EQ(port->InputCount(), 0);  // nothing arrived yet: 8 and 7 are still on the line
  sim.Clock().SleepMs(5);
  TBytes buf(4, 0);
  // Index 2 and count 2 fill only the last two elements of buf.
  port->ReadBytes(buf, 2, 2);
  EXPECT_EQ(buf, (TBytes{0, 0, 8, 7}));

  line->SendToSystem({'a', 'b', 'x', 'y', 'z'});
  // The result includes the terminator sequence itself.
  EXPECT_EQ(port->ReadUntil("yz"), "abxyz");
  line->SendToSystem({1, 2, 3});
  sim.Clock().SleepMs(5);
  // Without arguments, ReadBytes returns everything queued. ReadString does the same as text and
  // returns empty when nothing is queued.
  EXPECT_EQ(port->ReadBytes(), (TBytes{1, 2, 3}));
  line->SendToSystem({'h', 'i'});
  sim.Clock().SleepMs(5);
  EXPECT_EQ(port->ReadString(), "hi");
  EXPECT_EQ(port->ReadString(), "");
}

TEST_F(ComPortTest, BadIndexOrCountIsAnIncorrectParameter) {
  port->Open();
  TBytes buf(4, 0);
  struct Row {
    int index, count;
  };
  // The rows are: past the end; a negative index; a negative count; an index beyond the size with
  // a zero count; and a count whose sum with the index exceeds the int range. All are rejected
  // before any transfer.
  for (Row r : {Row{2, 3}, Row{-1, 1}, Row{0, -1}, Row{5, 0}, Row{1, 0x7FFFFFFF}}) {
    for (bool write : {false, true}) {
      EComError e = Raised([&] {
        if (write)
          port->WriteBytes(buf, r.index, r.count);
        else
          port->ReadBytes(buf, r.index, r.count);
      });
      EXPECT_EQ(e.Message(), "Incorrect parameter") << r.index << " " << r.count;
      EXPECT_EQ(e.ErrorCode, 0);
    }
  }
  // No rejected write put a byte on the line.
  EXPECT_TRUE(line->BytesFromSystem().empty());
}

TEST_F(ComPortTest, PurgesAndTransmitChar) {
  port->Open();
  line->SendToSystem({1, 2, 3});
  sim.Clock().SleepMs(5);
  port->PurgeInput();
  EXPECT_EQ(port->InputCount(), 0);
  // TransmitChar sends ahead of the queued bytes, so '!' goes out right after the 'a' already on
  // the line.
  port->WriteString("abcd");
  port->TransmitChar('!');
  sim.Clock().SleepMs(2);  // 'a' has left, '!' is on the line
  // Discards b, c and d. The '!' already on the line still arrives.
  port->ClearOutput();
  EXPECT_FALSE(port->WritePending());
  EXPECT_EQ(port->OutputCount(), 0);
  sim.Clock().SleepMs(10);
  std::string got;
  for (const auto& r : line->TakeBytesFromSystem()) got += static_cast<char>(r.Byte);
  EXPECT_EQ(got, "a!");
  port->WriteString("xy");
  port->Flush();
  EXPECT_EQ(line->BytesFromSystem().size(), 2u);
  // The clock stood at 17 ms, 5 + 2 + 10. Flush waits for both bytes: 17,000 + 2 × 1042 = 19,084
  // µs.
  EXPECT_EQ(Now(), 17'000 + 2 * kCharUs);
}

TEST_F(ComPortTest, AnUnpluggedDeviceFailsEveryCall) {
  port->Open();
  port->WriteByte(1);
  line->Unplug();
  for (const std::function<void()>& op : std::vector<std::function<void()>>{
           [&] { port->WaitForWriteCompletion(); }, [&] { port->InputCount(); }, [&] { port->WriteByte(2); },
           [&] { port->SetDTR(); }, [&] { port->GetModemStatus(); }, [&] { port->PurgeInput(); }}) {
    // Once the device is unplugged, every call fails with the removed-device code, including the
    // wait for the byte already pending.
    EXPECT_EQ(Raised(op).ErrorCode, int(SimErrorCodes::Removed()));
  }
  port->Close();
  // Close still succeeds, but reopening finds no device until it is plugged back in.
  EXPECT_EQ(Raised([&] { port->Open(); }).ErrorCode, int(SimErrorCodes::NotFound()));
  line->Replug();
  port->Open();
  EXPECT_TRUE(port->Active());
}

// --- The log ---

TEST_F(ComPortTest, TheLogFile) {
  // The process id keeps parallel runs from sharing a file. The file is removed first so the log
  // starts empty.
  auto path =
      std::filesystem::temp_directory_path() / ("qv_comport_log_" + std::to_string(::getpid()) + ".txt");
  std::filesystem::remove(path);
  port->SetLogFile(path.string());
  port->Open();
  port->WriteByte(0xA5);
  port->WriteBytes(TBytes{0x00, 0x0F, 0xFF});
  port->WaitForWriteCompletion();
  line->SendToSystem({0x42});
  port->ReadByte();
  port->Close();
  // Logging off: the second open, write and close add no lines, so exactly eight are expected.
  port->SetLogFile("");
  port->Open();
  port->WriteByte(1);
  port->Close();
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  in.close();
  std::filesystem::remove(path);
  // Each line starts with a day.month.year hours:minutes:seconds stamp. Bytes are written as $XX
  // and separated by commas.
  const std::string stamp = R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d )";
  const std::vector<std::string> want = {"Open \\\\\\\\\\.\\\\COM5$",
                                         "Write request \\$A5$",
                                         "Write complete \\$A5$",
                                         "Write request \\$00, \\$0F, \\$FF$",
                                         "Write complete \\$00, \\$0F, \\$FF$",
                                         "Read request 1 byte\\(s\\)$",
                                         "Read complete \\$42$",
                                         "Close \\\\\\\\\\.\\\\COM5$"};
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_TRUE(std::regex_search(lines[i], std::regex(stamp + want[i]))) << lines[i];

  // path names a file that has just been removed, so this directory does not exist and writing the
  // log raises EInOutError.
  port->SetLogFile((path / "no" / "such").string());
  EXPECT_THROW(port->WriteLog("x", nullptr, 0), EInOutError);
}

}  // namespace
