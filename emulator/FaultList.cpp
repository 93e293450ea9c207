// qv-faults: prints the fault registry, for scripts (scripts/sweep) and
// for people: --json (one object a line), --markdown (the README's table),
// or plain text.
#include <cstring>
#include <iostream>

#include "emulator/Faults.h"

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << "usage: qv-faults [--json|--markdown|--text]\n";
    return 2;
  }
  const char* form = argc == 2 ? argv[1] : "--text";
  if (std::strcmp(form, "--json") == 0)
    std::cout << emulator::FaultJsonLines();
  else if (std::strcmp(form, "--markdown") == 0)
    std::cout << emulator::FaultTableMarkdown();
  else if (std::strcmp(form, "--text") == 0)
    std::cout << emulator::FaultTableText();
  else {
    std::cerr << "usage: qv-faults [--json|--markdown|--text]\n";
    return 2;
  }
  return 0;
}
