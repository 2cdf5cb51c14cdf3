// A scripted stand-in for the OpenH264 library, built as a shared library
// with the five entry points of the real one plus FakeOpenH264GetControl,
// which tests resolve with dlsym to script the next calls and read back
// what the library was given.
#pragma once

#include <wels/codec_api.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace tavrin::video::testing {

using Bytes = std::vector<unsigned char>;

// The outcome of one EncodeFrame call.
struct FakeFrame {
  int result = 0;
  EVideoFrameType frameType = videoFrameTypeIDR;
  // Layers in order, each a list of NAL units (start code included).
  std::vector<std::vector<Bytes>> layers;
};

struct FakeOpenH264Control {
  std::mutex mu;
  std::condition_variable cv;

  // Script.
  int createResult = 0;
  int failCreateNumber = 0;  // this create (counted from 1) returns 7
  bool createLeavesNull = false;
  bool createHangs = false;  // until ReleaseCreate()
  int initializeResult = 0;
  int uninitializeResult = 0;
  int forceIntraResult = 0;
  int setOptionResult = 0;  // of the frame rate and bitrate options
  // One entry per EncodeFrame call; when empty a frame is accepted with
  // one layer holding DefaultNAL().
  std::deque<FakeFrame> frames;

  // Record.
  int creates = 0;
  int destroys = 0;
  int initializes = 0;
  int uninitializes = 0;
  int encodeCalls = 0;
  int forcedIntraFrames = 0;
  int callsOnDestroyed = 0;  // any method called on a destroyed instance
  bool createWaiting = false;
  bool createReleased = false;
  std::vector<SEncParamBase> params;
  std::vector<SSourcePicture> pictures;
  // The options set, in order.
  struct Option {
    ENCODER_OPTION id;
    float frameRate;    // ENCODER_OPTION_FRAME_RATE
    SBitrateInfo rate;  // ENCODER_OPTION_BITRATE
    SEncParamBase base{};  // ENCODER_OPTION_SVC_ENCODE_PARAM_BASE
  };
  std::vector<Option> options;

  void Reset() {
    std::lock_guard lock(mu);
    createResult = 0;
    failCreateNumber = 0;
    createLeavesNull = false;
    createHangs = false;
    initializeResult = 0;
    uninitializeResult = 0;
    forceIntraResult = 0;
    setOptionResult = 0;
    forcedIntraFrames = 0;
    frames.clear();
    creates = destroys = initializes = uninitializes = encodeCalls = callsOnDestroyed = 0;
    createWaiting = createReleased = false;
    params.clear();
    pictures.clear();
    options.clear();
  }

  // Waits until a hanging create has started; false after a few seconds.
  bool WaitCreateHanging() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return createWaiting; });
  }
  void ReleaseCreate() {
    {
      std::lock_guard lock(mu);
      createReleased = true;
    }
    cv.notify_all();
  }
};

}  // namespace tavrin::video::testing

extern "C" tavrin::video::testing::FakeOpenH264Control* FakeOpenH264GetControl();

namespace tavrin::video::testing {
// The access unit of a frame the script says nothing about.
inline Bytes DefaultNAL() { return {0, 0, 0, 1, 0x65, 0x88, 0x84}; }
}  // namespace tavrin::video::testing
