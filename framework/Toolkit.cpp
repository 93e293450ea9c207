#include "framework/Toolkit.h"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "framework/Forms.h"

namespace {
std::atomic<IToolkit*> g_toolkit{nullptr};
// Held by a wake from another thread and by every installation, so that a
// toolkit, once replaced, is no longer in use and may be destroyed. Never
// destroyed: a thread may still wake while the exit routines run.
std::mutex& g_installMu = *new std::mutex;
}  // namespace

IToolkit& Toolkit() {
  IToolkit* t = g_toolkit.load();
  if (t == nullptr) throw std::logic_error("no toolkit installed");
  return *t;
}

IToolkit* InstalledToolkit() { return g_toolkit.load(); }

IToolkit* InstallToolkit(IToolkit* t) {
  std::lock_guard<std::mutex> lock(g_installMu);
  return g_toolkit.exchange(t);
}

void WakeInstalledToolkit() {
  std::lock_guard<std::mutex> lock(g_installMu);
  if (IToolkit* t = g_toolkit.load()) t->WakeMainThread();
}

void HandleDispatchException(TObject* sender) noexcept {
  if (Application == nullptr) return;
  try {
    Application->HandleException(sender);
  } catch (...) {
    // Nothing more can be done here: the handler's own dispatch goes on.
  }
}
