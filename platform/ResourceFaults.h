// Failure injection for what lies under and beside the serial driver seam:
// descriptors, threads and the allocations made per run. Code calls
// ResourceFailsNow right before it acquires such a resource and, when it
// says true, behaves exactly as if the system had refused it. Tests arm a
// failure with ScopedResourceFault; unarmed, the check is one atomic load.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

namespace platform {

enum class Resource { Eventfd, Pipe, Open, Thread, Allocation };
constexpr int kResourceKinds = 5;

const char* ResourceName(Resource r);

// True when this acquisition of r is to fail. Sets errno to what the
// system would give: EMFILE for descriptors, EAGAIN for threads, ENOMEM
// for allocations.
bool ResourceFailsNow(Resource r);

// From its construction, the nth acquisition of r (1-based) and the
// count - 1 after it fail; count < 0 means every one from the nth on.
// Seen() tells how many acquisitions of r were checked meanwhile.
class ScopedResourceFault {
 public:
  ScopedResourceFault(Resource r, int nth, int count = 1);
  ~ScopedResourceFault();
  ScopedResourceFault(const ScopedResourceFault&) = delete;
  ScopedResourceFault& operator=(const ScopedResourceFault&) = delete;
  int Seen() const;
  int Failed() const;

 private:
  Resource r_;
};

// A std::thread, or the std::system_error that std::thread throws when the
// system has no thread left, if that is injected.
template <class F>
std::thread StartThread(F&& f) {
  if (ResourceFailsNow(Resource::Thread))
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  return std::thread(std::forward<F>(f));
}

}  // namespace platform
