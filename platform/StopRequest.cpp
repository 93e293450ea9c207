#include "platform/StopRequest.h"

#include <atomic>

namespace platform {

namespace {
// Lock-free, so a signal handler may store it.
std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free);
}  // namespace

int StopRequested() { return g_stop.load(std::memory_order_acquire); }

void RequestStop(int signal) {
  int none = 0;
  g_stop.compare_exchange_strong(none, signal, std::memory_order_acq_rel);
}

void ClearStopRequest() { g_stop.store(0, std::memory_order_release); }

}  // namespace platform
