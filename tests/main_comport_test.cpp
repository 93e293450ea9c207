// The main window's serial port: its stored settings and the two port error
// handlers, over a simulated device.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/Main.h"
#include "framework/ScopedToolkit.h"
#include "framework/Thread.h"
#include "framework/headless/Headless.h"
#include "platform/sim/SimPlatform.h"
#include "platform/sim/SimSerial.h"

namespace {

class MainComPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Transcript::SetStream(&out);
    line = serial.AddDevice("COM7");
    app.CreateForm(form);
    form->SetPortName("COM7");
    form->ComPort->SetDeviceName("\\\\.\\COM7");
  }
  void TearDown() override {
    delete form;
    EXPECT_EQ(serial.LiveEvents(), 0);
    platform::Transcript::SetStream(nullptr);
  }
  platform::SimPlatform sim{true};
  platform::SimSerialSystem serial;
  THeadlessToolkit tk;
  std::ostringstream out;
  TApplication app;
  TMainForm* form = nullptr;
  std::shared_ptr<platform::SimSerialLine> line;
  platform::ScopedPlatform useSim{sim};
  platform::ScopedSerial useSerial{serial};
  ScopedToolkit useTk{tk};
};

TEST_F(MainComPortTest, ThePortIsCreatedClosedWithTheStoredSettings) {
  TComPort& p = RunHost().Port();
  EXPECT_EQ(&p, form->ComPort);
  EXPECT_EQ(p.Owner(), form);
  EXPECT_FALSE(p.Active());
  EXPECT_EQ(p.BaudRate(), br9600);
  EXPECT_EQ(p.DataBits(), db8);
  EXPECT_EQ(p.Parity(), paNone);
  EXPECT_EQ(p.StopBits(), sb1);
  EXPECT_EQ(p.FlowControl().DTR(), dcDisable);
  EXPECT_EQ(p.FlowControl().RTS(), rcDisable);
  EXPECT_EQ(p.FlowControl().XOnXOff(), xcDisable);
  EXPECT_TRUE(p.Options().Empty());
  EXPECT_EQ(p.PriorityClass(), pcRealTime);
  EXPECT_EQ(p.BufferSizes().Input(), 64000);
  EXPECT_EQ(p.BufferSizes().Output(), 2048);
  EXPECT_EQ(p.Timeouts().ReadConstant(), 0);
  EXPECT_TRUE(p.OnError.Assigned());
  EXPECT_TRUE(p.OnLineError().Assigned());
  TMainForm other(nullptr);
  EXPECT_EQ(other.ComPort->DeviceName(), "COM1");
}

TEST_F(MainComPortTest, APortErrorShowsThePortNameAndAbortsSilently) {
  EXPECT_THROW(form->ComPort->WriteByte(1), EAbort);
  EXPECT_EQ(out.str(), "beep\nbox Fehler: ComPortError:  COM7 !\n");
}

TEST_F(MainComPortTest, ALineErrorShowsThePortNameAndClosesThePort) {
  form->ComPort->Open();
  std::uint8_t b = 0;
  line->SendToSystem(&b, 1, platform::kCeFrame);
  sim.Clock().SleepMs(2);
  EXPECT_EQ(form->ComPort->InputCount(), 1);
  EXPECT_FALSE(form->ComPort->Active());
  EXPECT_FALSE(line->IsOpen());
  // The stage's next port operation then fails through ComPortError.
  EXPECT_THROW(form->ComPort->ReadByte(), EAbort);
  EXPECT_EQ(out.str(),
            "beep\nbox Fehler: ComPortLineError:  COM7 !\n"
            "beep\nbox Fehler: ComPortError:  COM7 !\n");
}

TEST_F(MainComPortTest, ClosingTheWindowClosesThePort) {
  int before = sim.GetProcessPriorityClass();
  form->ComPort->Open();
  EXPECT_EQ(sim.GetProcessPriorityClass(), platform::kRealtimePriorityClass);
  bool canClose = false;
  form->FormCloseQuery(form, canClose);
  EXPECT_TRUE(canClose);
  EXPECT_FALSE(line->IsOpen());
  EXPECT_EQ(sim.GetProcessPriorityClass(), before);
}

// The platform of the fixture, except that ending the process throws this,
// after the test has looked at what is still running.
struct ProcessEnded {
  int code;
};

class ExitTrap final : public platform::IPlatform {
 public:
  ExitTrap(platform::IPlatform& real, std::function<void()> atExit)
      : real_(real), atExit_(std::move(atExit)) {}
  platform::IClock& Clock() override { return real_.Clock(); }
  void MessageBeep() override { real_.MessageBeep(); }
  void PlayWaveAsync(const std::uint8_t* image, std::size_t length) override {
    real_.PlayWaveAsync(image, length);
  }
  std::optional<platform::FileVersion> ProgramVersion() override { return real_.ProgramVersion(); }
  int GetProcessPriorityClass() override { return real_.GetProcessPriorityClass(); }
  void SetProcessPriorityClass(int c) override { real_.SetProcessPriorityClass(c); }
  std::uint64_t CurrentThreadId() override { return real_.CurrentThreadId(); }
  void SetThreadPriority(std::uint64_t id, int level) override { real_.SetThreadPriority(id, level); }
  void RemoveFile(const std::string& path) override { real_.RemoveFile(path); }
  bool FileNamesIgnoreCase() const override { return real_.FileNamesIgnoreCase(); }
  std::tm LocalTime(std::time_t t) override { return real_.LocalTime(t); }
  [[noreturn]] void ExitProcess(int code) override {
    atExit_();
    throw ProcessEnded{code};
  }

 private:
  platform::IPlatform& real_;
  std::function<void()> atExit_;
};

// A thread let go by the port's close that takes a while on its way out,
// as the port's own event thread may.
class LeavingThread final : public TThread {
 public:
  void LetGo(TCustomComPort*) {
    std::lock_guard<std::mutex> lock(mu_);
    letGo_ = true;
    cv_.notify_all();
  }

 protected:
  void Execute() override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return letGo_; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool letGo_ = false;
};

TEST_F(MainComPortTest, TheRunsEndWaitsForEveryThreadBeforeTheProcessEnds) {
  LeavingThread leaving;
  leaving.Start();
  form->ComPort->AfterClose = TOpenCloseEvent(&leaving, &LeavingThread::LetGo);
  form->ComPort->Open();
  bool portOpenAtExit = true, threadRunningAtExit = true;
  ExitTrap trap(sim, [&] {
    portOpenAtExit = line->IsOpen();
    threadRunningAtExit = !leaving.Finished();
  });
  platform::ScopedPlatform useTrap(trap);
  try {
    form->EndRun();
  } catch (const ProcessEnded& e) {
    EXPECT_EQ(e.code, 0);
  }
  EXPECT_FALSE(portOpenAtExit);
  EXPECT_FALSE(threadRunningAtExit);
  leaving.WaitFor();
}

}  // namespace
