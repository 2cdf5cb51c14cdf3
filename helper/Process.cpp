#include "helper/Process.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/DetachedTask.h"
#include "common/Log.h"
#include "common/Str.h"
#include "common/ThreadName.h"
#include "helper/CommandLine.h"
#include "helper/Helper.h"
#include "ipc/IPCClient.h"
#include "platform/ConsoleEvents.h"
#include "platform/InstanceLock.h"
#include "platform/LogFile.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace tavrin::helper {

const char* const kVersion = TAVRIN_VERSION;
const char* const kBuildTime = TAVRIN_BUILD_TIME;

namespace {

// How long the process waits at its end for tasks that outlived their
// callers before it leaves without them.
constexpr Nanoseconds kDetachedTaskGrace = std::chrono::seconds(2);

// Clean-up steps registered during start-up, run newest first on every way
// out after the log file is open.
class CleanupStack {
 public:
  ~CleanupStack() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }
  void Push(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

Result<std::shared_ptr<platform::LogFile>> setupLogging() {
  Result<std::shared_ptr<platform::LogFile>> file =
      platform::LogFile::Open(platform::DataDirectory(), platform::LogFilePath());
  if (!file) return file;
  logging::SetSink(*file);
  return file;
}

// Waits for the first console event, cancels the root token and ends; the
// handler stays installed, so later events are absorbed.
void signalTask(platform::ConsoleEvents& events, CancelToken& root) {
  std::optional<platform::ConsoleEvent> ev = events.Wait(root.Done());
  if (!ev) return;
  Log(Cat("Received signal: ", platform::ConsoleEventName(*ev), ", shutting down"));
  root.Cancel();
}

int runStartedProcess(const Options& opts, CleanupStack& cleanup) {
  Log(Cat("tavrin-desktop starting, version=", kVersion, ", sessionID=", opts.sessionID));
  if (opts.sessionID == 0) {
    Log("--session-id is required");
    return 1;
  }
  if (opts.token.empty()) {
    Log("--token is required");
    return 1;
  }

  const std::string mutexName = platform::MutexName(opts.sessionID);
  Result<std::unique_ptr<platform::InstanceLock>> lock = platform::AcquireInstanceLock(mutexName);
  if (!lock) {
    Log(Cat("Failed to acquire mutex ", mutexName, ": ", lock.error()));
    return ipc::ExitCodeMutexConflict;
  }
  std::shared_ptr<platform::InstanceLock> held = std::move(lock.value());
  cleanup.Push([held]() mutable { held.reset(); });
  Log("Acquired mutex: " + mutexName);

  // The root token and the signal task end together: cancelling the token
  // also wakes the task, which is then joined.
  auto root = std::make_shared<CancelToken>();
  auto signalThread = std::make_shared<std::thread>();
  cleanup.Push([root, signalThread] {
    root->Cancel();
    if (signalThread->joinable()) signalThread->join();
  });
  std::shared_ptr<platform::ConsoleEvents> events = platform::ConsoleEvents::Subscribe();
  if (events) *signalThread = std::thread([events, root] {
      NameThisThread("tv-signals");
      signalTask(*events, *root);
    });

  const auto sessionID = static_cast<uint32_t>(opts.sessionID);  // the service's pipe uses the low 32 bits
  std::shared_ptr<ipc::IPCClient> client = ipc::NewIPCClient(sessionID, opts.token);
  Helper helper(*root, *client, sessionID);
  helper.RegisterHandlers();

  if (Error err = client->Connect(*root)) {
    Log(Cat("Failed to connect to service: ", err));
    return ipc::ExitCodeIPCDisconnected;
  }
  cleanup.Push([client] { (void)client->Close(); });

  if (Error err = client->Authenticate()) {
    Log(Cat("Authentication failed: ", err));
    return ipc::ExitCodeAuthFailed;
  }
  (void)client->SendStatus(std::string(ipc::StateReady), "Helper ready", "");
  Log("Helper initialized and ready");

  const int code = helper.Run(*root, *client);
  Log(Cat("Helper exiting with code ", code));
  return code;
}

}  // namespace

int RunHelperProcess(int argc, char** argv) {
  platform::PrepareStandardStreams();
  const std::vector<std::string> args = platform::CommandLineArguments(argc, argv);
  const std::string program = args.empty() ? "tavrin-desktop" : args.front();
  platform::SetProgramName(program);
  ParseOutcome parsed = ParseCommandLine(program, std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  std::fputs(parsed.stdoutText.c_str(), stdout);
  std::fputs(parsed.stderrText.c_str(), stderr);
  if (!parsed.options) return parsed.exitCode;
  const Options& opts = *parsed.options;

  if (opts.version) {
    std::printf("tavrin-desktop %s (built %s)\n", kVersion, kBuildTime);
    return 0;
  }

  Result<std::shared_ptr<platform::LogFile>> logFile = setupLogging();
  if (!logFile) {
    Log(Cat("Failed to setup logging: ", logFile.error()));
    return 1;
  }
  int code;
  {
    CleanupStack cleanup;
    std::shared_ptr<platform::LogFile> file = *logFile;
    cleanup.Push([file] { (void)file->Close(); });
    code = runStartedProcess(opts, cleanup);
  }
  std::fflush(stdout);
  // A library call that outlived its caller's time limit (an encoder's
  // creation, an offer, a name lookup) may still run. Give it a moment to
  // end; if it is stuck, leave without tearing down the statics it may
  // still use (the log file is closed already).
  if (!WaitForDetachedTasks(SteadyClock::now() + kDetachedTaskGrace)) {
    std::fflush(stderr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace tavrin::helper
