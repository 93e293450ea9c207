#include "framework/linux/UeventNotify.h"

#include <chrono>
#include <thread>
#include <vector>

#include "framework/Thread.h"
#include "platform/linux/Uevent.h"

class TUeventNotifications::TReader final : public TThread {
 public:
  TReader(TUeventNotifications& owner, std::unique_ptr<platform::IUeventSource> source)
      : owner_(&owner), source_(std::move(source)) {}

  platform::IUeventSource& Source() { return *source_; }

  // Let go from inside its own delivery, where it cannot be waited for: it
  // ends, and frees itself with its source, once that delivery has
  // returned. Called on the UI thread while the reader waits for it.
  void Release() {
    owner_ = nullptr;
    SetFreeOnTerminate(true);
    Terminate();
    source_->Interrupt();
  }

 protected:
  void Execute() override {
    std::string datagram;
    while (!Terminated() && source_->Receive(datagram)) {
      // Dropped once the reader is asked to stop: no delivery comes after.
      TThread::SynchronizeUnlessTerminated(this, [this, datagram] {
        if (owner_ != nullptr) owner_->DeliverFrom(this, datagram);
      });
    }
  }

 private:
  // Read and written on the UI thread only (in deliveries and Release).
  TUeventNotifications* owner_;
  std::unique_ptr<platform::IUeventSource> source_;
};

TUeventNotifications::TUeventNotifications(SourceFactory factory) : factory_(std::move(factory)) {}

TUeventNotifications::~TUeventNotifications() { StopReader(); }

int TUeventNotifications::AddMainWindowHook(platform::MainWindowHook hook) {
  int id = nextHook_++;
  hooks_.emplace(id, std::move(hook));
  return id;
}

void TUeventNotifications::RemoveMainWindowHook(int id) { hooks_.erase(id); }

void* TUeventNotifications::RegisterDeviceInterface(const platform::DeviceInterfaceFilter&) {
  // The kernel reports ttys, whatever adapter they hang on; one socket
  // serves every registration.
  if (registrations_ == 0) {
    std::unique_ptr<platform::IUeventSource> source =
        factory_ ? factory_() : std::make_unique<platform::NetlinkUeventSource>();
    if (!source || !source->Open()) return nullptr;
    auto reader = std::make_unique<TReader>(*this, std::move(source));
    try {
      reader->Start();
    } catch (...) {
      return nullptr;
    }
    reader_ = reader.release();
  }
  ++registrations_;
  return new int(registrations_);
}

bool TUeventNotifications::UnregisterDeviceInterface(void* registration) {
  if (registration == nullptr || registrations_ == 0) return false;
  delete static_cast<int*>(registration);
  if (--registrations_ == 0) StopReader();
  return true;
}

void TUeventNotifications::StopReader() {
  if (reader_ == nullptr) return;
  TReader* reader = reader_;
  reader_ = nullptr;
  if (reader == delivering_) {
    // This very call runs inside the reader's delivery, which the reader
    // waits for: it is handed off and ends after the delivery.
    reader->Release();
    return;
  }
  reader->Terminate();
  reader->Source().Interrupt();
  // A reader that waits for the UI thread (this one) is let go without its
  // call having run.
  while (!reader->Finished()) {
    TThread::RemoveQueuedEvents(reader);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader->WaitFor();
  delete reader;
}

void TUeventNotifications::DeliverFrom(TReader* reader, const std::string& datagram) {
  TReader* outer = delivering_;
  delivering_ = reader;
  struct Restore {
    TReader*& slot;
    TReader* value;
    ~Restore() { slot = value; }
  } restore{delivering_, outer};
  Deliver(datagram);
}

void TUeventNotifications::Deliver(const std::string& datagram) {
  std::optional<platform::TtyUevent> ev = platform::ParseTtyUevent(datagram);
  if (!ev) return;
  std::string storage;
  platform::WindowMessage m = platform::MakeDeviceChangeMessage(
      ev->Added ? platform::kDbtDeviceArrival : platform::kDbtDeviceRemoveComplete, platform::kDbtDevTypPort,
      ev->Name, storage);
  // The hooks of this moment, each called only while it is still there: a
  // hook may remove others (their owners may be gone) or add new ones.
  // Ids are never used twice.
  std::vector<int> ids;
  ids.reserve(hooks_.size());
  for (const auto& entry : hooks_) ids.push_back(entry.first);
  for (int id : ids) {
    auto it = hooks_.find(id);
    if (it == hooks_.end()) continue;
    // A copy: the hook may remove itself while it runs.
    platform::MainWindowHook hook = it->second;
    hook(m);
  }
}
