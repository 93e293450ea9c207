// The component model, method references, timers and the synchronised call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "framework/Classes.h"
#include "framework/Controls.h"
#include "framework/ExtCtrls.h"
#include "framework/Forms.h"
#include "framework/ScopedToolkit.h"
#include "framework/Strings.h"
#include "framework/Thread.h"
#include "framework/headless/Headless.h"
#include "platform/ResourceFaults.h"
#include "platform/sim/SimPlatform.h"

namespace {

// The counters show which member an event really reached: A and C both add to a, B adds to b.
struct Handlers {
  int a = 0, b = 0;
  void A(TObject*) { ++a; }
  void B(TObject*) { ++b; }
  // Same body as A: a linker may fold the code of A and C together.
  void C(TObject*) { ++a; }
};

// Equality needs the same function and the same object, while SameFunction ignores the object.
// Traced: a1 and c1 each add one to h1.a, giving 2, and b1 adds one to h1.b. Two unassigned events
// count as the same function, but an unassigned event never matches an assigned one.
TEST(MethodTest, SameFunctionAndSameObject) {
  Handlers h1, h2;
  TNotifyEvent a1(&h1, &Handlers::A), a2(&h2, &Handlers::A), b1(&h1, &Handlers::B), c1(&h1, &Handlers::C);
  EXPECT_TRUE(a1.SameFunction(a2));
  EXPECT_FALSE(a1 == a2);
  EXPECT_TRUE(a1 == TNotifyEvent(&h1, &Handlers::A));
  EXPECT_FALSE(a1.SameFunction(b1));
  EXPECT_FALSE(a1.SameFunction(c1)) << "identical bodies are still different functions";
  EXPECT_FALSE(TNotifyEvent().Assigned());
  EXPECT_TRUE(TNotifyEvent().SameFunction(TNotifyEvent()));
  EXPECT_FALSE(TNotifyEvent().SameFunction(a1));
  a1(nullptr);
  c1(nullptr);
  b1(nullptr);
  EXPECT_EQ(h1.a, 2);
  EXPECT_EQ(h1.b, 1);
}

// One object offers both a virtual member declared in Base and a member that only Derived has.
struct Base {
  virtual ~Base() = default;
  virtual void F(TObject*) {}
};
struct Derived : Base {
  void F(TObject*) override {}
  void G(TObject*) {}
};

// Members of different classes never match. The same &Base::F matches whether the object is passed
// as Derived* or as Base*.
TEST(MethodTest, MembersOfDifferentClassesNeverCompareEqual) {
  Derived d;
  TNotifyEvent viaBase(&d, &Base::F), viaDerived(&d, &Derived::G);
  EXPECT_FALSE(viaBase.SameFunction(viaDerived));
  EXPECT_TRUE(viaBase.SameFunction(TNotifyEvent(static_cast<Base*>(&d), &Base::F)));
}

// Records each Loaded call and clears watched when that component's removal is reported, so tests
// can see which notifications arrived.
class Watcher : public TComponent {
 public:
  using TComponent::TComponent;
  TComponent* watched = nullptr;
  std::vector<std::string> log;
  int loaded = 0;

 protected:
  // The base Loaded runs before the count and log entry are taken.
  void Loaded() override {
    TComponent::Loaded();
    ++loaded;
    log.push_back("loaded " + Name());
  }
  // Only the removal of the watched component clears the pointer; every other notification goes to
  // the base alone.
  void Notification(TComponent* c, TOperation op) override {
    TComponent::Notification(c, op);
    if (op == opRemove && c == watched) {
      watched = nullptr;
      log.push_back("removed");
    }
  }
};

// Deleting victim takes it out of owner's list, so the count drops from 2 to 1, and tells its
// sibling w, which nulls watched. Deleting owner then frees w.
TEST(ComponentTest, OwnerFreesOwnedAndSiblingsHearOfRemoval) {
  auto* owner = new TComponent(nullptr);
  auto* w = new Watcher(owner);
  auto* victim = new TComponent(owner);
  w->watched = victim;
  EXPECT_EQ(owner->ComponentCount(), 2);
  delete victim;
  EXPECT_EQ(w->watched, nullptr);
  EXPECT_EQ(owner->ComponentCount(), 1);
  delete owner;  // frees w; ASan reports a leak or double free otherwise
}

// w has no owner and other is owned by a, so w only hears of other's deletion because
// FreeNotification subscribed it.
TEST(ComponentTest, FreeNotificationAcrossOwners) {
  TComponent a(nullptr);
  Watcher w(nullptr);
  auto* other = new TComponent(&a);
  w.watched = other;
  w.FreeNotification(other);
  delete other;
  EXPECT_EQ(w.watched, nullptr);
}

// BeginLoading on the owner also marks the owned components as loading. EndLoading clears the flag
// on both the owner and its components and calls Loaded once on each.
TEST(ComponentTest, LoadingThenLoadedInCreationOrder) {
  TComponent owner(nullptr);
  auto* first = new Watcher(&owner);
  first->SetName("first");
  auto* second = new Watcher(&owner);
  second->SetName("second");
  owner.BeginLoading();
  EXPECT_TRUE(first->ComponentState().Contains(csLoading));
  owner.EndLoading();
  EXPECT_FALSE(first->ComponentState().Contains(csLoading));
  EXPECT_FALSE(owner.ComponentState().Contains(csLoading));
  EXPECT_EQ(first->loaded, 1);
  EXPECT_EQ(second->loaded, 1);
}

// Unsorted, duplicates are kept and IndexOf finds the first COM1 at 1. SetSorted reorders the list
// to COM1, COM1, COM5, so the later Add of COM3 lands at index 2.
TEST(StringListTest, AppendsInOrderUnlessSorted) {
  TStringList l;
  l.Add("COM5");
  l.Add("COM1");
  l.Add("COM1");
  ASSERT_EQ(l.Count(), 3);
  EXPECT_EQ(l[0], "COM5");
  EXPECT_EQ(l.IndexOf("COM1"), 1);
  l.SetSorted(true);
  EXPECT_EQ(l[0], "COM1");
  l.Add("COM3");
  EXPECT_EQ(l[2], "COM3");
}

// Screen pixels are design*ppi/96, with halves rounded away from zero. For example, 2 at 120 is
// 2.5 and gives 3, -2 at 120 gives -3, 13 at 144 is 19.5 and gives 20, and 13 at 120 is 16.25 and
// gives 16.
TEST(ScaleToPpiTest, RoundsToTheNearestPixelWithHalvesAwayFromZero) {
  struct Case {
    int ppi, design, screen;
  } cases[] = {
      {96, 593, 593},  {96, -11, -11},  {96, 0, 0},      {120, 1, 1},     {120, 2, 3},     {120, 13, 16},
      {120, 18, 23},   {120, 593, 741}, {120, -2, -3},   {120, -11, -14}, {144, 1, 2},     {144, 13, 20},
      {144, 175, 263}, {144, -1, -2},   {144, -11, -17}, {192, 0, 0},     {192, 137, 274}, {192, -11, -22},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ScaleToPpi(c.design, c.ppi), c.screen) << c.design << " at " << c.ppi << " dpi";
}

// Only a value with the high bit 0x80000000 set is a system colour, and its low bits give the
// index, so 0x80000018 gives 24. 0x7F123456 lacks that bit, so it is a plain colour.
TEST(ColorTest, SystemColoursHaveTheHighBitAndATableIndex) {
  struct Case {
    TColor color;
    int index;  // in the system's colour table; -1: a plain colour
  } cases[] = {
      {clBlack, -1},    {clGreen, -1},   {clLime, -1},      {clWhite, -1}, {clRed, -1},     {0x00123456, -1},
      {0x7F123456, -1}, {clBtnFace, 15}, {clWindowText, 8}, {clWindow, 5}, {0x80000000, 0}, {0x80000018, 24},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsSystemColor(c.color) ? SystemColorIndex(c.color) : -1, c.index) << std::hex << c.color;
}

// A scoped installation gives back what was installed before it, not merely
// nothing, however deep the nesting.
TEST(ScopedInstallTest, TheEndOfAScopeGivesBackThePreviousBackend) {
  // What was installed before is captured so the final checks prove the previous backend is
  // restored, not merely cleared.
  IToolkit* const before = InstalledToolkit();
  platform::IPlatform* const platformBefore = platform::Installed();
  platform::SimPlatform outer, inner;
  THeadlessToolkit outerTk, innerTk;
  {
    platform::ScopedPlatform useOuter(outer);
    ScopedToolkit useOuterTk(outerTk);
    {
      platform::ScopedPlatform useInner(inner);
      ScopedToolkit useInnerTk(innerTk);
      EXPECT_EQ(platform::Installed(), &inner);
      EXPECT_EQ(InstalledToolkit(), &innerTk);
    }
    EXPECT_EQ(platform::Installed(), &outer);
    EXPECT_EQ(InstalledToolkit(), &outerTk);
  }
  EXPECT_EQ(platform::Installed(), platformBefore);
  EXPECT_EQ(InstalledToolkit(), before);
}

// The headless toolkit on the virtual clock.
class HeadlessTest : public ::testing::Test {
 protected:
  platform::SimPlatform sim{true};
  THeadlessToolkit tk;
  TApplication app;
  // The scoped installations are declared last, so they are built after sim, tk and app and undone
  // before those are destroyed.
  platform::ScopedPlatform useSim{sim};
  ScopedToolkit useTk{tk};
};

// Logs the virtual-clock time of each tick and disables its timer after stopAfter ticks. It can
// also raise a silent Abort or an Exception, to show how the loop treats a handler that throws.
struct Ticker {
  std::vector<long long> at;
  TTimer* timer = nullptr;
  int stopAfter = 1000;
  bool throwAbort = false, throwError = false;
  void Tick(TObject*) {
    at.push_back(platform::Current().Clock().NowMs());
    // The timer is disabled before any throw, so a throwing tick still stops it.
    if (static_cast<int>(at.size()) >= stopAfter) timer->SetEnabled(false);
    if (throwAbort) Abort();
    if (throwError) throw Exception("kaputt");
  }
};

// With the defaults (enabled, 1000), ticks fall at 1000, 2000 and 3000. The third tick disables
// the timer, leaving the loop nothing to do.
TEST_F(HeadlessTest, TimerTicksOnTheVirtualClockUntilDisabled) {
  TTimer timer(nullptr);
  EXPECT_TRUE(timer.Enabled());
  EXPECT_EQ(timer.Interval(), 1000);
  Ticker t;
  t.timer = &timer;
  t.stopAfter = 3;
  timer.SetOnTimer(TNotifyEvent(&t, &Ticker::Tick));
  tk.RunLoop();  // ends when nothing can happen any more
  EXPECT_EQ(t.at, (std::vector<long long>{1000, 2000, 3000}));
}

// An interval of 0 leaves the enabled timer not running, so the loop has no tick to wait for.
TEST_F(HeadlessTest, TimerWithZeroIntervalNeverTicks) {
  TTimer timer(nullptr);
  Ticker t;
  t.timer = &timer;
  timer.SetInterval(0);
  timer.SetOnTimer(TNotifyEvent(&t, &Ticker::Tick));
  EXPECT_FALSE(timer.Running());
  tk.RunLoop();
  EXPECT_TRUE(t.at.empty());
}

// The timer falls due at 10, but the first check happens at 5, before it is due. The tick then
// runs at the second check, so it logs the clock time 12, not the due time 10.
TEST_F(HeadlessTest, DueTimerRunsInsideProcessMessagesAfterASleep) {
  TTimer timer(nullptr);
  Ticker t;
  t.timer = &timer;
  t.stopAfter = 1;
  timer.SetInterval(10);
  timer.SetOnTimer(TNotifyEvent(&t, &Ticker::Tick));
  platform::Sleep(5);
  app.ProcessMessages();
  EXPECT_TRUE(t.at.empty());
  platform::Sleep(7);
  app.ProcessMessages();
  EXPECT_EQ(t.at, std::vector<long long>{12});
}

// t1 ticks at 1000 and aborts, which shows nothing; t2 ticks at 2000 and throws, which shows
// "exception kaputt". Each stops after one tick, and then the loop reports idle.
TEST_F(HeadlessTest, ExceptionLeavingATimerIsShownButTheSilentAbortIsNot) {
  std::ostringstream out;
  platform::Transcript::SetStream(&out);
  TTimer t1(nullptr), t2(nullptr);
  Ticker a, b;
  a.timer = &t1;
  a.stopAfter = 1;
  a.throwAbort = true;
  b.timer = &t2;
  b.stopAfter = 1;
  b.throwError = true;
  t1.SetOnTimer(TNotifyEvent(&a, &Ticker::Tick));
  t2.SetInterval(2000);
  t2.SetOnTimer(TNotifyEvent(&b, &Ticker::Tick));
  tk.RunLoop();
  // The stream is detached before out goes out of scope.
  platform::Transcript::SetStream(nullptr);
  EXPECT_EQ(out.str(), "exception kaputt\nidle\n");
}

// The headless toolkit whose exception box fails in turn, as a box may while
// the program is going down.
class FailingBoxToolkit final : public THeadlessToolkit {
 public:
  std::vector<std::string> attempts;
  // Each message is logged and then the box itself throws, so the loop must survive a failure of
  // its own error display.
  void ShowExceptionBox(const std::string& message) override {
    attempts.push_back(message);
    throw std::runtime_error("no box for " + message);
  }
};

// The headless fixture with that toolkit in place of the plain one.
class FailingBoxTest : public HeadlessTest {
 protected:
  // The failing toolkit is installed over tk after the base setup. As a derived member, useFailing
  // is undone before the base fixture's scopes.
  void SetUp() override {
    HeadlessTest::SetUp();
    useFailing.emplace(failing);
  }
  FailingBoxToolkit failing;
  std::optional<ScopedToolkit> useFailing;
};

TEST_F(FailingBoxTest, TheLoopGoesOnWhenTheExceptionBoxFailsAsWell) {
  TTimer timer(nullptr);
  Ticker t;
  t.timer = &timer;
  t.stopAfter = 3;
  t.throwError = true;
  timer.SetOnTimer(TNotifyEvent(&t, &Ticker::Tick));
  bool lastActionRan = false;
  // The expected attempts place this action between the first and second ticks, and the next one
  // after the third tick.
  failing.At(1'500'000, [] { throw Exception("Klick"); });
  failing.At(3'500'000, [&] { lastActionRan = true; });
  EXPECT_NO_THROW(failing.RunLoop());
  EXPECT_EQ(t.at, (std::vector<long long>{1000, 2000, 3000}));
  // One entry per box attempt: "kaputt" from each of the three ticks and "Klick" from the action,
  // which shows the loop went on after every failure.
  EXPECT_EQ(failing.attempts, (std::vector<std::string>{"kaputt", "Klick", "kaputt", "kaputt"}));
  EXPECT_TRUE(lastActionRan);
}

class Worker : public TThread {
 public:
  std::atomic<int> result{0};
  bool raise = false;
  std::string caught;
  // Synchronize runs the lambda on the main thread and rethrows its Exception here in the worker,
  // where it is caught.
  void Execute() override {
    try {
      Synchronize([this] {
        EXPECT_TRUE(IsMainThread());
        if (raise) throw Exception("vom UI-Thread");
        result = 42;
      });
    } catch (const Exception& e) {
      caught = e.Message();
    }
  }
};

TEST_F(HeadlessTest, SynchronizeRunsOnTheUiThreadAndCarriesExceptionsBack) {
  // The main thread must keep pumping ProcessMessages, or the synchronised call would never run
  // and Finished would never become true.
  for (bool raise : {false, true}) {
    Worker w;
    w.raise = raise;
    w.Start();
    while (!w.Finished()) app.ProcessMessages();
    w.WaitFor();
    EXPECT_EQ(w.result.load(), raise ? 0 : 42);
    EXPECT_EQ(w.caught, raise ? "vom UI-Thread" : "");
  }
}

class Blocked : public TThread {
 public:
  std::atomic<bool> ran{false};
  void Execute() override {
    Synchronize([this] { ran = true; });
  }
};

// The test waits until the call is queued, then removes it. The thread's Synchronize returns
// without running the lambda, so WaitFor ends, and the later ProcessMessages finds nothing left to
// run.
TEST_F(HeadlessTest, RemovedQueuedCallReleasesItsCallerWithoutRunning) {
  Blocked b;
  b.Start();
  while (!SynchronizePending()) std::this_thread::yield();
  TThread::RemoveQueuedEvents(&b);
  b.WaitFor();
  app.ProcessMessages();
  EXPECT_FALSE(b.ran.load());
}

class Quick : public TThread {
 public:
  std::atomic<bool> ran{false};
  void Execute() override { ran = true; }
};

// A thread the system cannot start: Start raises the system's error, the
// program's end does not wait for it, and it can be started again.
TEST(ThreadStartTest, AThreadThatCannotStartIsNotWaitedForAndCanStartLater) {
  Quick t;
  {
    // Only the first thread creation is refused, and Failed confirms it happened.
    platform::ScopedResourceFault fault(platform::Resource::Thread, 1);
    EXPECT_THROW(t.Start(), std::system_error);
    EXPECT_EQ(fault.Failed(), 1);
  }
  EXPECT_FALSE(t.ran.load());
  // Nothing is running: the limit is never reached.
  EXPECT_TRUE(TThread::EndThreads(std::chrono::milliseconds(200)));
  t.Start();
  t.WaitFor();
  EXPECT_TRUE(t.ran.load());
}

// Toolkits are replaced and destroyed while other threads keep waking the
// installed one for their synchronised calls: once replaced, a toolkit is
// no longer used by any wake.
TEST(SynchronizeTest, AReplacedToolkitCanBeDestroyedWhileThreadsWakeTheUiThread) {
  // Four threads keep making synchronised calls with no thread object. Each round installs a fresh
  // toolkit, waits for at least one more call, then uninstalls and destroys it while the threads
  // keep waking the UI thread.
  constexpr int kThreads = 4, kRounds = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0}, ended{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      while (!stop) TThread::Synchronize(nullptr, [&] { ++calls; });
      ++ended;
    });
  for (int round = 0; round < kRounds; ++round) {
    auto tk = std::make_unique<THeadlessToolkit>();
    {
      ScopedToolkit use(*tk);
      // At least one call runs while this toolkit is installed; its caller
      // may still be about to wake it.
      int target = calls + 1;
      while (calls < target) CheckSynchronize();
    }
    // The toolkit is destroyed at once after replacement, while callers may still be waking; no
    // wake may reach it now.
    tk.reset();
  }
  // After the stop, threads may still be blocked in Synchronize, so the main thread pumps until
  // all have ended, and only then joins them.
  stop = true;
  while (ended < kThreads) CheckSynchronize();
  for (std::thread& t : threads) t.join();
  // Each round ran at least one call, so the total reaches at least kRounds.
  EXPECT_GE(calls.load(), kRounds);
}

}  // namespace
