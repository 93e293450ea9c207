/*
 * Checks and applies the patch text over any byte source. TPatchText turns raw bytes into
 * characters, dropping carriage returns and stopping for good at 0x1A, and ReadNumber parses
 * signed decimals on top of it. CheckPatchText sums the characters before the first "E" and
 * compares the sum with the number after it, while ApplyEntries reads "index;value" entries into
 * the value array until an "E" ends one. VerifyPatchSource records the raw bytes of a matching
 * check, and ApplyVerified replays the source against that record, so the entry pass must run
 * after the check and receive its vector.
 */
#include "patch/PatchText.h"

#include <cstdio>
#include <string>
#include <utility>

#include "platform/Platform.h"

namespace patchfile {

namespace {
constexpr int kCarriageReturn = 0x0D;
constexpr int kEndOfFileByte = 0x1A;
constexpr int kLineEnd = '\n';
constexpr int kEndMark = 'E';
constexpr int kSeparator = ';';

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
}  // namespace

// A character put back by Unget comes first; otherwise carriage returns are skipped, and once the
// source ends or gives 0x1A, ended_ stops every later call from reading the source again.
int TPatchText::Get() {
  int c = kEndOfText;
  if (hasPending_) {
    hasPending_ = false;
    c = pending_;
  } else {
    while (!ended_) {
      int b = source_.ReadByte();
      if (b < 0 || b == kEndOfFileByte) {
        ended_ = true;
        break;
      }
      if (b != kCarriageReturn) {
        c = b;
        break;
      }
    }
  }
  if (c == kLineEnd) ++line_;
  // Counting and capturing here covers the put-back character too, which Unget first uncounted and
  // took off the capture, so both stay balanced.
  if (capture_ != nullptr && c != kEndOfText) capture_->push_back(static_cast<char>(c));
  return c;
}

// Holds one character only: a second Unget before the next Get keeps just the last one.
void TPatchText::Unget(int c) {
  pending_ = c;
  hasPending_ = true;
  if (c == kLineEnd) --line_;
  if (capture_ != nullptr && c != kEndOfText && !capture_->empty()) capture_->pop_back();
}

// Example: "  -12;" skips the blanks, takes the sign and the digits 1 and 2, puts ";" back and
// stores -12. After a sign with no digit, the sign stays consumed and only the character after it
// is put back.
TNumberRead ReadNumber(TPatchText& text, std::int32_t& value) {
  int c = text.Get();
  while (IsSpace(c)) c = text.Get();
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = text.Get();
  }
  if (!IsDigit(c)) {
    text.Unget(c);
    return TNumberRead::nrNone;
  }
  // The magnitude saturates just past the largest that fits, so it cannot
  // overflow however many digits follow.
  constexpr std::int64_t kLimit = std::int64_t{1} << 31;
  std::int64_t magnitude = 0;
  for (; IsDigit(c); c = text.Get()) {
    magnitude = magnitude * 10 + (c - '0');
    // With kLimit = 2^31, "2147483648" keeps 2^31 exactly, which fits only when negative.
    // "99999999999" stops at 2^31+1, which is out of range for either sign.
    if (magnitude > kLimit) magnitude = kLimit + 1;
  }
  text.Unget(c);
  if (magnitude > (negative ? kLimit : kLimit - 1)) return TNumberRead::nrOutOfRange;
  // The negative bound allows a magnitude of 2^31, giving -2147483648.
  value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
  return TNumberRead::nrOk;
}

std::string DescribeCharacter(int c) {
  if (c == kEndOfText) return "Dateiende";
  if (c == kLineEnd) return "Zeilenende";
  if (c >= 0x20 && c < 0x7F) return std::string("\"") + static_cast<char>(c) + "\"";
  char hex[16];
  // The mask keeps only the low byte, so the text always fits in hex.
  std::snprintf(hex, sizeof hex, "Byte 0x%02X", static_cast<unsigned>(c) & 0xFFu);
  return hex;
}

namespace {
// What stands where a number should have been read.
std::string FoundInsteadOfNumber(TPatchText& text, TNumberRead read) {
  if (read == TNumberRead::nrOutOfRange) return "eine Zahl außerhalb von -2147483648 bis 2147483647";
  return DescribeCharacter(text.Peek());
}
}  // namespace

// Each character is sign-extended as an 8-bit value: "A" adds 65, byte 0xFF adds -1. The unsigned
// sum wraps instead of overflowing. Dropped carriage returns and bytes after 0x1A never count.
TChecksumOutcome CheckPatchText(TPatchText& text) {
  TChecksumOutcome out;
  std::uint32_t sum = 0;
  int c;
  while ((c = text.Get()) != kEndOfText && c != kEndMark)
    sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(c)));
  out.Sum = static_cast<std::int32_t>(sum);
  // Result stays at its default, crMalformed, on every return before the comparison.
  if (c == kEndOfText) {
    out.Fault = {text.Line(), "das Endzeichen \"E\" mit der Prüfsumme", "Dateiende ohne \"E\""};
    return out;
  }
  // Taken before ReadNumber, which may skip line ends, so the message names the line of the "E"
  // itself.
  const int markLine = text.Line();
  TNumberRead read = ReadNumber(text, out.Stored);
  if (read != TNumberRead::nrOk) {
    out.Fault = {text.Line(), "die Prüfsumme nach dem \"E\" in Zeile " + std::to_string(markLine),
                 FoundInsteadOfNumber(text, read)};
    return out;
  }
  out.Result = out.Stored == out.Sum ? TChecksumResult::crMatch : TChecksumResult::crMismatch;
  if (out.Result == TChecksumResult::crMismatch)
    out.Fault = {text.Line(),
                 "Prüfsumme " + std::to_string(out.Sum) + " (die Summe des Textes vor dem \"E\")",
                 "Prüfsumme " + std::to_string(out.Stored)};
  return out;
}

namespace {

// Only blanks and tabs: the format's own spacing, no note.
bool OnlySpacing(const std::string& stretch) {
  // An empty stretch also counts as spacing and gives no note.
  for (char c : stretch)
    if (c != ' ' && c != '\t') return false;
  return true;
}

void AddNote(std::vector<TLenientNote>* notes, int line, std::string& stretch, TLenientKind kind) {
  // Moves the stretch out; each stretch is cleared before the next entry fills it.
  if (!OnlySpacing(stretch)) notes->push_back(TLenientNote{line, std::move(stretch), kind});
}

// The entry pass; with `notes`, it also keeps the stretches it skips. The
// stretches are only kept, never consulted, so both forms read alike.
TEntriesOutcome ApplyEntries(TPatchText& text, std::int32_t (&values)[ImageLength],
                             std::vector<TLenientNote>* notes) {
  TEntriesOutcome out;
  std::string beforeSeparator, beforeValue, afterValue;
  for (;;) {
    std::int32_t index = 0;
    TNumberRead read = ReadNumber(text, index);
    if (read != TNumberRead::nrOk) {
      // The usual case: a line end before the end mark, which makes the
      // reader expect one more entry.
      const bool markAlone = out.Stored > 0 && text.Peek() == kEndMark;
      out.Fault = {text.Line(),
                   markAlone ? "ein Index (das \"E\" gehört direkt hinter den Wert des letzten Eintrags)"
                             : "ein Index",
                   FoundInsteadOfNumber(text, read)};
      return out;
    }
    // Checked before anything is written, so a bad index stores nothing.
    if (index < 0 || index >= ImageLength) {
      out.Fault = {text.Line(), "ein Index von 0 bis " + std::to_string(ImageLength - 1),
                   "Index " + std::to_string(index)};
      return out;
    }
    int c;
    const int separatorLine = text.Line();
    beforeSeparator.clear();
    while ((c = text.Get()) != kSeparator) {
      if (c == kEndOfText || c == kEndMark) {
        out.Fault = {text.Line(), "\";\" nach dem Index " + std::to_string(index), DescribeCharacter(c)};
        return out;
      }
      if (notes != nullptr) beforeSeparator.push_back(static_cast<char>(c));
    }
    const int valueLine = text.Line();
    beforeValue.clear();
    // Captures only when notes are wanted. ReadNumber's closing Unget takes the character after
    // the digits off the capture again.
    if (notes != nullptr) text.Capture(&beforeValue);
    std::int32_t value = 0;
    read = ReadNumber(text, value);
    text.Capture(nullptr);
    if (read != TNumberRead::nrOk) {
      out.Fault = {text.Line(), "ein Wert nach \"" + std::to_string(index) + ";\"",
                   FoundInsteadOfNumber(text, read)};
      return out;
    }
    const int afterLine = text.Line();
    afterValue.clear();
    while ((c = text.Get()) != kLineEnd && c != kEndMark) {
      if (c == kEndOfText) {
        out.Fault = {text.Line(), "Zeilenende oder \"E\" nach dem Wert " + std::to_string(value),
                     DescribeCharacter(c)};
        return out;
      }
      if (notes != nullptr) afterValue.push_back(static_cast<char>(c));
    }
    // Stored only after the whole entry was read, so an entry that faults anywhere leaves values
    // untouched.
    values[index] = value;
    ++out.Stored;
    if (notes != nullptr) {
      // The capture holds the white space, then the sign and digits.
      std::size_t digits = beforeValue.find_first_not_of(" \t\n\v\f\r");
      if (digits != std::string::npos) beforeValue.resize(digits);
      AddNote(notes, separatorLine, beforeSeparator, TLenientKind::lkBeforeSeparator);
      AddNote(notes, valueLine, beforeValue, TLenientKind::lkBeforeValue);
      AddNote(notes, afterLine, afterValue, TLenientKind::lkAfterValue);
    }
    // Nothing after this "E" is read, the checksum included.
    if (c == kEndMark) {
      out.Result = TEntriesResult::erApplied;
      return out;
    }
    // Only entries ended by a line end count. The line end just read already advanced Line, hence
    // the one subtracted for the fault.
    if (++out.LineEntries > kMaxLineEntries) {
      out.Fault = {
          text.Line() - 1,
          "höchstens " + std::to_string(kMaxLineEntries) + " Einträge mit Zeilenende vor dem letzten",
          "Eintrag " + std::to_string(out.LineEntries) + " mit Zeilenende"};
      return out;
    }
  }
}

}  // namespace

TEntriesOutcome ApplyPatchText(TPatchText& text, std::int32_t (&values)[ImageLength]) {
  return ApplyEntries(text, values, nullptr);
}

TEntriesOutcome ApplyPatchText(TPatchText& text, std::int32_t (&values)[ImageLength],
                               std::vector<TLenientNote>& notes) {
  return ApplyEntries(text, values, &notes);
}

const char* LenientKindName(TLenientKind kind) {
  switch (kind) {
    case TLenientKind::lkBeforeSeparator:
      return "before-separator";
    case TLenientKind::lkBeforeValue:
      return "before-value";
    case TLenientKind::lkAfterValue:
      return "after-value";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

std::string FormatLenientNote(const TLenientNote& note) {
  // Escape keeps a note with line ends on a single transcript line.
  return "note " + std::to_string(note.Line) + " " + platform::Transcript::Escape(note.Text);
}

TChecksumOutcome VerifyPatchSource(TByteSource& source, std::vector<std::uint8_t>& verified) {
  verified.clear();
  // Every raw byte the check reads is copied, carriage returns and bytes read ahead by ReadNumber
  // included.
  TRecordingSource recording(source, verified);
  TPatchText text(recording);
  TChecksumOutcome out = CheckPatchText(text);
  // Emptying it on a mismatch or malformed text makes the entry pass diverge at its first byte.
  if (out.Result != TChecksumResult::crMatch) verified.clear();
  return out;
}

namespace {
TEntriesOutcome ApplyVerified(TByteSource& source, const std::vector<std::uint8_t>& verified,
                              std::int32_t (&values)[ImageLength], std::vector<TLenientNote>* notes) {
  // The entry pass stops at the first "E" and so reads no further than the check did. A differing
  // byte ends the source, which ApplyEntries sees as end of text.
  TMatchingSource matching(source, verified);
  TPatchText text(matching);
  TEntriesOutcome out = ApplyEntries(text, values, notes);
  // Whatever the entries said, a text that is not the verified one fails.
  if (matching.Diverged()) {
    out.Result = TEntriesResult::erMalformed;
    out.Fault = {text.Line(), "der Text, dessen Prüfsumme geprüft wurde",
                 verified.empty() ? "eine nicht geprüfte Datei" : "eine seit der Prüfung geänderte Datei"};
  }
  return out;
}
}  // namespace

TEntriesOutcome ApplyVerifiedSource(TByteSource& source, const std::vector<std::uint8_t>& verified,
                                    std::int32_t (&values)[ImageLength]) {
  return ApplyVerified(source, verified, values, nullptr);
}

TEntriesOutcome ApplyVerifiedSource(TByteSource& source, const std::vector<std::uint8_t>& verified,
                                    std::int32_t (&values)[ImageLength], std::vector<TLenientNote>& notes) {
  return ApplyVerified(source, verified, values, &notes);
}

}  // namespace patchfile
