#include "platform/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/posix/SysError.h"

namespace tavrin::platform {

namespace {

// O_APPEND makes every write(2) land at the current end of the file as one
// unit, which keeps lines of all helper processes whole.
class PosixLogFile final : public LogFile {
 public:
  explicit PosixLogFile(int fd) : fd_(fd) {}
  ~PosixLogFile() override { Close(); }

  void WriteLine(std::string_view line) override {
    const int fd = fd_.load();
    if (fd < 0) return;
    // A short write to a regular file only happens when the disk is full;
    // there is nowhere left to report that.
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  }

  Error Close() override {
    const int fd = fd_.exchange(-1);
    if (fd >= 0 && ::close(fd) != 0) return SysError("close log file", errno);
    return {};
  }

 private:
  std::atomic<int> fd_;
};

}  // namespace

Error MakeDirectories(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return SysError("mkdir " + prefix, errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return SysError("mkdir " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return SysError("mkdir " + dir, ENOTDIR);
  return {};
}

Result<std::shared_ptr<LogFile>> LogFile::Open(const std::string& dir, const std::string& path) {
  if (Error err = MakeDirectories(dir)) return err;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return SysError("open " + path, errno);
  return std::shared_ptr<LogFile>(std::make_shared<PosixLogFile>(fd));
}

}  // namespace tavrin::platform
