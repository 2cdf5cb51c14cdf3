// The scripted OpenH264 stand-in (see FakeOpenH264.h). Built twice: whole,
// and without WelsGetCodecVersionEx (FAKE_OPENH264_OMIT_VERSION) to play a
// file that opens but is not a usable OpenH264 build.
#include "FakeOpenH264.h"

#include <list>
#include <memory>

using tavrin::video::testing::Bytes;
using tavrin::video::testing::FakeFrame;
using tavrin::video::testing::FakeOpenH264Control;

namespace {

FakeOpenH264Control gControl;

class FakeEncoder final : public ISVCEncoder {
 public:
  int EXTAPI Initialize(const SEncParamBase* param) override {
    std::lock_guard lock(gControl.mu);
    note();
    ++gControl.initializes;
    gControl.params.push_back(*param);
    return gControl.initializeResult;
  }
  int EXTAPI InitializeExt(const SEncParamExt*) override { return misuse(); }
  int EXTAPI GetDefaultParams(SEncParamExt*) override { return misuse(); }
  int EXTAPI Uninitialize() override {
    std::lock_guard lock(gControl.mu);
    note();
    ++gControl.uninitializes;
    return gControl.uninitializeResult;
  }
  int EXTAPI EncodeFrame(const SSourcePicture* pic, SFrameBSInfo* info) override {
    std::lock_guard lock(gControl.mu);
    note();
    ++gControl.encodeCalls;
    gControl.pictures.push_back(*pic);
    FakeFrame frame;
    if (gControl.frames.empty()) {
      frame.layers = {{tavrin::video::testing::DefaultNAL()}};
    } else {
      frame = std::move(gControl.frames.front());
      gControl.frames.pop_front();
    }
    if (frame.result != 0) return frame.result;
    // Like the real library, the output lives in buffers of the instance
    // that the next call overwrites.
    buffers_.assign(frame.layers.size(), Bytes());
    lengths_.assign(frame.layers.size(), std::vector<int>());
    info->iLayerNum = static_cast<int>(frame.layers.size());
    info->eFrameType = frame.frameType;
    info->uiTimeStamp = pic->uiTimeStamp;
    info->iFrameSizeInBytes = 0;
    for (size_t l = 0; l < frame.layers.size(); ++l) {
      for (const Bytes& nal : frame.layers[l]) {
        buffers_[l].insert(buffers_[l].end(), nal.begin(), nal.end());
        lengths_[l].push_back(static_cast<int>(nal.size()));
        info->iFrameSizeInBytes += static_cast<int>(nal.size());
      }
      SLayerBSInfo& layer = info->sLayerInfo[l];
      layer.iNalCount = static_cast<int>(lengths_[l].size());
      layer.pNalLengthInByte = lengths_[l].data();
      layer.pBsBuf = buffers_[l].data();
    }
    return 0;
  }
  int EXTAPI EncodeParameterSets(SFrameBSInfo*) override { return misuse(); }
  int EXTAPI ForceIntraFrame(bool idr, int) override {
    std::lock_guard lock(gControl.mu);
    note();
    if (idr) ++gControl.forcedIntraFrames;
    return gControl.forceIntraResult;
  }
  int EXTAPI SetOption(ENCODER_OPTION id, void* value) override {
    if (id != ENCODER_OPTION_FRAME_RATE && id != ENCODER_OPTION_BITRATE && id != ENCODER_OPTION_SVC_ENCODE_PARAM_BASE) {
      return misuse();
    }
    std::lock_guard lock(gControl.mu);
    note();
    FakeOpenH264Control::Option option{id, 0, {}};
    if (id == ENCODER_OPTION_FRAME_RATE) option.frameRate = *static_cast<float*>(value);
    if (id == ENCODER_OPTION_BITRATE) option.rate = *static_cast<SBitrateInfo*>(value);
    if (id == ENCODER_OPTION_SVC_ENCODE_PARAM_BASE) option.base = *static_cast<SEncParamBase*>(value);
    gControl.options.push_back(option);
    return gControl.setOptionResult;
  }
  int EXTAPI GetOption(ENCODER_OPTION, void*) override { return misuse(); }

  bool destroyed = false;

 private:
  void note() {
    if (destroyed) ++gControl.callsOnDestroyed;
  }
  // The encoder never calls these (nor other options); a call counts as a
  // fault.
  int misuse() {
    std::lock_guard lock(gControl.mu);
    ++gControl.callsOnDestroyed;
    return 1;
  }
  std::vector<Bytes> buffers_;
  std::vector<std::vector<int>> lengths_;
};

// Destroyed instances are kept, so that a call on one is counted rather
// than crashing the test.
std::list<std::unique_ptr<FakeEncoder>> gInstances;

}  // namespace

extern "C" {

FakeOpenH264Control* FakeOpenH264GetControl() { return &gControl; }

int WelsCreateSVCEncoder(ISVCEncoder** ppEncoder) {
  std::unique_lock lock(gControl.mu);
  ++gControl.creates;
  if (gControl.createHangs) {
    gControl.createWaiting = true;
    gControl.cv.notify_all();
    gControl.cv.wait(lock, [] { return gControl.createReleased; });
  }
  if (gControl.createResult != 0) return gControl.createResult;
  if (gControl.creates == gControl.failCreateNumber) return 7;
  if (gControl.createLeavesNull) {
    *ppEncoder = nullptr;
    return 0;
  }
  gInstances.push_back(std::make_unique<FakeEncoder>());
  *ppEncoder = gInstances.back().get();
  return 0;
}

void WelsDestroySVCEncoder(ISVCEncoder* pEncoder) {
  std::lock_guard lock(gControl.mu);
  ++gControl.destroys;
  auto* fake = static_cast<FakeEncoder*>(pEncoder);
  if (fake->destroyed) ++gControl.callsOnDestroyed;
  fake->destroyed = true;
}

long WelsCreateDecoder(ISVCDecoder** ppDecoder) {
  *ppDecoder = nullptr;
  return 1;
}

void WelsDestroyDecoder(ISVCDecoder*) {}

#ifndef FAKE_OPENH264_OMIT_VERSION
void WelsGetCodecVersionEx(OpenH264Version* pVersion) { *pVersion = OpenH264Version{2, 4, 1, 0}; }
#endif

}  // extern "C"
