#include "platform/ConsoleEvents.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/win/ConsoleControl.h"
#include "tests/support/Wine.h"

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleEvents, ControlTypesMapToInterruptAndTerminate) {
  const struct {
    DWORD type;
    std::optional<ConsoleEvent> event;
    bool mustNotReturn;
  } cases[] = {
      {CTRL_C_EVENT, ConsoleEvent::Interrupt, false},
      {CTRL_BREAK_EVENT, ConsoleEvent::Interrupt, false},
      {CTRL_CLOSE_EVENT, ConsoleEvent::Terminate, true},
      {CTRL_LOGOFF_EVENT, ConsoleEvent::Terminate, true},
      {CTRL_SHUTDOWN_EVENT, ConsoleEvent::Terminate, true},
      {3, std::nullopt, false},  // unassigned
      {7, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win::ConsoleEventOf(c.type), c.event) << c.type;
    EXPECT_EQ(win::HandlerMustNotReturn(c.type), c.mustNotReturn) << c.type;
  }
  EXPECT_STREQ(ConsoleEventName(ConsoleEvent::Interrupt), "interrupt");
  EXPECT_STREQ(ConsoleEventName(ConsoleEvent::Terminate), "terminated");
}

TEST(ConsoleEvents, WaitEndsWhenStopFires) {
  auto events = ConsoleEvents::Subscribe();
  ASSERT_TRUE(events);
  OneShot stop;
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    stop.Fire();
  });
  EXPECT_EQ(events->Wait(stop), std::nullopt);
  t.join();
}

// A real Ctrl+Break to our own console process group is queued, not fatal,
// and later ones are absorbed.
TEST(ConsoleEvents, CtrlBreakIsAnInterrupt) {
  if (tavrin::testsupport::UnderWine()) {
    GTEST_SKIP() << "wine " << tavrin::testsupport::WineVersion()
                 << " delivers no console control events to a process without a terminal";
  }
  auto events = ConsoleEvents::Subscribe();
  ASSERT_TRUE(events);
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0));
  OneShot stop;
  EXPECT_EQ(events->Wait(stop), ConsoleEvent::Interrupt);
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0));  // absorbed: we are still here
  EXPECT_EQ(events->Wait(stop), ConsoleEvent::Interrupt);
}

}  // namespace
}  // namespace tavrin::platform
