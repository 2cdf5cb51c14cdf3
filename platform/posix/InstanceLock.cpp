#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/Str.h"
#include "platform/LogFile.h"
#include "platform/posix/SysError.h"

namespace tavrin::platform {

namespace {

// flock(2) locks belong to the open file description, and the kernel drops
// them when the holder dies, which is the "abandoned" case: the next helper
// simply acquires it. The file itself stays behind; it holds nothing.
class FlockInstanceLock final : public InstanceLock {
 public:
  explicit FlockInstanceLock(int fd) : fd_(fd) {}
  ~FlockInstanceLock() override {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  bool WasAbandoned() const override { return false; }  // not distinguishable with flock

 private:
  int fd_;
};

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(const std::string& name) {
  if (Error err = MakeDirectories(parentOf(name))) return Error::Wrap("CreateMutex failed: ", err);
  // O_NOFOLLOW: the lock directory is root's, but never follow a planted link.
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::Wrap("CreateMutex failed: ", SysError("open " + name, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Error::New("mutex already owned by another instance");
    return Error::Wrap("WaitForSingleObject failed: ", SysError("flock " + name, err));
  }
  return std::unique_ptr<InstanceLock>(std::make_unique<FlockInstanceLock>(fd));
}

}  // namespace tavrin::platform
