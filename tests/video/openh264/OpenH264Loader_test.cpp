// The library search: candidate order, log lines, the once-guard, and the
// process binding's handling of files that open but are not OpenH264.
#include "video/OpenH264Loader.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "CapturedLog.h"
#include "FakeLibrary.h"
#include "video/OpenH264.h"

namespace tavrin::video {
namespace {

using testing::ScopedCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

OpenH264SearchInputs inputs(Result<std::string> exe, std::string program) {
  OpenH264SearchInputs in;
  in.executablePath = std::move(exe);
  in.programName = std::move(program);
  in.dataDirectory = "/var/lib/tavrin";
  in.agentInstallDirectory = "/opt/tavrin-agent";
  in.fileName = "libopenh264.so.7";
  return in;
}

// ---- Candidates -----------------------------------------------------------

TEST(OpenH264Candidates, SixInOrderFromTheProcessFacts) {
  EXPECT_THAT(OpenH264Candidates(inputs(std::string("/usr/lib/tavrin/tavrin-desktop"), "/usr/bin/tavrin-desktop")),
              ElementsAre("/usr/lib/tavrin/libopenh264.so.7", "/var/lib/tavrin/libopenh264.so.7",
                          "/opt/tavrin-agent/libopenh264.so.7", "libopenh264.so.7", "./libopenh264.so.7",
                          "/usr/bin/libopenh264.so.7"));
}

TEST(OpenH264Candidates, DirectoriesAreTakenAndJoinedLexically) {
  struct Case {
    const char* path;  // as executable path and as program name
    const char* candidate;
  };
  const Case cases[] = {
      {"tavrin-desktop", "libopenh264.so.7"},  // no directory part: the bare name
      {"", "libopenh264.so.7"},
      {"./tavrin-desktop", "libopenh264.so.7"},
      {"bin/tavrin-desktop", "bin/libopenh264.so.7"},
      {"/tavrin-desktop", "/libopenh264.so.7"},
      {"//opt//tavrin/./bin/../tavrin-desktop", "/opt/tavrin/libopenh264.so.7"},
      {"../x/tavrin-desktop", "../x/libopenh264.so.7"},
      {"/../tavrin-desktop", "/libopenh264.so.7"},
  };
  for (const Case& c : cases) {
    const auto got = OpenH264Candidates(inputs(std::string(c.path), c.path));
    EXPECT_EQ(got[0], c.candidate) << "executable " << c.path;
    EXPECT_EQ(got[5], c.candidate) << "program " << c.path;
  }
}

TEST(OpenH264Candidates, UnknownExecutablePathGivesTheBareNameFirst) {
  const auto got = OpenH264Candidates(inputs(Error::New("readlink: no such file"), "tavrin-desktop"));
  EXPECT_EQ(got[0], "libopenh264.so.7");
  EXPECT_EQ(got[3], "libopenh264.so.7");
  EXPECT_EQ(got[5], "libopenh264.so.7");  // tried three times: not made unique
}

// ---- The search, with an injected opener ---------------------------------

// Records every path it is asked to open; succeeds for one path only.
struct ScriptedOpener {
  std::string succeedsFor;
  std::shared_ptr<std::vector<std::string>> tried = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();

  OpenH264Loader::Opener Fn() {
    return [tried = tried, mu = mu, ok = succeedsFor](const std::string& path) {
      std::lock_guard lock(*mu);
      tried->push_back(path);
      return path == ok ? Error() : Error::New(path + ": cannot open shared object file: No such file or directory");
    };
  }
};

TEST(OpenH264Loader, NothingOpensLogsSixPairsAndFailsOnce) {
  ScopedCapture log;
  ScriptedOpener opener;
  OpenH264Loader loader(opener.Fn(), inputs(std::string("/srv/app/tavrin-desktop"), "/usr/bin/tavrin-desktop"));

  const Error err = loader.Load();
  EXPECT_EQ(err.Message(), "failed to load OpenH264 DLL from any location");
  EXPECT_TRUE(err.Cause().IsNil());
  EXPECT_FALSE(loader.Loaded());

  std::vector<std::string> expected = {"[OpenH264] Executable path: /srv/app/tavrin-desktop",
                                       "[OpenH264] Executable dir: /srv/app"};
  for (const char* path : {"/srv/app/libopenh264.so.7", "/var/lib/tavrin/libopenh264.so.7",
                           "/opt/tavrin-agent/libopenh264.so.7", "libopenh264.so.7", "./libopenh264.so.7",
                           "/usr/bin/libopenh264.so.7"}) {
    expected.push_back(std::string("[OpenH264] Trying path: ") + path);
    expected.push_back(std::string("[OpenH264] Failed: ") + path +
                       ": cannot open shared object file: No such file or directory");
  }
  EXPECT_THAT(log->Lines(), ElementsAreArray(expected));

  // No retry: a later call is quiet, succeeds and changes nothing.
  log->Clear();
  EXPECT_TRUE(loader.Load().IsNil());
  EXPECT_TRUE(log->Lines().empty());
  EXPECT_FALSE(loader.Loaded());
  EXPECT_EQ(opener.tried->size(), 6u);
}

TEST(OpenH264Loader, StopsAtTheFirstCandidateThatOpens) {
  ScopedCapture log;
  ScriptedOpener opener{"/opt/tavrin-agent/libopenh264.so.7"};
  OpenH264Loader loader(opener.Fn(), inputs(std::string("/srv/app/tavrin-desktop"), "tavrin-desktop"));

  EXPECT_TRUE(loader.Load().IsNil());
  EXPECT_TRUE(loader.Loaded());
  const auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[6], "[OpenH264] Trying path: /opt/tavrin-agent/libopenh264.so.7");
  EXPECT_EQ(lines[7], "[OpenH264] SUCCESS: Loaded from /opt/tavrin-agent/libopenh264.so.7");
  EXPECT_EQ(opener.tried->size(), 3u);

  log->Clear();
  EXPECT_TRUE(loader.Load().IsNil());
  EXPECT_TRUE(log->Lines().empty());
  EXPECT_TRUE(loader.Loaded());
}

TEST(OpenH264Loader, UnknownExecutablePathIsLoggedEmpty) {
  ScopedCapture log;
  ScriptedOpener opener{"libopenh264.so.7"};
  OpenH264Loader loader(opener.Fn(), inputs(Error::New("readlink failed"), "tavrin-desktop"));
  EXPECT_TRUE(loader.Load().IsNil());
  EXPECT_THAT(log->Lines(), ElementsAre("[OpenH264] Executable path: ", "[OpenH264] Executable dir: .",
                                        "[OpenH264] Trying path: libopenh264.so.7",
                                        "[OpenH264] SUCCESS: Loaded from libopenh264.so.7"));
}

TEST(OpenH264Loader, ConcurrentFirstCallsSearchOnce) {
  for (const bool found : {true, false}) {
    SCOPED_TRACE(found ? "found" : "not found");
    ScopedCapture log;
    ScriptedOpener opener{found ? "/var/lib/tavrin/libopenh264.so.7" : ""};
    auto slow = [inner = opener.Fn()](const std::string& path) {
      // Keeps the search running while the other callers arrive.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return inner(path);
    };
    OpenH264Loader loader(slow, inputs(std::string("/srv/app/tavrin-desktop"), "tavrin-desktop"));

    constexpr int kCallers = 8;
    std::latch start(kCallers);
    std::atomic<int> errors{0};
    std::atomic<int> sawLoaded{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        start.arrive_and_wait();
        if (loader.Load()) ++errors;
        // Whoever returns, the search's outcome is already recorded.
        if (loader.Loaded()) ++sawLoaded;
      });
    }
    for (auto& t : callers) t.join();

    EXPECT_EQ(opener.tried->size(), found ? 2u : 6u);
    EXPECT_EQ(errors.load(), found ? 0 : 1);
    EXPECT_EQ(sawLoaded.load(), found ? kCallers : 0);
  }
}

TEST(OpenH264Loader, LoadErrIsTheOwnersToKeep) {
  ScriptedOpener opener;
  OpenH264Loader loader(opener.Fn(), inputs(std::string("/a/b"), "b"));
  EXPECT_TRUE(loader.LoadErr().IsNil());
  loader.SetLoadErr(loader.Load());
  EXPECT_EQ(loader.LoadErr().Message(), "failed to load OpenH264 DLL from any location");
  EXPECT_TRUE(loader.Load().IsNil());
  EXPECT_EQ(loader.LoadErr().Message(), "failed to load OpenH264 DLL from any location");
}

// ---- The process binding ---------------------------------------------------

bool isMapped(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

TEST(OpenH264Binding, FileWithoutAnEntryPointIsRejectedAndReleased) {
  const Result<OpenH264::Binding> bound = OpenH264::Bind(testing::IncompleteLibraryPath());
  ASSERT_FALSE(bound.ok());
  EXPECT_THAT(bound.error().Message(), HasSubstr("undefined symbol: WelsGetCodecVersionEx"));
  EXPECT_FALSE(isMapped(testing::IncompleteLibraryPath()));
}

TEST(OpenH264Binding, MissingFileGivesTheLoadersText) {
  const Result<OpenH264::Binding> bound = OpenH264::Bind("/nonexistent-tavrin/libopenh264.so.7");
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().Message(),
            "/nonexistent-tavrin/libopenh264.so.7: cannot open shared object file: No such file or directory");
}

TEST(OpenH264Binding, BindResolvesAllFiveEntries) {
  Result<OpenH264::Binding> bound = OpenH264::Bind(testing::FakeLibraryPath());
  ASSERT_TRUE(bound.ok()) << bound.error().Message();
  const OpenH264Entries& e = bound->entries;
  EXPECT_NE(e.createSVCEncoder, nullptr);
  EXPECT_NE(e.destroySVCEncoder, nullptr);
  EXPECT_NE(e.createDecoder, nullptr);
  EXPECT_NE(e.destroyDecoder, nullptr);
  OpenH264Version v{};
  e.getCodecVersionEx(&v);
  EXPECT_EQ(v.uMajor, 2u);
}

// The search through the process binding. Which file the process binds
// first is decided once per process, so this needs a process in which no
// library has been bound yet (ctest runs every test in a process of its
// own); the remaining tests accept either order.
TEST(OpenH264Search, IncompleteAndMissingFilesAreSkipped) {
  if (OpenH264::Loaded()) GTEST_SKIP() << "a library is already bound in this process";
  ScopedCapture log;
  OpenH264SearchInputs in = OpenH264SearchInputs::FromPlatform();
  in.executablePath = testing::IncompleteLibraryDirectory() + "/tavrin-desktop";
  in.dataDirectory = "/nonexistent-tavrin";
  in.agentInstallDirectory = testing::ExecutableDirectory();
  OpenH264Loader loader(nullptr, in);

  EXPECT_TRUE(loader.Load().IsNil());
  EXPECT_TRUE(loader.Loaded());
  const auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[2], "[OpenH264] Trying path: " + testing::IncompleteLibraryPath());
  EXPECT_THAT(lines[3], HasSubstr("[OpenH264] Failed: "));
  EXPECT_THAT(lines[3], HasSubstr("undefined symbol: WelsGetCodecVersionEx"));
  EXPECT_EQ(lines[4], "[OpenH264] Trying path: /nonexistent-tavrin/libopenh264.so.7");
  EXPECT_EQ(lines[5],
            "[OpenH264] Failed: /nonexistent-tavrin/libopenh264.so.7: cannot open shared object file: No such file or "
            "directory");
  EXPECT_EQ(lines[7], "[OpenH264] SUCCESS: Loaded from " + testing::FakeLibraryPath());
  EXPECT_FALSE(isMapped(testing::IncompleteLibraryPath()));
  EXPECT_NE(testing::LoadedFake(), nullptr);
}

TEST(OpenH264Search, LibraryNextToTheExecutableIsTheFirstCandidate) {
  ScopedCapture log;
  OpenH264Loader loader;  // the process binding and this process's facts
  EXPECT_TRUE(loader.Load().IsNil());
  EXPECT_TRUE(loader.Loaded());
  const std::string exe = testing::ExecutableDirectory();
  EXPECT_THAT(log->Lines(), ElementsAre(HasSubstr("[OpenH264] Executable path: " + exe + "/"),
                                        "[OpenH264] Executable dir: " + exe,
                                        "[OpenH264] Trying path: " + testing::FakeLibraryPath(),
                                        "[OpenH264] SUCCESS: Loaded from " + testing::FakeLibraryPath()));
}

TEST(OpenH264Search, OnceBoundEveryPathOpens) {
  ASSERT_TRUE(OpenH264::Open(testing::FakeLibraryPath()).IsNil());
  const OpenH264Entries* entries = OpenH264::Entries();
  ASSERT_NE(entries, nullptr);
  EXPECT_TRUE(OpenH264::Open("/nonexistent-tavrin/libopenh264.so.7").IsNil());
  EXPECT_TRUE(OpenH264::Open(testing::IncompleteLibraryPath()).IsNil());
  EXPECT_EQ(OpenH264::Entries(), entries);
  EXPECT_FALSE(isMapped(testing::IncompleteLibraryPath()));
}

}  // namespace
}  // namespace tavrin::video
