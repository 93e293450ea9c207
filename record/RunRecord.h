// The run record: what a run of the command-line tool did to which board,
// as one JSON object on one line (JSON Lines), appended to a file when the
// run ends, whatever its result.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "patch/PatchText.h"
#include "protocol/ConfigImage.h"

namespace record {

using ImageValues = std::array<std::int32_t, ImageLength>;

struct RecordAdapter {
  std::optional<std::string> Serial;   // the adapter's serial number, when known
  std::optional<std::string> UsbPath;  // where the system tells it
};

// The board's identity trailer; Text holds the bytes the board sent.
struct RecordIdentity {
  int Type = 0;
  int Language = 0;
  std::string Text;
};

struct RecordPatch {
  std::string File;
  std::string Sha256;  // 64 lower-case hex digits (Sha256OfFile)
};

struct ValueChange {
  int Index = 0;
  std::int32_t Old = 0;
  std::int32_t New = 0;
  bool operator==(const ValueChange&) const = default;
};

struct RunRecord {
  std::chrono::system_clock::time_point Time;  // when the run started
  std::string ToolName;
  std::string ToolVersion;
  std::string Host;
  std::string Task;                 // "patch", "read", "plan", ...
  std::optional<std::string> Port;  // null when no port was found
  RecordAdapter Adapter;
  std::optional<RecordIdentity> Identity;  // null when the read did not get that far
  std::optional<RecordPatch> Patch;        // null without a patch
  std::optional<ImageValues> Before;       // the values read
  std::optional<ImageValues> Sent;         // the values programmed
  std::vector<ValueChange> Changed;
  bool Stored = false;           // the board confirmed storing
  std::optional<bool> Verified;  // null without a verify
  std::vector<patchfile::TLenientNote> Notes;
  int Exit = 0;
  std::vector<std::string> Boxes;  // the texts of every box shown, in order
  std::int64_t DurationMs = 0;
};

// Every index whose value differs, in index order.
std::vector<ValueChange> Changes(const ImageValues& before, const ImageValues& after);

// "YYYY-MM-DDThh:mm:ss.mmmZ", in UTC.
std::string IsoUtcMs(std::chrono::system_clock::time_point t);

// The record as one JSON object and its line end. The fields in this order:
// time, tool {name, version}, host, task, port, adapter {serial, usbPath},
// identity {type, language, text}, patch {file, sha256}, before, sent,
// changed [[index, old, new], ...], stored, verified, notes [{line, kind,
// text}], result {exit, boxes}, duration_ms. Every text is taken as the
// window shows it (WindowText), so bytes that are no UTF-8 and control bytes
// can never make it fail.
std::string ToJsonLine(const RunRecord& r);

// Before the board is touched: whether the record file can be opened for
// appending (it is created when missing). Otherwise false and, in `why`, one
// line that says so.
bool CanAppend(const std::string& path, std::string& why);

// Appends the record as one line with one write, which no other process's
// record can split; the file is never truncated or rewritten. Otherwise
// false and, in `why`, one line that says so.
bool Append(const std::string& path, const RunRecord& r, std::string& why);

}  // namespace record
