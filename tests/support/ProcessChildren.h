// Child behaviours for the process and slot runner tests, shared by both
// test programs: each one is a "--child NAME ARGS..." of the test binary.
#pragma once

#include <string>
#include <vector>

namespace qvtest {

// The arguments that make the test binary run child behaviour `name`.
inline std::vector<std::string> ChildCall(const std::string& name,
                                          const std::vector<std::string>& args = {}) {
  std::vector<std::string> a{"--child", name};
  a.insert(a.end(), args.begin(), args.end());
  return a;
}

// The system's count of this process's open descriptors or handles.
int OpenHandleCount();
// Kills a process from outside the set that started it (SIGKILL, or
// TerminateProcess with code 137).
void KillFromOutside(long long pid);
// Whether a process of that id is gone for good (reaped on Linux).
bool ProcessGone(long long pid);

}  // namespace qvtest
