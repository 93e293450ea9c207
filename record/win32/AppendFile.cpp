// A handle with FILE_APPEND_DATA and without FILE_WRITE_DATA can only write
// at the end of the file, and NTFS places each WriteFile there as one step.
// Not every file system keeps that promise across processes (Wine places the
// write at the end it found a moment earlier, and two processes then
// overwrite each other's record), so the appenders also take turns: each
// holds an exclusive lock on one byte far beyond any real data while it
// writes. The byte is never read or written, so the lock keeps out no reader.
// The C library's append mode can promise neither: it seeks to the end and
// then writes, and another process may write in between.
#include "record/AppendFile.h"

#include <windows.h>

namespace record {

namespace {

std::string SystemReason(DWORD code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string reason = n > 0 && text != nullptr ? std::string(text, n) : "Fehler " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' '))
    reason.pop_back();
  return reason;
}

HANDLE OpenAppending(const std::string& path, std::string& why) {
  // Read access only because a byte-range lock needs read or write access.
  HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    why = SystemReason(GetLastError());
    return h;
  }
  if (GetFileType(h) != FILE_TYPE_DISK) {
    why = "keine gewöhnliche Datei";
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// The byte the appenders take turns on: 2^63 - 2^32, a positive offset no
// record file reaches.
constexpr DWORD kTurnByteHigh = 0x7FFFFFFF;

}  // namespace

bool OpenForAppend(const std::string& path, std::string& why) {
  HANDLE h = OpenAppending(path, why);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

bool AppendWhole(const std::string& path, std::string_view bytes, std::string& why) {
  HANDLE h = OpenAppending(path, why);
  if (h == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED turn{};
  turn.OffsetHigh = kTurnByteHigh;
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn)) {
    why = SystemReason(GetLastError());
    CloseHandle(h);
    return false;
  }
  DWORD written = 0;
  bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0;
  if (!ok) {
    why = SystemReason(GetLastError());
  } else if (written != bytes.size()) {
    // Only part of the line went out: end it, so that the next record
    // starts a line of its own.
    why = "nur " + std::to_string(written) + " von " + std::to_string(bytes.size()) + " Bytes geschrieben";
    ok = false;
    DWORD one = 0;
    if (written > 0 && bytes[written - 1] != '\n') WriteFile(h, "\n", 1, &one, nullptr);
  }
  UnlockFileEx(h, 0, 1, 0, &turn);
  CloseHandle(h);
  return ok;
}

std::string HostName() {
  char name[256] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameExA(ComputerNameDnsHostname, name, &size)) return std::string();
  return std::string(name, size);
}

}  // namespace record
