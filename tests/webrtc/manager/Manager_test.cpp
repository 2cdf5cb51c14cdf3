// The manager's self-test and CreateSession against the fake OpenH264
// library (copied next to this executable, where the search looks first).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "CapturedLog.h"
#include "FakeLibrary.h"
#include "SessionFixture.h"
#include "webrtc/Manager.h"

namespace tavrin::webrtc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The position of the first line containing needle, or -1.
int lineOf(const std::vector<std::string>& lines, const std::string& needle, int from = 0) {
  // The cast makes a from of -1, which an earlier miss returns, wrap to the largest size_t, so the
  // loop body never runs and the result is again -1. One missing line therefore never turns into a
  // search from the top.
  for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i) {
    if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

// Adds no manager of its own: the self-test runs inside NewManager, so each test builds one with
// the options whose outcome it checks.
class SelfTest : public SessionFixture {};

TEST_F(SelfTest, MissingLibraryRefusesEverySessionWithTheLoadError) {
  ManagerOptions options = managerOptions();
  // The injected open function fails for whatever path the search tries, so the result doesn't
  // depend on the fake library that SetUp has already bound.
  options.loader = std::make_shared<video::OpenH264Loader>(
      [](const std::string&) { return Error::New("cannot open shared object file"); },
      video::OpenH264SearchInputs{std::string("/opt/x/tavrin-desktop"), "tavrin-desktop", "/d", "/a",
                                  "libopenh264.so.7"});
  std::unique_ptr<Manager> m = Manager::NewManager(options);
  EXPECT_EQ(m->H264LoadErr().Message(), "failed to load OpenH264 DLL from any location");
  EXPECT_FALSE(m->H264Loaded());
  EXPECT_TRUE(log_->Contains("[WebRTC] NewManager: OpenH264 pre-load failed: failed to load OpenH264 DLL from any location"));
  // A failed load ends the self-test before its encoder step, which is why the fake has counted no
  // creation at all.
  EXPECT_FALSE(log_->Contains("Testing encoder creation"));
  EXPECT_EQ(fake_->creates, 0);

  // ElementsAre below compares the whole log, so NewManager's lines must go first. The two lines
  // left show that the refusal comes before any other step of the creation.
  log_->Clear();
  auto s = m->CreateSession({"c1", {}, "medium"}, nullptr, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            "WebRTC remote desktop not available: H.264 encoder failed to initialize: failed to load OpenH264 DLL "
            "from any location");
  EXPECT_THAT(log_->Lines(),
              ElementsAre("[WebRTC] CreateSession starting for session c1",
                          "[WebRTC] OpenH264 not available (pre-load failed): failed to load OpenH264 DLL from any "
                          "location"));
  EXPECT_EQ(fake_->creates, 0);
}

TEST_F(SelfTest, EncoderFailuresAreKeptAsTheVerdict) {
  struct Case {
    // Counted from 1 since the last Reset. The self-test creates an encoder twice, and the verdict
    // tells which of the two attempts failed.
    int failingCreate;
    const char* logged;
    const char* verdict;
  };
  const Case cases[] = {
      {1, "[WebRTC] NewManager: Test encoder 1st creation failed: failed to create H264 encoder: 7",
       "encoder test failed: failed to create H264 encoder: 7"},
      {2, "[WebRTC] NewManager: Test encoder 2nd creation failed: failed to create H264 encoder: 7",
       "encoder re-creation test failed: failed to create H264 encoder: 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failingCreate);
    fake_->Reset();
    fake_->failCreateNumber = c.failingCreate;
    log_->Clear();
    std::unique_ptr<Manager> m = Manager::NewManager(managerOptions());
    // The two accessors answer different questions: H264Loaded stays true because the library did
    // load, while H264LoadErr also carries the failure of a later self-test step and is what makes
    // CreateSession refuse.
    EXPECT_TRUE(m->H264Loaded());
    EXPECT_EQ(m->H264LoadErr().Message(), c.verdict);
    EXPECT_TRUE(log_->Contains(c.logged));
    EXPECT_FALSE(log_->Contains("Testing peer connection creation"));
    EXPECT_EQ(fake_->creates, c.failingCreate);
    // For failingCreate 2, the first encoder was made and destroyed before the second attempt
    // failed, giving 2 creates and 1 destroy. For 1, nothing was made, giving 1 and 0.
    EXPECT_EQ(fake_->destroys, c.failingCreate - 1);  // every encoder made was closed

    auto s = m->CreateSession({"c1", {}, ""}, nullptr, nullptr);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(),
              std::string("WebRTC remote desktop not available: H.264 encoder failed to initialize: ") + c.verdict);
    EXPECT_EQ(fake_->creates, c.failingCreate);  // a refused session creates no encoder
  }
}

TEST_F(SelfTest, PeerConnectionTestOutcomes) {
  // The stack's opinion of the minimal offer does not matter; an answer
  // that never comes does.
  struct Case {
    const char* name;
    // Runs in place of the stack's own SetRemoteDescription; left empty, as in the first case, the
    // real one is used.
    std::function<Error(rtc::PeerConnection&, const rtc::sdp::RTCSessionDescription&)> apply;
    const char* logged;
    const char* verdict;  // "" for a pass
  };
  // Shared and captured by value, because the task that waits on it is still blocked after
  // NewManager has given up and returned.
  auto never = std::make_shared<OneShot>();
  const Case cases[] = {
      {"our stack", nullptr, "[WebRTC] testPeerConnection: SetRemoteDescription succeeded", ""},
      {"a stack that refuses it",
       [](rtc::PeerConnection&, const rtc::sdp::RTCSessionDescription&) { return Error::New("bad fingerprint"); },
       "[WebRTC] testPeerConnection: SetRemoteDescription returned error (expected for minimal SDP): bad fingerprint",
       ""},
      {"a stack that never answers",
       [never](rtc::PeerConnection&, const rtc::sdp::RTCSessionDescription&) {
         // Blocks until the Fire at the end of the test, so NewManager can only get past this by
         // its own time limit.
         never->Wait();
         return Error();
       },
       "[WebRTC] NewManager: Peer connection test failed: SetRemoteDescription test timed out after 10 seconds",
       "peer connection test failed: SetRemoteDescription test timed out after 10 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Reset();
    log_->Clear();
    ManagerOptions options = managerOptions();
    options.applyTestOffer = c.apply;
    // Keeps the never-answering case short. The expected message still says 10 seconds, since that
    // text is fixed and not built from this limit.
    options.testOfferLimit = 300ms;
    std::unique_ptr<Manager> m = Manager::NewManager(options);
    EXPECT_TRUE(log_->Contains(c.logged)) << ::testing::PrintToString(log_->Lines());
    // A nil Error's Message() reads "<nil>", so the table's empty verdict is translated before
    // comparing.
    EXPECT_EQ(m->H264LoadErr().Message(), std::string(c.verdict).empty() ? "<nil>" : c.verdict);
    const std::vector<std::string> lines = log_->Lines();
    if (std::string(c.verdict).empty()) {
      // A passing self-test also tears its connection down again; only the presence of the line is
      // checked here, while the next check requires the pass message to be the last thing logged.
      EXPECT_GE(lineOf(lines, "[WebRTC] testPeerConnection: Peer connection closed"), 0);
      EXPECT_EQ(lines.back(), "[WebRTC] NewManager: Peer connection test passed");
    } else {
      // Only the timeout case reaches this branch, so the refusal is written out in full. It shows
      // that a failed connection test blocks sessions just as a missing encoder does, under the
      // same H.264 prefix.
      auto s = m->CreateSession({"c1", {}, ""}, nullptr, nullptr);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message(),
                "WebRTC remote desktop not available: H.264 encoder failed to initialize: peer connection test "
                "failed: SetRemoteDescription test timed out after 10 seconds");
    }
  }
  never->Fire();  // the abandoned task ends
}

TEST_F(SelfTest, MinimalOfferIsTheFixedText) {
  // Pins the text to the byte, CRLF line ends included, so an edit that changes its length must be
  // made here too.
  EXPECT_EQ(minimalSDP.size(), 474u);
  EXPECT_TRUE(minimalSDP.ends_with("profile-level-id=42e01f\r\n"));
  // The password is 24 characters long; ICE requires at least 22, so a shorter one could be
  // refused for its length.
  EXPECT_NE(minimalSDP.find("a=ice-pwd:selfcheckpwdselfcheckpwd\r\n"), std::string::npos);
}

// Starts each test with a manager that has passed its self-test, and with the fake's counters and
// the log emptied afterwards, so that what a test counts comes from its own sessions.
class CreateSessionTest : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    manager_ = Manager::NewManager(managerOptions());
    // Must stop the test here: a manager holding an error refuses every session, and the tests
    // would then fail for a reason unrelated to what they check.
    ASSERT_TRUE(manager_->H264LoadErr().IsNil()) << manager_->H264LoadErr().Message();
    fake_->Reset();
    log_->Clear();
  }
  std::unique_ptr<Manager> manager_;
};

TEST_F(CreateSessionTest, PresetsSizeTheEncoderAndTheFinalLine) {
  struct Case {
    const char* quality;
    // These are the encoder's dimensions, not the screen's. 1080 is raised to 1088, which is 68 x
    // 16, while 720 is already 45 x 16 and stays, as do both widths.
    int width, height, bitrate;
    const char* finalLine;
  };
  // Preset names are case-sensitive: "HIGH" gets medium's 15 fps and 1500 kbps, yet the session
  // and its final line keep the name as it was requested.
  const Case cases[] = {
      {"medium", 1920, 1088, 1'500'000, "WebRTC session c1 created (quality: medium, 1920x1080@15fps, 1500kbps)"},
      {"low", 1280, 720, 800'000, "WebRTC session c1 created (quality: low, 1280x720@10fps, 800kbps)"},
      {"high", 1920, 1088, 3'000'000, "WebRTC session c1 created (quality: high, 1920x1080@30fps, 3000kbps)"},
      {"HIGH", 1920, 1088, 1'500'000, "WebRTC session c1 created (quality: HIGH, 1920x1080@15fps, 1500kbps)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quality);
    log_->Clear();
    // Every round reuses the ID c1, so from the second round on a live session is replaced. That
    // is where the "stopped" step in the list below comes from.
    auto s = manager_->CreateSession({"c1", loopbackSTUN(), c.quality}, nullptr, nullptr);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(s.value()->Quality, c.quality);
    EXPECT_EQ(log_->Lines().back(), c.finalLine);
    {
      // The fake's records are read under its mutex, and the inner scope releases it before the
      // next round creates another encoder. The last entry belongs to the session just made.
      std::lock_guard lock(fake_->mu);
      ASSERT_FALSE(fake_->params.empty());
      EXPECT_EQ(fake_->params.back().iPicWidth, c.width);
      EXPECT_EQ(fake_->params.back().iPicHeight, c.height);
      EXPECT_EQ(fake_->params.back().iTargetBitrate, c.bitrate);
    }
  }
  const std::vector<std::string> lines = log_->Lines();
  // The steps of one creation, in order (the last one, "HIGH": medium preset).
  int at = lineOf(lines, "[WebRTC] CreateSession starting for session c1");
  for (const char* step : {"[WebRTC] OpenH264 loaded successfully", "WebRTC session c1 stopped",
                           "[WebRTC] Using quality-based dimensions: 1920x1080",
                           "[WebRTC] Quality settings: fps=15, bitrate=1500000",
                           "[WebRTC] Creating H.264 encoder with dims 1920x1080, bitrate 1500000...",
                           "[WebRTC] About to call newH264Encoder...", "[WebRTC] newH264Encoder returned, err=<nil>",
                           "[WebRTC] H.264 encoder created successfully (internal dims: 1920x1088)",
                           "[WebRTC] Creating media engine...", "[WebRTC] Media engine created",
                           "[WebRTC] ICE settings: mDNS=disabled, timeouts=5s/25s/2s",
                           "[WebRTC] Creating peer connection...", "[WebRTC] Peer connection created",
                           "[WebRTC] Creating video track...", "[WebRTC] Video track created successfully",
                           "[WebRTC] Adding video track to peer connection...",
                           "[WebRTC] Video track added to peer connection", "[WebRTC] Setting up ICE candidate handler...",
                           "[WebRTC] ICE connection state handler set up", "[WebRTC] Storing session in manager..."}) {
    // Searching from the previous step's line, not from the top, is what checks the order: a step
    // logged too early is not found and gives -1.
    const int next = lineOf(lines, step, at);
    EXPECT_GT(next, at) << step;
    // After a miss, next is -1 and max keeps the old position, so the remaining steps are still
    // checked from the last line that was found.
    at = std::max(at, next);
  }
}

TEST_F(CreateSessionTest, SameIDReplacesTheLiveSessionAfterStoppingIt) {
  auto first = manager_->CreateSession({"c1", loopbackSTUN(), "medium"}, nullptr, nullptr);
  ASSERT_TRUE(first.ok());
  // A second live session under another ID, to show that replacing c1 stops only c1.
  auto other = manager_->CreateSession({"c2", loopbackSTUN(), "medium"}, nullptr, nullptr);
  ASSERT_TRUE(other.ok());
  log_->Clear();
  auto second = manager_->CreateSession({"c1", loopbackSTUN(), "medium"}, nullptr, nullptr);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(first.value()->Active);
  EXPECT_TRUE(second.value()->Active);
  EXPECT_TRUE(other.value()->Active);
  EXPECT_EQ(manager_->SessionFor("c1"), second.value());
  EXPECT_EQ(manager_->GetActiveSessions(), 2);
  const std::vector<std::string> lines = log_->Lines();
  // The old session is stopped before the new encoder is built, so the two never hold encoders at
  // the same time.
  EXPECT_LT(lineOf(lines, "WebRTC session c1 stopped"), lineOf(lines, "[WebRTC] Creating H.264 encoder"));
  EXPECT_EQ(first.value()->PeerConnection().ConnectionState(), rtc::PeerConnectionState::Closed);
}

TEST_F(CreateSessionTest, StoppedSessionsAreForgottenWhenTheNextOneIsStored) {
  // Watches the session without owning it, so it expires exactly when the last real owner lets go.
  std::weak_ptr<Session> released;
  auto live = manager_->CreateSession({"c2", loopbackSTUN(), "medium"}, nullptr, nullptr);
  ASSERT_TRUE(live.ok());
  {
    // Confined to the inner scope so that this result's reference is gone at the closing brace;
    // otherwise the expiry check below could not succeed.
    auto stopped = manager_->CreateSession({"c1", loopbackSTUN(), "medium"}, nullptr, nullptr);
    ASSERT_TRUE(stopped.ok());
    stopped.value()->Stop();
    released = stopped.value();
  }

  // Stop alone keeps the entry; the next stored session drops it, and with
  // it the last reference to the connection's socket and buffers.
  EXPECT_NE(manager_->SessionFor("c1"), nullptr);
  auto next = manager_->CreateSession({"c3", loopbackSTUN(), "medium"}, nullptr, nullptr);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(manager_->SessionFor("c1"), nullptr);
  EXPECT_TRUE(released.expired());
  EXPECT_EQ(manager_->SessionFor("c2"), live.value());
  EXPECT_EQ(manager_->GetActiveSessions(), 2);
}

TEST_F(CreateSessionTest, FailuresUndoWhatWasBuiltAndStoreNothing) {
  auto earlier = manager_->CreateSession({"c1", loopbackSTUN(), "medium"}, nullptr, nullptr);
  ASSERT_TRUE(earlier.ok());
  // Taken after the earlier session exists, so the later checks count only the encoders closed
  // from here on.
  const int destroysBefore = fake_->destroys;

  // The encoder library refuses.
  fake_->createResult = 3;
  auto noEncoder = manager_->CreateSession({"c1", loopbackSTUN(), "medium"}, nullptr, nullptr);
  ASSERT_FALSE(noEncoder.ok());
  EXPECT_EQ(noEncoder.error().Message(), "failed to create encoder: failed to create H264 encoder: 3");
  EXPECT_TRUE(log_->Contains("[WebRTC] newH264Encoder returned, err=failed to create H264 encoder: 3"));
  fake_->createResult = 0;
  // The earlier session of that ID was stopped first and stays in the map.
  EXPECT_FALSE(earlier.value()->Active);
  // The map entry is replaced only when a finished session is stored, a step this creation never
  // reached.
  EXPECT_EQ(manager_->SessionFor("c1"), earlier.value());
  EXPECT_EQ(fake_->destroys, destroysBefore + 1);  // the earlier session's encoder

  // The stack refuses the configuration: the new encoder is closed again.
  auto badServer =
      manager_->CreateSession({"c1", {ICEServer{{"turn:192.0.2.1:3478"}, "", ""}}, "medium"}, nullptr, nullptr);
  ASSERT_FALSE(badServer.ok());
  EXPECT_THAT(badServer.error().Message(), ::testing::StartsWith("failed to create peer connection: "));
  // One more than before: the earlier session was already stopped and its encoder is not closed
  // twice, so this is the encoder built for the refused connection.
  EXPECT_EQ(fake_->destroys, destroysBefore + 2);
  EXPECT_EQ(manager_->SessionFor("c1"), earlier.value());
  EXPECT_EQ(manager_->SessionFor("c2"), nullptr);

  // An encoder that takes too long.
  fake_->createHangs = true;
  // The creation hangs until ReleaseCreate, so the call returns through the fixture's 300 ms
  // encoderLimit, the value the message repeats.
  auto slow = manager_->CreateSession({"c3", loopbackSTUN(), "medium"}, nullptr, nullptr);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().Message(), "failed to create encoder: encoder creation timed out after 300ms");
  // The error still counts as a timeout after the "failed to create encoder" prefix was added.
  EXPECT_TRUE(slow.error().IsTimeout());
  fake_->ReleaseCreate();
  // The abandoned creation finishes on its own task, so the test waits for its last word before
  // the fixture and its captured log go away.
  EXPECT_TRUE(log_->WaitFor("[H264Encoder] Creation task: result handed over"));
}

}  // namespace
}  // namespace tavrin::webrtc
