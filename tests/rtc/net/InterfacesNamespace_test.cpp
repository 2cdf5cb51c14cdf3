// Loopback and the link state, in a Linux network namespace of the test's
// own making.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "rtc/net/Interfaces.h"

namespace tavrin::rtc::net {
namespace {

// In a network namespace of its own (a forked child, so the rest of the test
// process keeps its network): lo starts down and yields no address; once it
// is up, asking for loopback yields 127.0.0.1 and the plain list stays empty.
// Returns "" on success, else what went wrong.
std::string loopbackInFreshNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("skip: unshare: ") + std::strerror(errno);
  const auto loopbacks = [](bool include) {
    auto list = EnumerateInterfaces(InterfaceFilter{.includeLoopback = include});
    int n = list.ok() ? 0 : -1;
    if (list.ok()) {
      for (const InterfaceAddress& i : list.value()) n += i.address.IsLoopback() ? 1 : 100;
    }
    return n;  // -1 on error; 100 for each address that is not loopback
  };
  if (loopbacks(true) != 0) return "lo down: addresses listed";
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq req{};
  std::strcpy(req.ifr_name, "lo");
  if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) return "SIOCGIFFLAGS failed";
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) return "SIOCSIFFLAGS failed";
  ::close(fd);
  if (loopbacks(false) != 0) return "lo up: loopback listed without being asked for";
  auto v4 = EnumerateInterfaces(InterfaceFilter{.includeLoopback = true, .includeIPv6 = false});
  if (!v4.ok() || v4.value().size() != 1 || v4.value()[0].address.IPString() != "127.0.0.1") {
    return "lo up: 127.0.0.1 not listed";
  }
  return "";
}

TEST(Interfaces, LoopbackFollowsTheLinkStateInAFreshNamespace) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string result = loopbackInFreshNamespace();
    (void)!::write(out[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string result;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (result.starts_with("skip: ")) GTEST_SKIP() << "needs CAP_SYS_ADMIN for a network namespace (" << result << ")";
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace tavrin::rtc::net
