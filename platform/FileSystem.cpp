#include "platform/FileSystem.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<IFileSystem*> g_files{nullptr};
}  // namespace

IFileSystem& FileSystem() {
  IFileSystem* files = g_files.load();
  return files != nullptr ? *files : NativeFileSystem();
}

IFileSystem* InstallFileSystem(IFileSystem* files) { return g_files.exchange(files); }

}  // namespace platform
