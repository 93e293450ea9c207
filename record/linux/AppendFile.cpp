// O_APPEND: the kernel moves to the end of the file and writes in one step
// under the file's lock, so appends of other processes never split or
// overwrite a write to a regular file on a local file system (NFS does not
// keep this promise).
#include "record/AppendFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace record {

namespace {

// O_NONBLOCK only keeps a FIFO without reader from blocking the check; on a
// regular file it means nothing.
int OpenAppending(const std::string& path, std::string& why) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "keine gewöhnliche Datei";
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool OpenForAppend(const std::string& path, std::string& why) {
  int fd = OpenAppending(path, why);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool AppendWhole(const std::string& path, std::string_view bytes, std::string& why) {
  int fd = OpenAppending(path, why);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = ::write(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  bool ok = n == static_cast<ssize_t>(bytes.size());
  if (n < 0) {
    why = std::strerror(errno);
  } else if (!ok) {
    // Only part of the line went out (the disk is full): end it, so that the
    // next record starts a line of its own.
    why = "nur " + std::to_string(n) + " von " + std::to_string(bytes.size()) + " Bytes geschrieben";
    if (n > 0 && bytes[static_cast<std::size_t>(n) - 1] != '\n') (void)!::write(fd, "\n", 1);
  }
  if (::close(fd) != 0 && ok) {
    why = std::strerror(errno);
    ok = false;
  }
  return ok;
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

}  // namespace record
