/*
 * Turns a RunRecord into one JSON line and appends it to the record file. Every text passes
 * through WindowText before it reaches the JSON, image values become arrays of numbers, and an
 * absent optional becomes null, so its key is still written. CanAppend is the check before the
 * board is touched and Append writes the finished record. Both leave the system work to AppendFile
 * and wrap its reason into one line with Problem.
 */
#include "record/RunRecord.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "record/AppendFile.h"
#include "record/TextDecode.h"

namespace record {

namespace {

using Json = nlohmann::ordered_json;

Json Text(const std::string& bytes) { return WindowText(bytes); }

// An absent text gives null rather than dropping the key.
Json OptionalText(const std::optional<std::string>& bytes) { return bytes ? Text(*bytes) : Json(nullptr); }

// ImageLength numbers in index order, or null when the read or the programming gave no values.
Json Values(const std::optional<ImageValues>& values) {
  if (!values) return nullptr;
  Json a = Json::array();
  for (std::int32_t v : *values) a.push_back(v);
  return a;
}

// The path and the system's reason may both be bytes that are not UTF-8, so both go through
// WindowText.
std::string Problem(const std::string& path, const std::string& reason) {
  return "Das Protokoll \"" + WindowText(path) +
         "\" kann nicht fortgeschrieben werden: " + WindowText(reason);
}

}  // namespace

// Compares index by index. Before[3] = 5 and after[3] = 7 gives {3, 5, 7}; equal arrays give an
// empty vector.
std::vector<ValueChange> Changes(const ImageValues& before, const ImageValues& after) {
  std::vector<ValueChange> out;
  for (int i = 0; i < ImageLength; ++i)
    if (before[i] != after[i]) out.push_back({i, before[i], after[i]});
  return out;
}

std::string IsoUtcMs(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Flooring to whole milliseconds first makes 1234.9 ms past midnight print as 00:00:01.234.
  // Flooring rounds down, so the time of day stays between 0 and 24 h even for times before the
  // epoch.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{ms - day};
  // 24 characters are needed; the spare room covers a year wider than four digits.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return buf;
}

std::string ToJsonLine(const RunRecord& r) {
  // ordered_json keeps keys in assignment order, so the fields come out in the order the header
  // lists.
  Json j;
  j["time"] = IsoUtcMs(r.Time);
  j["tool"] = {{"name", Text(r.ToolName)}, {"version", Text(r.ToolVersion)}};
  j["host"] = Text(r.Host);
  j["task"] = Text(r.Task);
  j["port"] = OptionalText(r.Port);
  j["adapter"] = {{"serial", OptionalText(r.Adapter.Serial)}, {"usbPath", OptionalText(r.Adapter.UsbPath)}};
  if (r.Identity)
    j["identity"] = {
        {"type", r.Identity->Type}, {"language", r.Identity->Language}, {"text", Text(r.Identity->Text)}};
  else
    j["identity"] = nullptr;
  if (r.Patch)
    j["patch"] = {{"file", Text(r.Patch->File)}, {"sha256", Text(r.Patch->Sha256)}};
  else
    j["patch"] = nullptr;
  j["before"] = Values(r.Before);
  j["sent"] = Values(r.Sent);
  j["changed"] = Json::array();
  // Each change is a compact [index, old, new] triple.
  for (const ValueChange& c : r.Changed) j["changed"].push_back(Json::array({c.Index, c.Old, c.New}));
  j["stored"] = r.Stored;
  j["verified"] = r.Verified ? Json(*r.Verified) : Json(nullptr);
  j["notes"] = Json::array();
  for (const patchfile::TLenientNote& n : r.Notes)
    j["notes"].push_back(
        {{"line", n.Line}, {"kind", patchfile::LenientKindName(n.Kind)}, {"text", Text(n.Text)}});
  Json boxes = Json::array();
  for (const std::string& b : r.Boxes) boxes.push_back(Text(b));
  j["result"] = {{"exit", r.Exit}, {"boxes", boxes}};
  j["duration_ms"] = r.DurationMs;
  // Every text is valid UTF-8 already; the replacing handler only makes sure
  // that no text could ever make the record fail.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool CanAppend(const std::string& path, std::string& why) {
  std::string reason;
  // On success `why` is left untouched.
  if (OpenForAppend(path, reason)) return true;
  why = Problem(path, reason);
  return false;
}

bool Append(const std::string& path, const RunRecord& r, std::string& why) {
  std::string reason;
  // The text from ToJsonLine already ends in "\n", so the line and its end go out in one
  // AppendWhole.
  if (AppendWhole(path, ToJsonLine(r), reason)) return true;
  why = Problem(path, reason);
  return false;
}

}  // namespace record
