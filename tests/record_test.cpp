// The run record: its JSON line read back with the JSON library field by
// field, texts of any bytes, appends of several processes to one file, the
// check before the board is touched, and the digest and decoding it uses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "record/RunRecord.h"
#include "record/Sha256.h"
#include "record/TextDecode.h"
#include "tests/support/Child.h"

namespace {

using namespace record;
using nlohmann::json;
using patchfile::TLenientKind;

// Reads the whole file in binary mode, so CR, LF and high bytes come back exactly as they were
// written.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Splits at each '\n' and drops the final empty piece: "a\nb\n" gives {"a","b"} with start ending
// at 4, the text's size.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // A torn last record such as "a\nb" leaves start at 2 against a size of 3, so this check fails
  // instead of dropping the fragment without notice.
  EXPECT_EQ(start, text.size()) << "the file ends inside a line";
  return lines;
}

// ---- Digest and decoding ---------------------------------------------------

TEST(Sha256Test, StandardVectors) {
  // The empty input, "abc" and the 56-byte input are each compared with a fixed lowercase hex
  // digest.
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // One million "a" in pieces that straddle the 64-byte blocks.
  Sha256 h;
  // Each 1000-byte Update is 15 whole blocks plus 40 bytes, so the hasher has to carry a partial
  // block across almost every call.
  const std::string piece(1000, 'a');
  for (int i = 0; i < 1000; ++i) h.Update(piece.data(), piece.size());
  std::array<std::uint8_t, 32> d = h.Final();
  // Each byte becomes two digits, high nibble first: 0xab gives "ab".
  std::string hex;
  for (std::uint8_t b : d) {
    static const char kDigits[] = "0123456789abcdef";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  EXPECT_EQ(hex, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // The one-shot digest of the same million bytes must match the incremental one.
  EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')), hex);
}

TEST(Sha256Test, FileDigestIsTheDigestOfItsBytes) {
  const std::string dir = qvtest::MakeTempDir();
  // Holds CR LF line ends and bytes above 0x7f, so any text-mode translation would show up as a
  // different digest.
  const std::string bytes = "12;1\r\n40;255\r\n41;0E750\x1a\xff\x00tail";
  qvtest::WriteFile(dir + "/p.ini", bytes);
  std::string hex, why;
  ASSERT_TRUE(Sha256OfFile(dir + "/p.ini", hex, why)) << why;
  EXPECT_EQ(hex, Sha256Hex(bytes));
  // A file that cannot be opened returns false and fills the reason.
  EXPECT_FALSE(Sha256OfFile(dir + "/missing.ini", hex, why));
  EXPECT_FALSE(why.empty());
}

// Text that is valid UTF-8 passes through unchanged; other text is read as Windows-1252 and
// converted to UTF-8.
TEST(TextDecodeTest, ValidUtf8StaysOtherTextIsWindows1252) {
  struct Row {
    std::string in, out;
    bool valid;
  };
  const Row rows[] = {
      {"LCD 4x20", "LCD 4x20", true},
      {"Gr\xC3\xB6\xC3\x9F"
       "e",
       "Gr\xC3\xB6\xC3\x9F"
       "e",
       true},
      {"Gr\xF6\xDF"
       "e",
       "Gr\xC3\xB6\xC3\x9F"
       "e",
       false},
      // Every row of 0x80..0x9F that differs from Latin-1, and the unassigned ones.
      {"\x80\x81\x8A\x9F", "\xE2\x82\xAC\xC2\x81\xC5\xA0\xC5\xB8", false},
      {"\xC3", "\xC3\x83", false},                                              // cut short
      {"\xC0\xAF", "\xC3\x80\xC2\xAF", false},                                  // overlong
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC", false},                  // surrogate
      {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xE2\x82\xAC\xE2\x82\xAC", false},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},                           // four bytes
      {"\x01\x1F\x7F", "\x01\x1F\x7F", true},
  };
  // For every row, the validity verdict and the converted text must match, and the converted text
  // must itself be valid UTF-8.
  for (const Row& r : rows) {
    EXPECT_EQ(IsValidUtf8(r.in), r.valid) << r.in;
    EXPECT_EQ(WindowText(r.in), r.out) << r.in;
    EXPECT_TRUE(IsValidUtf8(WindowText(r.in))) << r.in;
  }
}

// ---- The record as a JSON line --------------------------------------------

ImageValues Ramp(std::int32_t base) {
  // Value i is base+i at even indexes and base−i at odd ones; Ramp(0) starts 0, -1, 2, -3, and
  // Ramp(5)[119] is -114.
  ImageValues v{};
  for (int i = 0; i < ImageLength; ++i) v[i] = base + i * (i % 2 ? -1 : 1);
  return v;
}

// Every field holds a value that is not its default, so a field missing from the JSON or written
// under the wrong key fails the round trip.
RunRecord FullRecord() {
  RunRecord r;
  // The 999 ms part checks that milliseconds reach the time text.
  r.Time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000999));
  r.ToolName = "quorvaltine-cli";
  r.ToolVersion = "1.0.0";
  r.Host = "werkbank-3";
  r.Task = "patch";
  r.Port = "/dev/ttyUSB0";
  r.Adapter.Serial = "A10K3XYZ";
  r.Adapter.UsbPath = "1-1.4";
  r.Identity = RecordIdentity{7, 1, "LCD 4x20"};
  r.Patch = RecordPatch{"Quorvaltine.ini", Sha256Hex("12;1E49")};
  r.Before = Ramp(0);
  ImageValues sent = Ramp(0);
  sent[12] = 1;
  sent[40] = -255;
  r.Sent = sent;
  r.Changed = Changes(*r.Before, sent);
  r.Stored = true;
  r.Verified = false;
  // The second note's text holds a line end, which has to be escaped inside the single JSON line.
  r.Notes = {{1, "x10", TLenientKind::lkAfterValue}, {3, " 7\n40", TLenientKind::lkBeforeSeparator}};
  r.Exit = 1;
  r.Boxes = {"Konfiguration erfolgreich gelesen!", "Die Prüfung ergab\n\neinen Unterschied!"};
  // This value is above 2^31, so it only survives if the duration is written as a 64-bit number.
  r.DurationMs = 12345678901;
  return r;
}

std::vector<std::int32_t> AsVector(const ImageValues& v) {
  return std::vector<std::int32_t>(v.begin(), v.end());
}

TEST(RunRecordTest, EveryFieldReadsBackAsWritten) {
  const RunRecord r = FullRecord();
  const std::string line = ToJsonLine(r);
  // The record ends in its only '\n', so a file of records splits into lines one to one.
  ASSERT_EQ(line.back(), '\n');
  ASSERT_EQ(line.find('\n'), line.size() - 1) << "one record, one line";
  const json j = json::parse(line);

  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The set of keys must match exactly, which catches both missing keys and extra ones.
  EXPECT_EQ(
      std::set<std::string>(keys.begin(), keys.end()),
      (std::set<std::string>{"time", "tool", "host", "task", "port", "adapter", "identity", "patch", "before",
                             "sent", "changed", "stored", "verified", "notes", "result", "duration_ms"}));
  EXPECT_EQ(j["time"], "2023-11-14T22:13:20.999Z");
  EXPECT_EQ(j["tool"], (json{{"name", "quorvaltine-cli"}, {"version", "1.0.0"}}));
  EXPECT_EQ(j["host"], "werkbank-3");
  EXPECT_EQ(j["task"], "patch");
  EXPECT_EQ(j["port"], "/dev/ttyUSB0");
  EXPECT_EQ(j["adapter"], (json{{"serial", "A10K3XYZ"}, {"usbPath", "1-1.4"}}));
  EXPECT_EQ(j["identity"], (json{{"type", 7}, {"language", 1}, {"text", "LCD 4x20"}}));
  EXPECT_EQ(j["patch"], (json{{"file", "Quorvaltine.ini"}, {"sha256", Sha256Hex("12;1E49")}}));
  EXPECT_EQ(j["before"].get<std::vector<std::int32_t>>(), AsVector(*r.Before));
  EXPECT_EQ(j["sent"].get<std::vector<std::int32_t>>(), AsVector(*r.Sent));
  EXPECT_EQ(j["changed"], json::parse("[[12, 12, 1], [40, 40, -255]]"));
  EXPECT_EQ(j["stored"], true);
  EXPECT_EQ(j["verified"], false);
  EXPECT_EQ(j["notes"], json::parse(R"([{"line": 1, "kind": "after-value", "text": "x10"},
                                         {"line": 3, "kind": "before-separator", "text": " 7\n40"}])"));
  EXPECT_EQ(j["result"]["exit"], 1);
  EXPECT_EQ(j["result"]["boxes"].get<std::vector<std::string>>(), r.Boxes);
  EXPECT_EQ(j["duration_ms"].get<std::int64_t>(), 12345678901);
}

TEST(RunRecordTest, WhatARunDidNotReachIsNull) {
  RunRecord r = FullRecord();
  // A stage the run never reached is written as null rather than left out, so every record carries
  // the same keys.
  r.Port.reset();
  r.Adapter = {};
  r.Identity.reset();
  r.Patch.reset();
  r.Before.reset();
  r.Sent.reset();
  r.Changed.clear();
  r.Stored = false;
  r.Verified.reset();
  r.Notes.clear();
  r.Boxes.clear();
  const json j = json::parse(ToJsonLine(r));
  for (const char* key : {"port", "identity", "patch", "before", "sent", "verified"})
    EXPECT_TRUE(j[key].is_null()) << key;
  // The adapter stays an object with both members null, and empty lists stay empty arrays.
  EXPECT_EQ(j["adapter"], (json{{"serial", nullptr}, {"usbPath", nullptr}}));
  EXPECT_EQ(j["changed"], json::array());
  EXPECT_EQ(j["notes"], json::array());
  EXPECT_EQ(j["stored"], false);
  EXPECT_EQ(j["result"], (json{{"exit", 1}, {"boxes", json::array()}}));
  r.Verified = true;
  EXPECT_EQ(json::parse(ToJsonLine(r))["verified"], true);
}

TEST(RunRecordTest, BytesOfTheBoardAndTheFileNeverBreakTheLine) {
  // Control bytes, an escape sequence, quotes, a backslash, a line end and
  // every byte of the upper half: the window shows them in Windows-1252.
  std::string text = "\x01\x1b[31m\"\\\n\t\x7f";
  // Builds all 128 bytes from 0x80 to 0xFF, none of which is valid UTF-8 on its own.
  std::string high;
  for (int b = 0x80; b <= 0xFF; ++b) high += static_cast<char>(b);
  RunRecord r = FullRecord();
  r.Identity->Text = text + high.substr(0, 16);
  r.Patch->File = "Patch \xE4.ini";
  r.Notes = {{2, "\xFF\xC3(" + high, TLenientKind::lkAfterValue}};
  r.Boxes = {"Erwartet \"LCD\", die Platine meldet \"\xC4\x81\x90\""};
  r.Host = "\xE9t\xE9";
  std::string line;
  // Writing must not throw on these bytes; each text goes through the Windows-1252 conversion
  // first.
  ASSERT_NO_THROW(line = ToJsonLine(r));
  // The '\n' inside the identity text must be escaped, so the record still ends in its only line
  // end.
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  json j;
  ASSERT_NO_THROW(j = json::parse(line));
  EXPECT_EQ(j["identity"]["text"], FromWindows1252(text + high.substr(0, 16)));
  EXPECT_EQ(j["patch"]["file"], "Patch \xC3\xA4.ini");
  EXPECT_EQ(j["notes"][0]["text"], FromWindows1252("\xFF\xC3(" + high));
  EXPECT_EQ(j["result"]["boxes"][0], "Erwartet \"LCD\", die Platine meldet \"\xC3\x84\xC2\x81\xC2\x90\"");
  EXPECT_EQ(j["host"], "\xC3\xA9t\xC3\xA9");
}

TEST(RunRecordTest, TimeIsUtcWithMilliseconds) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  struct Row {
    long long ms;
    const char* text;
  };
  // Each epoch millisecond count must give the matching UTC text with exactly three fractional
  // digits; 1999 µs truncates to .001, not .002.
  for (const Row& row :
       {Row{0, "1970-01-01T00:00:00.000Z"}, Row{951782400123, "2000-02-29T00:00:00.123Z"},
        Row{1700000000999, "2023-11-14T22:13:20.999Z"}, Row{4102444799001, "2099-12-31T23:59:59.001Z"}})
    EXPECT_EQ(IsoUtcMs(system_clock::time_point(milliseconds(row.ms))), row.text);
  // Below a millisecond is cut, not rounded.
  EXPECT_EQ(IsoUtcMs(system_clock::time_point(
                std::chrono::duration_cast<system_clock::duration>(std::chrono::microseconds(1999)))),
            "1970-01-01T00:00:00.001Z");
}

TEST(RunRecordTest, ChangesListEveryDifferingIndexInOrder) {
  // Ramp(5) gives a[0] = 5, which is why the first change below is {0, 5, -1}.
  ImageValues a = Ramp(5), b = a;
  EXPECT_TRUE(Changes(a, b).empty());
  b[119] = 0;
  b[0] = -1;
  b[64] = a[64];  // set to what it was: no change
  // Changes come in index order even though b[119] was set before b[0], and index 64 is left out
  // because it holds its old value.
  EXPECT_EQ(Changes(a, b), (std::vector<ValueChange>{{0, 5, -1}, {119, a[119], 0}}));
}

// ---- Appending -------------------------------------------------------------

TEST(RecordFileTest, AppendsWholeLinesAndKeepsWhatIsThere) {
  const std::string path = qvtest::MakeTempDir() + "/runs.jsonl";
  qvtest::WriteFile(path, "{\"earlier\":1}\n");
  std::string why;
  // The append check passes for an existing file and leaves the earlier line in place.
  ASSERT_TRUE(CanAppend(path, why)) << why;
  RunRecord r = FullRecord();
  ASSERT_TRUE(Append(path, r, why)) << why;
  r.Task = "read";
  ASSERT_TRUE(Append(path, r, why)) << why;
  std::vector<std::string> lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "{\"earlier\":1}");
  // The appended line is byte for byte what ToJsonLine produced.
  EXPECT_EQ(lines[1] + "\n", ToJsonLine(FullRecord()));
  EXPECT_EQ(json::parse(lines[2])["task"], "read");
}

TEST(RecordFileTest, AFileThatCannotBeAppendedToSaysWhy) {
  const std::string dir = qvtest::MakeTempDir();
  qvtest::WriteFile(dir + "/plain", "x");
  std::filesystem::create_directory(dir + "/sub");
  struct Row {
    const char* name;
    std::string path;
  };
  for (const Row& row :
       {Row{"a directory", dir + "/sub"}, Row{"in a missing directory", dir + "/none/runs.jsonl"},
        Row{"below a plain file", dir + "/plain/runs.jsonl"}}) {
    SCOPED_TRACE(row.name);
    std::string why;
    // A directory, a path under a missing directory and a path under a plain file must each be
    // refused by the check.
    EXPECT_FALSE(CanAppend(row.path, why));
    EXPECT_NE(why.find("Das Protokoll \"" + row.path + "\" kann nicht fortgeschrieben werden: "),
              std::string::npos)
        << why;
    // The text after the colon has to be non-empty, so the system's own reason follows the fixed
    // German prefix.
    EXPECT_GT(why.size(), why.find(": ") + 2) << "names the system's reason";
    EXPECT_EQ(why.find('\n'), std::string::npos) << "one line";
    std::string why2;
    EXPECT_FALSE(Append(row.path, FullRecord(), why2));
    // Append refuses the same paths with the same reason that the check gave.
    EXPECT_EQ(why2, why);
  }
  // A refused append leaves the directory and the plain file as they were.
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/sub"));
  EXPECT_EQ(ReadFile(dir + "/plain"), "x");
}

constexpr int kRecordsPerWriter = 500;

// Appends kRecordsPerWriter records tagged with the writer's name, each some
// kilobytes long, once both writers are ready.
QV_CHILD(append_records) {
  // Arguments, in order: the record file, the one-letter tag and the directory both writers use to
  // meet.
  const std::string path = args.at(0), tag = args.at(1), dir = args.at(2);
  // Each writer creates its ready file, then waits up to 60 s until both are there, so that both
  // processes append at the same time.
  qvtest::WriteFile(dir + "/ready-" + tag, "");
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()) < 2 &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
  RunRecord r = FullRecord();
  for (int i = 0; i < kRecordsPerWriter; ++i) {
    r.Host = tag;
    r.DurationMs = i;
    // Box lengths run from 1000 to 1000 + 37·499 = 19463 bytes, so the appends differ in size and
    // span many kilobytes.
    r.Boxes = {std::string(static_cast<std::size_t>(1000 + 37 * i), tag[0])};
    std::string why;
    // On failure the child prints the reason and exits with 1, and the parent shows that output
    // with its assertion.
    if (!Append(path, r, why)) {
      std::printf("%s\n", why.c_str());
      return 1;
    }
  }
  return 0;
}

TEST(RecordFileTest, TwoProcessesAppendingAtOnceGiveWholeLines) {
  const std::string dir = qvtest::MakeTempDir();
  const std::string path = dir + "/runs.jsonl";
  qvtest::ChildResult a, b;
  std::filesystem::create_directory(dir + "/sync");
  // Each thread runs one child process and blocks until it exits, so the two processes run side by
  // side.
  std::thread ta([&] { a = qvtest::RunChild("append_records", {path, "A", dir + "/sync"}); });
  std::thread tb([&] { b = qvtest::RunChild("append_records", {path, "B", dir + "/sync"}); });
  ta.join();
  tb.join();
  ASSERT_EQ(a.exitCode, 0) << a.output;
  ASSERT_EQ(b.exitCode, 0) << b.output;
  std::vector<std::string> lines = Lines(ReadFile(path));
  // Both writers' 500 records must appear, 1000 lines in all, with no torn or merged line, which
  // Lines would flag.
  ASSERT_EQ(lines.size(), 2u * kRecordsPerWriter);
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    json j;
    ASSERT_NO_THROW(j = json::parse(line)) << line.substr(0, 200);
    const std::string tag = j["host"];
    const int i = j["duration_ms"];
    // The box length must match the record's own index, so a line built from parts of two records
    // fails here.
    EXPECT_EQ(j["result"]["boxes"][0], std::string(static_cast<std::size_t>(1000 + 37 * i), tag[0]));
    // Tags are one letter, so tag plus index, such as "A12", identifies one record; 1000 distinct
    // keys means no record was lost or written twice.
    seen.insert(tag + std::to_string(i));
  }
  EXPECT_EQ(seen.size(), 2u * kRecordsPerWriter) << "every record once";
}

}  // namespace
