// The entry pass's notes on what it took leniently: which stretches of an
// entry give a note, on which line and with which text, and that collecting
// them never changes what the pass reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "patch/PatchText.h"
#include "protocol/ConfigImage.h"

namespace {

using namespace patchfile;

using TValues = std::int32_t[ImageLength];

void Fill(TValues& values) {
  for (int i = 0; i < ImageLength; ++i) values[i] = 1000 + i;
}

// The body with its end mark and the checksum the run would verify.
std::string WithChecksum(const std::string& body) {
  std::string probe = body + "E0";
  TMemorySource src(reinterpret_cast<const std::uint8_t*>(probe.data()), probe.size());
  TPatchText text(src);
  return body + "E" + std::to_string(CheckPatchText(text).Sum);
}

struct TApplied {
  TEntriesOutcome Outcome;
  std::vector<TLenientNote> Notes;
  TValues Values;
};

// Both passes as the run makes them, over the bytes of one file.
TApplied ApplyFile(const std::string& file) {
  TApplied a;
  Fill(a.Values);
  std::vector<std::uint8_t> verified;
  TMemorySource first(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
  EXPECT_EQ(VerifyPatchSource(first, verified).Result, TChecksumResult::crMatch) << file;
  TMemorySource second(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
  a.Outcome = ApplyVerifiedSource(second, verified, a.Values, a.Notes);
  return a;
}

constexpr TLenientKind kSep = TLenientKind::lkBeforeSeparator;
constexpr TLenientKind kBefore = TLenientKind::lkBeforeValue;
constexpr TLenientKind kAfter = TLenientKind::lkAfterValue;

struct TNoteRow {
  std::string name;
  std::string body;  // the file before its end mark and checksum
  int index;         // an index to check, and its value
  std::int32_t value;
  std::vector<TLenientNote> notes;
};

TEST(PatchNotesTest, EachLenientStretchGivesItsLineAndText) {
  const std::vector<TNoteRow> rows = {
      {"value on the next line", "12;\n40;255\n41;0", 12, 40, {{1, "\n", kBefore}, {2, ";255", kAfter}}},
      {"index and value lines apart", "12 7\n40;255\n41;0", 12, 255, {{1, " 7\n40", kSep}}},
      {"hex value", "12;0x10\n41;0", 12, 0, {{1, "x10", kAfter}}},
      {"decimal comma", "12;1\n40;1,5\n41;0", 40, 1, {{2, ",5", kAfter}}},
      {"carriage returns and blank lines", "\r\n\r\n12;1\r\n\r\n40;1,5", 40, 1, {{5, ",5", kAfter}}},
      {"letters after the index", "12abc;7", 12, 7, {{1, "abc", kSep}}},
      {"separator on the next line", "3;1\n12\n;7", 12, 7, {{2, "\n", kSep}}},
      {"blank lines before the value", "12; \n\n 5\n41;0", 12, 5, {{1, " \n\n ", kBefore}}},
      {"bytes of the file's code page", "12;1 \xE4\xFF\n41;0", 12, 1, {{1, " \xE4\xFF", kAfter}}},
      {"a later entry's note", "1;1\n2;2\n3;3\n4;4 ;)", 4, 4, {{4, " ;)", kAfter}}},
      {"clean file", "12;1\n40;255\n41;0", 40, 255, {}},
      {"blanks and tabs around the numbers", "12 ;\t1 \n 40; 255\t\n41;-3 ", 41, -3, {}},
      {"signed value", "12;+5", 12, 5, {}},
  };
  for (const TNoteRow& r : rows) {
    SCOPED_TRACE(r.name);
    TApplied a = ApplyFile(WithChecksum(r.body));
    EXPECT_EQ(a.Outcome.Result, TEntriesResult::erApplied);
    EXPECT_EQ(a.Values[r.index], r.value);
    ASSERT_EQ(a.Notes.size(), r.notes.size());
    for (std::size_t i = 0; i < r.notes.size(); ++i) {
      EXPECT_EQ(a.Notes[i].Line, r.notes[i].Line) << i;
      EXPECT_EQ(a.Notes[i].Text, r.notes[i].Text) << i;
      EXPECT_EQ(a.Notes[i].Kind, r.notes[i].Kind) << i;
    }
  }
}

TEST(PatchNotesTest, NothingAfterTheEndMarkIsNoted) {
  // The checksum line and whatever follows it are never read by the entry pass.
  const std::string file = WithChecksum("12;1\n41;0") + " x,y\n99;;\n7 q;1z\n";
  TApplied a = ApplyFile(file);
  EXPECT_EQ(a.Outcome.Result, TEntriesResult::erApplied);
  EXPECT_TRUE(a.Notes.empty());
}

TEST(PatchNotesTest, NotesOfEntriesBeforeAFaultAreKept) {
  const std::string text = "12;0x10\n40";
  TMemorySource src(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  TPatchText patch(src);
  TValues values;
  Fill(values);
  std::vector<TLenientNote> notes;
  EXPECT_EQ(ApplyPatchText(patch, values, notes).Result, TEntriesResult::erMalformed);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Line, 1);
  EXPECT_EQ(notes[0].Text, "x10");
}

TEST(PatchNotesTest, TranscriptLineKeepsTheNoteOnOneLine) {
  EXPECT_EQ(FormatLenientNote({1, " 7\n40", kSep}), "note 1  7\\n40");
  EXPECT_EQ(FormatLenientNote({12, "x\\10", kAfter}), "note 12 x\\\\10");
  EXPECT_STREQ(LenientKindName(kSep), "before-separator");
  EXPECT_STREQ(LenientKindName(kBefore), "before-value");
  EXPECT_STREQ(LenientKindName(kAfter), "after-value");
}

// ---- Collecting notes reads exactly what the plain pass reads ------------

// Texts near the format: entries with random spacing, stray characters,
// line ends, carriage returns, signs, end marks and end-of-file bytes.
std::string GeneratedText(std::mt19937& rng) {
  static const std::string kNoise[] = {" ", "\t", "\n", "\r",   "\r\n", ";",    "x",  ",",   "E",    "e",
                                       "-", "+",  "7",  "\x1a", "\xE4", "\xFF", "12", "0x1", "\n\n", "a;b"};
  std::uniform_int_distribution<int> coin(0, 5), noise(0, std::size(kNoise) - 1), index(-2, 125),
      value(-300, 300), entries(1, 8);
  auto maybeNoise = [&] { return coin(rng) == 0 ? kNoise[noise(rng)] : std::string(); };
  std::string t;
  int n = entries(rng);
  for (int i = 0; i < n; ++i) {
    t += maybeNoise() + std::to_string(index(rng)) + maybeNoise() + ";" + maybeNoise() +
         std::to_string(value(rng)) + maybeNoise();
    t += i + 1 < n ? "\n" : "E";
    t += maybeNoise();
  }
  return t + std::to_string(value(rng));
}

// The text as the reader sees it: carriage returns dropped, cut at 0x1A.
std::string AsRead(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\x1a') break;
    if (c != '\r') out += c;
  }
  return out;
}

TEST(PatchNotesTest, CollectingNotesChangesNothingThatIsRead) {
  std::mt19937 rng(26);
  int withNotes = 0;
  for (int round = 0; round < 600; ++round) {
    const std::string bytes = GeneratedText(rng);
    SCOPED_TRACE(bytes);
    TValues plain, noted;
    Fill(plain);
    Fill(noted);
    TMemorySource src1(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    TPatchText text1(src1);
    TEntriesOutcome a = ApplyPatchText(text1, plain);
    TMemorySource src2(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    TPatchText text2(src2);
    std::vector<TLenientNote> notes;
    TEntriesOutcome b = ApplyPatchText(text2, noted, notes);
    ASSERT_EQ(a.Result, b.Result);
    ASSERT_EQ(a.Stored, b.Stored);
    ASSERT_EQ(a.LineEntries, b.LineEntries);
    for (int i = 0; i < ImageLength; ++i) ASSERT_EQ(plain[i], noted[i]) << i;
    // Both readers stopped at the same character.
    ASSERT_EQ(text1.Get(), text2.Get());
    // Every note's text stands in the text read, starting on the note's line.
    const std::string read = AsRead(bytes);
    for (const TLenientNote& n : notes) {
      ASSERT_FALSE(n.Text.empty());
      bool found = false;
      for (std::size_t at = read.find(n.Text); at != std::string::npos && !found;
           at = read.find(n.Text, at + 1))
        found = 1 + std::count(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(at), '\n') == n.Line;
      ASSERT_TRUE(found) << n.Line << " [" << n.Text << "]";
    }
    withNotes += !notes.empty();
  }
  // The generator reaches the notes at all.
  EXPECT_GT(withNotes, 100);
}

}  // namespace
