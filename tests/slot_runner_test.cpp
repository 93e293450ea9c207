// The slot runner over real child processes of this test program, and its
// limit on the virtual clock over scripted children.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Process.h"
#include "tests/support/Child.h"
#include "tests/support/ProcessChildren.h"
#include "tools/station/SlotRunner.h"

namespace {

using qvtest::ChildCall;
using station::Slot;
using station::SlotResult;

// What a run told, as the station's transcript would show it.
struct Recorder : station::ISlotEvents {
  std::vector<std::string> transcript;
  std::map<int, std::vector<std::string>> lines;
  int running = 0;
  int mostAtOnce = 0;
  std::function<void(int, const std::string&)> onLine;

  void Begin(int slot) override {
    transcript.push_back("slot " + std::to_string(slot) + " begin");
    mostAtOnce = std::max(mostAtOnce, ++running);
  }
  void Line(int slot, platform::ChildStream, const std::string& text) override {
    transcript.push_back("slot " + std::to_string(slot) + " " + text);
    lines[slot].push_back(text);
    if (onLine) onLine(slot, text);
  }
  void End(int slot, const SlotResult& r) override {
    transcript.push_back("slot " + std::to_string(slot) + " end " + std::to_string(r.code));
    --running;
  }
};

station::RunOptions Options(int jobs, std::int64_t limitMs = 0) {
  station::RunOptions o;
  o.program = platform::OwnProgramPath();
  o.jobs = jobs;
  o.limitMs = limitMs;
  return o;
}

std::vector<std::string> Numbered(const std::string& tag, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(tag + " " + std::to_string(i));
  return v;
}

struct Expect {
  int code;
  const char* reason;
};

struct BenchCase {
  const char* name;
  std::vector<Slot> slots;
  int jobs;
  std::int64_t limitMs;
  std::vector<Expect> results;
};

Slot Lines(int n, int code, const std::string& tag) {
  return Slot{tag, ChildCall("lines", {std::to_string(n), std::to_string(code), tag}), {}};
}
Slot Hang(const std::string& tag) { return Slot{tag, ChildCall("hang"), {}}; }
Slot Blast(const std::string& tag) { return Slot{tag, ChildCall("blast", {"1048576", tag}), {}}; }

class SlotBench : public testing::TestWithParam<BenchCase> {};

// Each slot's own lines arrive whole and in order, each slot ends as its
// process did, and the summary counts them.
TEST_P(SlotBench, ResultsAndLines) {
  const BenchCase& c = GetParam();
  auto children = platform::NewSystemChildren();
  platform::RealClock clock;
  Recorder rec;
  station::Summary sum = station::RunSlots(*children, clock, c.slots, Options(c.jobs, c.limitMs), rec);

  ASSERT_EQ(sum.results.size(), c.slots.size());
  int ok = 0;
  for (std::size_t i = 0; i < c.slots.size(); ++i) {
    const SlotResult& r = sum.results[i];
    EXPECT_TRUE(r.started) << c.slots[i].name;
    EXPECT_EQ(r.code, c.results[i].code) << c.slots[i].name;
    EXPECT_EQ(r.reason, c.results[i].reason) << c.slots[i].name;
    ok += r.Ok() ? 1 : 0;
    const std::vector<std::string>& args = c.slots[i].args;
    const auto& got = rec.lines[static_cast<int>(i)];
    if (args[1] == "lines") {
      EXPECT_EQ(got, Numbered(c.slots[i].name, std::stoi(args[2]))) << c.slots[i].name;
    } else if (args[1] == "blast") {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back(), c.slots[i].name + " done");
      for (std::size_t k = 0; k + 1 < got.size(); ++k)
        ASSERT_EQ(got[k].substr(0, c.slots[i].name.size() + std::to_string(k).size() + 2),
                  c.slots[i].name + " " + std::to_string(k) + " ")
            << "line " << k;
    }
  }
  EXPECT_EQ(sum.ok, ok);
  EXPECT_EQ(sum.failed, static_cast<int>(c.slots.size()) - ok);
  EXPECT_EQ(sum.notStarted, 0);
  EXPECT_LE(rec.mostAtOnce, c.jobs);
  EXPECT_EQ(rec.running, 0);
  // Each slot's begin comes before its lines, its end after them.
  for (std::size_t i = 0; i < c.slots.size(); ++i) {
    std::string tag = "slot " + std::to_string(i) + " ";
    int begin = -1, end = -1, lastLine = -1;
    for (int k = 0; k < static_cast<int>(rec.transcript.size()); ++k) {
      const std::string& t = rec.transcript[static_cast<std::size_t>(k)];
      if (t.rfind(tag, 0) != 0) continue;
      if (t == tag + "begin")
        begin = k;
      else if (t.rfind(tag + "end ", 0) == 0)
        end = k;
      else
        lastLine = k;
    }
    EXPECT_GE(begin, 0);
    EXPECT_GT(end, std::max(begin, lastLine));
  }
}

std::vector<Slot> Many(int n) {
  std::vector<Slot> s;
  for (int i = 0; i < n; ++i) s.push_back(Lines(100, i % 5 == 4 ? 3 : 0, "s" + std::to_string(i)));
  return s;
}
std::vector<Expect> ManyExpect(int n) {
  std::vector<Expect> e;
  for (int i = 0; i < n; ++i) e.push_back(Expect{i % 5 == 4 ? 3 : 0, ""});
  return e;
}

INSTANTIATE_TEST_SUITE_P(
    Slots, SlotBench,
    testing::Values(
        BenchCase{"PrintsAndExits0", {Lines(5, 0, "a")}, 1, 0, {{0, ""}}},
        BenchCase{"Exits3", {Lines(2, 3, "a"), Lines(2, 0, "b")}, 2, 0, {{3, ""}, {0, ""}}},
        // The hanging slot waits for input that never ends: only the limit
        // ends it. The others end long before any limit.
        BenchCase{"HangEndsAtLimit", {Hang("h"), Lines(3, 0, "a")}, 2, 300, {{1, "time limit"}, {0, ""}}},
        BenchCase{"MegabyteWhileOthersRun",
                  {Blast("big"), Lines(200, 0, "a"), Lines(200, 0, "b"), Blast("big2")},
                  3,
                  0,
                  {{0, ""}, {0, ""}, {0, ""}, {0, ""}}},
        BenchCase{"EightAtFour", Many(8), 4, 0, ManyExpect(8)},
        BenchCase{"ThirtyTwoAtFour", Many(32), 4, 0, ManyExpect(32)}),
    [](const testing::TestParamInfo<BenchCase>& i) { return std::string(i.param.name); });

// A slot process killed from outside fails; the others run to their end.
TEST(SlotRunner, SlotKilledFromOutsideFailsOthersFinish) {
  auto children = platform::NewSystemChildren();
  platform::RealClock clock;
  Recorder rec;
  rec.onLine = [](int, const std::string& text) {
    if (text.rfind("pid ", 0) == 0) qvtest::KillFromOutside(std::stoll(text.substr(4)));
  };
  std::vector<Slot> slots{Lines(50, 0, "a"), Hang("victim"), Lines(50, 0, "b"), Lines(50, 0, "c")};
  station::Summary sum = station::RunSlots(*children, clock, slots, Options(4), rec);
  EXPECT_EQ(sum.ok, 3);
  EXPECT_EQ(sum.failed, 1);
  EXPECT_FALSE(sum.results[1].Ok());
  EXPECT_NE(sum.results[1].code, 0);
  for (int i : {0, 2, 3}) EXPECT_EQ(rec.lines[i].size(), 50u) << i;
}

TEST(SlotRunner, StartFailureFailsThatSlotOnly) {
  auto children = platform::NewSystemChildren();
  platform::RealClock clock;
  Recorder rec;
  station::RunOptions o = Options(2);
  o.program = qvtest::MakeTempDir() + "/missing";
  std::vector<Slot> slots{Lines(1, 0, "a")};
  station::Summary sum = station::RunSlots(*children, clock, slots, o, rec);
  EXPECT_EQ(sum.failed, 1);
  EXPECT_FALSE(sum.results[0].started);
  EXPECT_EQ(sum.results[0].reason.rfind("cannot start: ", 0), 0u) << sum.results[0].reason;
  EXPECT_EQ(rec.transcript, (std::vector<std::string>{"slot 0 begin", "slot 0 end 1"}));
}

}  // namespace
