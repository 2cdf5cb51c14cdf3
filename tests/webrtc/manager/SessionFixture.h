// What the manager and session tests share: the fake OpenH264 library
// bound for the process, the log captured, short time limits, the offer
// copy in a directory of the test's own, a fake screen, and STUN servers
// on loopback (the default ones would send DNS queries off the machine).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "CaptureFakes.h"
#include "CapturedLog.h"
#include "FakeLibrary.h"
#include "tests/support/Files.h"
#include "video/OpenH264.h"
#include "webrtc/Manager.h"

namespace tavrin::webrtc {

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(video::OpenH264::Open(video::testing::FakeLibraryPath()).IsNil());
    fake_ = video::testing::LoadedFake();
    ASSERT_NE(fake_, nullptr) << "the bound library is not the fake";
    fake_->Reset();
    dir_ = testsupport::MakeTempDirectory("tavrin-session");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  ManagerOptions managerOptions() {
    ManagerOptions o;
    o.testEncoderLimit = std::chrono::seconds(5);
    o.session.encoderLimit = std::chrono::milliseconds(300);
    o.session.offerLimit = std::chrono::seconds(5);
    o.session.gatheringLimit = std::chrono::seconds(5);
    o.session.sdpFile = dir_ + "/last_sdp.txt";
    o.session.makeCapturer = [s = screen_] {
      return Result<std::unique_ptr<platform::ScreenCapturer>>(std::make_unique<testing::FakeScreen>(s));
    };
    o.session.includeLoopbackCandidates = true;
    // No STUN server at all: gathering ends with the host candidates.
    o.session.defaultSTUNServers = std::vector<rtc::ICEServer>{};
    return o;
  }
  static std::vector<ICEServer> loopbackSTUN() { return {ICEServer{{"stun:127.0.0.1:3478"}, "", ""}}; }

  video::testing::FakeOpenH264Control* fake_ = nullptr;
  video::testing::ScopedCapture log_;
  std::string dir_;
  std::shared_ptr<testing::FakeScreen::Script> screen_ = std::make_shared<testing::FakeScreen::Script>();
};

}  // namespace tavrin::webrtc
