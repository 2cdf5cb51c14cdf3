#include "platform/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/SysError.h"

namespace tavrin::platform {

Error WritePrivateFile(const std::string& path, std::string_view data) {
  // O_NOFOLLOW: the copy is written by a root service's helper into its own
  // directory; a planted link must not redirect it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SysError("open " + path, errno);
  Error err;
  // An existing file keeps its mode through O_CREAT; narrow it.
  if (::fchmod(fd, 0600) != 0) err = SysError("chmod " + path, errno);
  size_t done = 0;
  while (!err && done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = SysError("write " + path, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = SysError("close " + path, errno);
  return err;
}

}  // namespace tavrin::platform
