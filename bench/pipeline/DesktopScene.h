// The picture the pipelines capture: a desktop with a gradient, a task bar
// and two windows of text-like detail, still ("static") or with a third
// window dragged across it 8 pixels at a time, 15 times a second
// ("moving"), or moving with a video playing in a corner ("busy": more than
// a thin link carries, whatever the encoder's rate). It is drawn by a separate run of the benchmark program, so
// that neither its CPU nor its X connection shares the measured process;
// the X server's work for it is the same whichever pipeline captures.
#pragma once

#include <memory>
#include <string>

#include "ChildProcess.h"
#include "common/Result.h"

namespace tavrin::pipelinebench {

// The argument that makes the benchmark program draw instead of measure.
inline constexpr const char* kSceneFlag = "--scene=";

// The scene side: draws mode ("static", "moving" or "busy") on display's
// root window and prints "ready" once the first picture is on the screen; a
// static scene then returns 0, the others animate until killed.
int RunScene(const std::string& mode, const std::string& display);

// The measuring side: runs this program's scene mode on display and waits
// until its picture is up (a static scene has exited by then). Dropping
// the child stops the animation.
Result<std::unique_ptr<ChildProcess>> StartScene(const std::string& mode, const std::string& display);

}  // namespace tavrin::pipelinebench
