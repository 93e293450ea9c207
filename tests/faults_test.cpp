// The fault registry: one entry a fault, in FaultId order, and the checks of
// a fault as a command line gives it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "emulator/Faults.h"

namespace {

using emulator::FaultId;

TEST(FaultRegistryTest, OneEntryPerFaultInIdOrderWithItsSweepInsideItsRange) {
  std::set<std::string_view> names;
  std::size_t i = 0;
  for (const auto& f : emulator::FaultRegistry()) {
    SCOPED_TRACE(std::string(f.name));
    EXPECT_EQ(static_cast<std::size_t>(f.id), i++);
    EXPECT_TRUE(names.insert(f.name).second) << "listed twice";
    EXPECT_FALSE(f.doc.empty());
    EXPECT_EQ(emulator::FindFault(f.name), &f);
    if (!f.takesN) {
      EXPECT_TRUE(f.sweep.over == emulator::SweepOver::Once || f.sweep.over == emulator::SweepOver::None);
      continue;
    }
    EXPECT_LE(f.min, f.max);
    EXPECT_NE(f.sweep.over, emulator::SweepOver::Once) << "a fault with N is swept at positions";
    if (f.sweep.over == emulator::SweepOver::Range) {
      EXPECT_GE(f.sweep.from, f.min);
      EXPECT_LE(f.sweep.to, f.max);
    }
    for (int v : f.sweep.values) {
      EXPECT_GE(v, f.min);
      EXPECT_LE(v, f.max);
    }
  }
  EXPECT_EQ(emulator::FaultInfo(FaultId::Drop).name, "drop");
  EXPECT_EQ(emulator::FaultInfo(FaultId::Drop).side, emulator::FaultSide::Line);
}

struct ParseRow {
  const char* text;
  const char* error;  // nullptr: accepted
  FaultId id;
  int n;
};

TEST(FaultRegistryTest, ParseChecksNameAndNumberFully) {
  const ParseRow rows[] = {
      {"no-dsr", nullptr, FaultId::NoDsr, 0},
      {"echo-wrong=3", nullptr, FaultId::EchoWrong, 3},
      {"store-wrong=0", nullptr, FaultId::StoreWrong, 0},
      {"store-wrong=119", nullptr, FaultId::StoreWrong, 119},
      {"devtype=0x21", nullptr, FaultId::Devtype, 0x21},
      {"drop=2", nullptr, FaultId::Drop, 2},
      {"store-wrong=abc", "fault store-wrong=N needs N from 0 to 119, not abc", {}, 0},
      {"store-wrong=120", "fault store-wrong=N needs N from 0 to 119, not 120", {}, 0},
      {"store-wrong=", "fault store-wrong=N needs N from 0 to 119", {}, 0},
      {"store-wrong", "fault store-wrong=N needs N from 0 to 119", {}, 0},
      {"dump-size=-5", "fault dump-size=N needs N from 0 to 100000, not -5", {}, 0},
      {"echo-wrong=0", "fault echo-wrong=N needs N from 1 to 1320, not 0", {}, 0},
      {"echo-wrong=3x", "fault echo-wrong=N needs N from 1 to 1320, not 3x", {}, 0},
      {"long-field=2000000000", "fault long-field=N needs N from 1 to 1000, not 2000000000", {}, 0},
      {"long-field=99999999999999999999",
       "fault long-field=N needs N from 1 to 1000, not 99999999999999999999",
       {},
       0},
      {"drop=0", "fault drop=N needs N from 1 to 1000000, not 0", {}, 0},
      {"no-dsr=1", "fault no-dsr takes no number", {}, 0},
      {"no-such", "unknown fault no-such", {}, 0},
      {"", "unknown fault ", {}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    emulator::TFaultParse p = emulator::CheckFault(row.text);
    if (row.error == nullptr) {
      ASSERT_TRUE(p.fault.has_value()) << p.error;
      EXPECT_EQ(p.fault->id, row.id);
      EXPECT_EQ(p.fault->n, row.n);
      EXPECT_EQ(p.error, "");
      EXPECT_EQ(emulator::FaultError(row.text), "");
    } else {
      EXPECT_FALSE(p.fault.has_value());
      EXPECT_EQ(p.error, row.error);
      EXPECT_EQ(p.error.find('\n'), std::string::npos);
      EXPECT_EQ(emulator::FaultError(row.text), row.error);
      EXPECT_THROW(emulator::ParseFault(row.text), std::invalid_argument);
    }
  }
}

TEST(FaultRegistryTest, AListRefusesAFaultGivenTwiceAndItsFirstBadEntry) {
  struct Row {
    std::vector<std::string> texts;
    const char* error;
    std::size_t count;
  } rows[] = {
      {{"no-dsr", "echo-wrong=3", "drop=9"}, "", 3},
      {{}, "", 0},
      {{"echo-wrong=3", "no-dsr", "echo-wrong=4"}, "fault echo-wrong given twice", 0},
      {{"no-dsr", "no-dsr"}, "fault no-dsr given twice", 0},
      {{"no-dsr", "store-wrong=120", "no-dsr"}, "fault store-wrong=N needs N from 0 to 119, not 120", 0},
  };
  for (const auto& row : rows) {
    emulator::TFaultsParse p = emulator::ParseFaults(row.texts);
    EXPECT_EQ(p.error, row.error);
    EXPECT_EQ(p.faults.size(), row.count);
  }
}

TEST(FaultRegistryTest, EveryFormListsEveryFaultOnce) {
  const std::string md = emulator::FaultTableMarkdown();
  const std::string text = emulator::FaultTableText();
  const std::string json = emulator::FaultJsonLines();
  const auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  const auto n = static_cast<long>(emulator::FaultRegistry().size());
  EXPECT_EQ(lines(md), n + 2);  // the head and its rule
  EXPECT_EQ(lines(text), n);
  EXPECT_EQ(lines(json), n);
  for (const auto& f : emulator::FaultRegistry()) {
    const std::string usage = std::string(f.name) + (f.takesN ? "=N" : "");
    EXPECT_NE(md.find("| `" + usage + "` |"), std::string::npos) << usage;
    EXPECT_NE(json.find("{\"name\": \"" + std::string(f.name) + "\","), std::string::npos) << f.name;
  }
}

}  // namespace
