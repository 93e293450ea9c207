#include "platform/ResourceFaults.h"

#include <atomic>
#include <cerrno>
#include <mutex>

namespace platform {

namespace {

struct Armed {
  int nth = 0;
  int count = 0;
  int seen = 0;
  int failed = 0;
  bool on = false;
};

std::atomic<int> g_armedKinds{0};
std::mutex g_mu;
Armed g_armed[kResourceKinds];

int ErrnoFor(Resource r) {
  switch (r) {
    case Resource::Thread:
      return EAGAIN;
    case Resource::Allocation:
      return ENOMEM;
    default:
      return EMFILE;
  }
}

}  // namespace

const char* ResourceName(Resource r) {
  switch (r) {
    case Resource::Eventfd:
      return "eventfd";
    case Resource::Pipe:
      return "pipe";
    case Resource::Open:
      return "open";
    case Resource::Thread:
      return "thread";
    case Resource::Allocation:
      return "allocation";
  }
  return "?";
}

bool ResourceFailsNow(Resource r) {
  if (g_armedKinds.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(g_mu);
  Armed& a = g_armed[static_cast<int>(r)];
  if (!a.on) return false;
  ++a.seen;
  bool fail = a.seen >= a.nth && (a.count < 0 || a.seen < a.nth + a.count);
  if (!fail) return false;
  ++a.failed;
  errno = ErrnoFor(r);
  return true;
}

ScopedResourceFault::ScopedResourceFault(Resource r, int nth, int count) : r_(r) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_armed[static_cast<int>(r)] = Armed{nth, count, 0, 0, true};
  g_armedKinds.fetch_add(1, std::memory_order_release);
}

ScopedResourceFault::~ScopedResourceFault() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_armed[static_cast<int>(r_)].on = false;
  g_armedKinds.fetch_sub(1, std::memory_order_release);
}

int ScopedResourceFault::Seen() const {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_armed[static_cast<int>(r_)].seen;
}

int ScopedResourceFault::Failed() const {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_armed[static_cast<int>(r_)].failed;
}

}  // namespace platform
