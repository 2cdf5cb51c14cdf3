// The driver between a PeerHub and its socket thread: what an operation
// whose caller gave up waiting leaves behind, and a thread that cannot
// start.
#include "rtc/pc/HubDriver.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "rtc/api/DefaultProcessors.h"
#include "rtc/net/UDPSocket.h"
#include "tests/rtc/pc/Scarcity.h"
#include "tests/rtc/pc/TestAPI.h"

namespace tavrin::rtc::pc {
namespace {

using namespace std::chrono_literals;

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(TAVRIN_SOURCE_DIR) + "/tests/rtc/sdp/fixtures/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::unique_ptr<API> makeAPI() { return testing::TestAPI(); }

// The socket thread is held up; the caller's time limit passes and it
// returns, freeing its own copy of the offer. The task still queued must
// have its own: when the thread goes on, it sets the intact offer. It used
// to hold a reference to the caller's object.
TEST(HubDriver, AnOperationThatTimedOutKeepsItsOwnArguments) {
  auto api = makeAPI();
  Result<std::unique_ptr<EventQueue>> events = EventQueue::Start();
  ASSERT_TRUE(events) << events.error().Message();
  Result<dtls::Certificate> certificate = dtls::Certificate::Generate();
  ASSERT_TRUE(certificate);
  Result<std::unique_ptr<net::UDPSocket>> socket = net::UDPSocket::Open(0);
  ASSERT_TRUE(socket);
  HubDriver::Options options;
  auto rng = std::make_shared<std::mt19937_64>(1);
  options.random = [rng] { return (*rng)(); };
  options.operationTimeout = 50ms;
  Result<std::unique_ptr<HubDriver>> driver = HubDriver::Start(
      *api, {}, std::move(certificate.value()), std::move(socket.value()), std::move(options), **events);
  ASSERT_TRUE(driver) << driver.error().Message();

  auto release = std::make_shared<OneShot>();
  auto holding = std::make_shared<OneShot>();
  (*driver)->Post([release, holding](PeerHub&, SteadyTime) {
    holding->Fire();
    release->WaitUntil(SteadyClock::now() + 60s);
  });
  ASSERT_TRUE(holding->WaitUntil(SteadyClock::now() + 60s));
  {
    auto offer = std::make_unique<sdp::RTCSessionDescription>(
        sdp::RTCSessionDescription{sdp::SDPType::Offer, readFixture("minimal.sdp")});
    EXPECT_EQ((*driver)->SetRemoteDescription(*offer).Message(), "peer connection operation timed out");
    // Overwrite what the caller freed, as later allocations would.
    std::fill(offer->SDP.begin(), offer->SDP.end(), 'x');
  }
  release->Fire();
  // A second wait with the same short limit may time out again on a loaded
  // machine; what matters is that the offer eventually is the one set.
  Result<sdp::RTCSessionDescription> answer = Error::New("not tried");
  for (int i = 0; i < 1200 && !answer; ++i) answer = (*driver)->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_NE(answer->SDP.find("m=video 9 UDP/TLS/RTP/SAVPF 96"), std::string::npos) << answer->SDP;
  (*driver)->Shutdown();
}

[[noreturn]] void startWithoutThreads() {
  // A Start that waited for the thread it could not start would die here.
  alarm(20);
  auto api = makeAPI();
  Result<std::unique_ptr<EventQueue>> events = EventQueue::Start();
  Result<dtls::Certificate> certificate = dtls::Certificate::Generate();
  Result<std::unique_ptr<net::UDPSocket>> socket = net::UDPSocket::Open(0);
  if (!events || !certificate || !socket || !testing::ForbidNewThreads()) {
    std::fprintf(stderr, "set-up failed\n");
    _exit(3);
  }
  Result<std::unique_ptr<HubDriver>> driver =
      HubDriver::Start(*api, {}, std::move(certificate.value()), std::move(socket.value()), {}, **events);
  if (driver) {
    std::fprintf(stderr, "started\n");
    _exit(1);
  }
  std::fprintf(stderr, "refused: %s\n", driver.error().Message().c_str());
  _exit(0);
}

// Start returns the failure as a value, at once, and the driver it drops
// does not wait for the thread that never ran.
TEST(HubDriver, StartFailsPromptlyWhenTheSocketThreadCannotStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(startWithoutThreads(), ::testing::ExitedWithCode(0), "refused: failed to start the socket thread: ");
}

}  // namespace
}  // namespace tavrin::rtc::pc
