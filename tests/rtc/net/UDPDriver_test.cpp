#include "rtc/net/UDPDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/Mailbox.h"
#include "common/Signal.h"

namespace tavrin::rtc::net {
namespace {

using namespace std::chrono_literals;

// Echoes every datagram back from the address it arrived on, and asks for a
// timeout once, shortly after start.
class EchoHandler : public UDPDriver::Handler {
 public:
  UDPDriver* driver = nullptr;
  std::shared_ptr<Mailbox<Datagram>> received = Mailbox<Datagram>::Make();
  OneShot timedOut;
  std::atomic<std::thread::id> thread;
  SteadyTime deadline = SteadyClock::now() + 20ms;

  void HandleDatagram(const Datagram& d, SteadyTime) override {
    thread = std::this_thread::get_id();
    (void)driver->Socket().Send(d.local, d.remote, d.bytes);
    received->Put(d);
  }
  void HandleTimeout(SteadyTime) override {
    deadline = SteadyTime::max();
    timedOut.Fire();
  }
  SteadyTime NextTimeout() override { return deadline; }
};

TEST(UDPDriver, DeliversDatagramsTimeoutsAndPostedTasksOnItsThread) {
  auto socket = UDPSocket::Open();
  ASSERT_TRUE(socket.ok());
  const uint16_t port = (*socket)->Port();
  EchoHandler handler;
  auto driver = UDPDriver::Create(std::move(socket.value()), handler);
  ASSERT_TRUE(driver.ok()) << driver.error().Message();
  handler.driver = driver->get();
  ASSERT_FALSE((*driver)->Start());

  EXPECT_TRUE(handler.timedOut.WaitUntil(SteadyClock::now() + 10s));

  auto peer = UDPSocket::Open();
  ASSERT_TRUE(peer.ok());
  const SocketAddress lo = SocketAddress::ParseIP("127.0.0.1", 0).value();
  ASSERT_FALSE((*peer)->Send(lo, lo.WithPort(port), std::vector<uint8_t>{7, 7}));
  auto got = handler.received->TakeUntil(SteadyClock::now() + 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->local, lo.WithPort(port));
  EXPECT_EQ(got->bytes, (std::vector<uint8_t>{7, 7}));

  auto ran = Mailbox<std::thread::id>::Make();
  (*driver)->Post([ran](SteadyTime) { ran->Put(std::this_thread::get_id()); });
  auto id = ran->TakeUntil(SteadyClock::now() + 10s);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, handler.thread.load());
  EXPECT_NE(*id, std::this_thread::get_id());

  (*driver)->Stop();
  (*driver)->Stop();  // idempotent
}

// Two threads stop the driver while the handler is busy: neither Stop may
// return before the driver thread has ended, since the caller may free the
// driver (and the handler) right after. The second Stop used to return at
// once while the first was still joining.
class BlockingHandler : public UDPDriver::Handler {
 public:
  OneShot entered, release;
  std::atomic<bool> done{false};
  void HandleDatagram(const Datagram&, SteadyTime) override {}
  void HandleTimeout(SteadyTime) override {
    entered.Fire();
    release.WaitUntil(SteadyClock::now() + 60s);
    done = true;
  }
  SteadyTime NextTimeout() override { return done ? SteadyTime::max() : SteadyTime{}; }
};

TEST(UDPDriver, EveryConcurrentStopWaitsForTheThreadToEnd) {
  auto socket = UDPSocket::Open();
  ASSERT_TRUE(socket.ok());
  BlockingHandler handler;
  auto driver = UDPDriver::Create(std::move(socket.value()), handler);
  ASSERT_TRUE(driver.ok()) << driver.error().Message();
  ASSERT_FALSE((*driver)->Start());
  ASSERT_TRUE(handler.entered.WaitUntil(SteadyClock::now() + 60s));

  std::atomic<int> started{0};
  std::atomic<int> returnedEarly{0};
  auto stop = [&] {
    ++started;
    (*driver)->Stop();
    if (!handler.done) ++returnedEarly;
  };
  std::thread a(stop), b(stop);
  while (started < 2) std::this_thread::yield();
  // Give a wrongly returning Stop time to return; a correct one waits
  // however long this takes, so the pause cannot make the test flaky.
  std::this_thread::sleep_for(100ms);
  handler.release.Fire();
  a.join();
  b.join();
  EXPECT_EQ(returnedEarly.load(), 0);
}

// A stopped driver gives its socket and wake-up means back at once: a closed
// peer connection whose object its owner keeps a while longer holds no
// descriptor. Posting and waking afterwards do nothing.
TEST(UDPDriver, StopReleasesTheSocketAndTheWakeUp) {
#ifdef _WIN32
  GTEST_SKIP() << "counts /proc/self/fd";
#else
  auto descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  const auto before = descriptors();
  auto socket = UDPSocket::Open();
  ASSERT_TRUE(socket.ok());
  EchoHandler handler;
  auto driver = UDPDriver::Create(std::move(socket.value()), handler);
  ASSERT_TRUE(driver.ok()) << driver.error().Message();
  handler.driver = driver->get();
  ASSERT_FALSE((*driver)->Start());
  EXPECT_GT(descriptors(), before);
  (*driver)->Stop();
  EXPECT_EQ(descriptors(), before);
  bool ran = false;
  (*driver)->Post([&](SteadyTime) { ran = true; });
  (*driver)->Wake();
  (*driver)->Stop();
  EXPECT_FALSE(ran);
#endif
}

}  // namespace
}  // namespace tavrin::rtc::net
