#include "platform/ConsoleEvents.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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

// The child half of CtrlBreakReachesAProcessGroup: runs only when that test
// starts this program for it.
TEST(ConsoleEvents, ChildWaitsForCtrlBreak) {
  if (std::getenv("TAVRIN_CONSOLE_EVENT_CHILD") == nullptr) GTEST_SKIP() << "the child of CtrlBreakReachesAProcessGroup";
  auto events = ConsoleEvents::Subscribe();
  ASSERT_TRUE(events);
  std::printf("subscribed\n");
  std::fflush(stdout);
  OneShot stop;
  EXPECT_EQ(events->Wait(stop), ConsoleEvent::Interrupt);
}

// A real Ctrl+Break, sent to a child of ours in a process group of its own
// (never to our own group: that would reach the test runner too), is an
// interrupt to the subscribed child, which then ends normally.
TEST(ConsoleEvents, CtrlBreakReachesAProcessGroup) {
  if (tavrin::testsupport::UnderWine()) {
    GTEST_SKIP() << "wine " << tavrin::testsupport::WineVersion()
                 << " delivers no console control events to a process without a terminal";
  }
  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring commandLine = std::wstring(L"\"") + self + L"\" --gtest_filter=ConsoleEvents.ChildWaitsForCtrlBreak";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TAVRIN_CONSOLE_EVENT_CHILD", L"1"));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, &inherit, 0));
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                                        nullptr, nullptr, &si, &pi);
  ::SetEnvironmentVariableW(L"TAVRIN_CONSOLE_EVENT_CHILD", nullptr);
  ::CloseHandle(writeEnd);
  ASSERT_TRUE(started);
  // Waits until the child has subscribed: before that the default action
  // would end it.
  std::string out;
  char buf[256];
  DWORD n = 0;
  while (out.find("subscribed") == std::string::npos && ::ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) {
    out.append(buf, n);
  }
  ASSERT_NE(out.find("subscribed"), std::string::npos) << out;
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pi.dwProcessId));
  EXPECT_EQ(::WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u) << out;
  ::CloseHandle(readEnd);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
}

}  // namespace
}  // namespace tavrin::platform
