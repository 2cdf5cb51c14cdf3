#include "platform/posix/XErrorTrap.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "common/Str.h"

namespace tavrin::platform {

namespace {

std::mutex trapMutex;
// Read by the handler, which can run on any thread that uses Xlib.
std::atomic<XErrorTrap::State*> activeTrap{nullptr};

int trapHandler(Display* display, XErrorEvent* event) {
  XErrorTrap::State* state = activeTrap.load();
  if (state == nullptr) return 0;
  if (state->display != display) return state->previous != nullptr ? state->previous(display, event) : 0;
  if (!state->trapped) {
    state->trapped = true;
    state->errorCode = event->error_code;
    state->requestCode = event->request_code;
    state->minorCode = event->minor_code;
  }
  return 0;
}

std::mutex survivorsMutex;
std::vector<Display*> survivors;  // guarded by survivorsMutex
XIOErrorHandler previousIOHandler = nullptr;

// Returning (rather than exiting, as Xlib's own handler does) lets Xlib go
// on to the display's exit handler and mark the connection dead.
int ioErrorHandler(Display* display) {
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(survivorsMutex);
    if (std::find(survivors.begin(), survivors.end(), display) != survivors.end()) return 0;
    previous = previousIOHandler;
  }
  return previous != nullptr ? previous(display) : 0;
}

}  // namespace

void SurviveConnectionLoss(Display* display, XIOErrorExitHandler onLost, void* data) {
  XSetIOErrorExitHandler(display, onLost, data);
  std::lock_guard lock(survivorsMutex);
  static const bool installed = [] {
    previousIOHandler = XSetIOErrorHandler(ioErrorHandler);
    return true;
  }();
  (void)installed;
  survivors.push_back(display);
}

void ForgetConnection(Display* display) {
  std::lock_guard lock(survivorsMutex);
  survivors.erase(std::remove(survivors.begin(), survivors.end(), display), survivors.end());
}

XErrorTrap::XErrorTrap(Display* display) : lock_(trapMutex) {
  state_.display = display;
  activeTrap.store(&state_);
  state_.previous = XSetErrorHandler(trapHandler);
}

XErrorTrap::~XErrorTrap() {
  XSetErrorHandler(state_.previous);
  activeTrap.store(nullptr);
}

Error XErrorTrap::Sync(std::string_view operation) {
  XSync(state_.display, False);
  return Take(operation);
}

Error XErrorTrap::Take(std::string_view operation) {
  if (!state_.trapped) return Error();
  state_.trapped = false;
  char text[256] = {};
  XGetErrorText(state_.display, state_.errorCode, text, sizeof text);
  return Error::New(Cat(operation, ": X error ", std::string_view(text), " (request ", int{state_.requestCode}, ".",
                        int{state_.minorCode}, ")"));
}

}  // namespace tavrin::platform
