// The library search: candidate order, log lines, the once-guard, and the
// process binding's handling of files that open but are not OpenH264.
#include "video/OpenH264Loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "CapturedLog.h"
#include "FakeLibrary.h"
#include "OpenH264PathCases.h"
#include "platform/Paths.h"
#include "video/OpenH264.h"

namespace tavrin::video {
namespace {

using testing::ScopedCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

using testing::DirectoryCases;
using testing::MissingEntryText;
using testing::MissingFileText;

// Both sides of the comparison draw on this object: inputs() feeds its directories and file name
// to the search, and the tests read the expected candidates back from it.
const testing::SearchPaths kPaths;

// Takes the executable path as a Result so that a test can pass either a path or an Error standing
// for an unknown executable. The other three inputs stay the same for each caller.
OpenH264SearchInputs inputs(Result<std::string> exe, std::string program) {
  OpenH264SearchInputs in;
  in.executablePath = std::move(exe);
  in.programName = std::move(program);
  in.dataDirectory = kPaths.dataDirectory;
  in.agentInstallDirectory = kPaths.agentInstallDirectory;
  in.fileName = kPaths.fileName;
  return in;
}

// ---- Candidates -----------------------------------------------------------

TEST(OpenH264Candidates, SixInOrderFromTheProcessFacts) {
  EXPECT_THAT(OpenH264Candidates(inputs(std::string(kPaths.executable), kPaths.program)),
              ElementsAreArray(kPaths.candidates));
}

// Each case passes one path as both executable and program name. Candidate 0 derives from the
// former and candidate 5 from the latter, so equal results show that both go through the same
// directory rule.
TEST(OpenH264Candidates, DirectoriesAreTakenAndJoinedLexically) {
  for (const testing::DirectoryCase& c : DirectoryCases()) {
    const auto got = OpenH264Candidates(inputs(std::string(c.path), c.path));
    EXPECT_EQ(got[0], c.candidate) << "executable " << c.path;
    EXPECT_EQ(got[5], c.candidate) << "program " << c.path;
  }
}

TEST(OpenH264Candidates, UnknownExecutablePathGivesTheBareNameFirst) {
  const auto got = OpenH264Candidates(inputs(Error::New("no executable path"), "tavrin-desktop"));
  EXPECT_EQ(got[0], kPaths.fileName);
  // Candidate 3 is the bare name whatever the inputs; 0 and 5 fall back to it here because neither
  // the failed executable path nor the program name supplies a directory.
  EXPECT_EQ(got[3], kPaths.fileName);
  EXPECT_EQ(got[5], kPaths.fileName);  // tried three times: not made unique
}

// ---- The search, with an injected opener ---------------------------------

// Records every path it is asked to open; succeeds for one path only.
struct ScriptedOpener {
  std::string succeedsFor;
  // Held by shared pointer because the opener is handed over to the loader: every copy of the
  // lambda appends to this one list, which the test can still read afterwards.
  std::shared_ptr<std::vector<std::string>> tried = std::make_shared<std::vector<std::string>>();
  // Shared for the same reason, and because a mutex cannot be copied while a callable stored in a
  // std::function must be.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();

  OpenH264Loader::Opener Fn() {
    // Captures the members rather than this, so the callable may outlive the struct. succeedsFor
    // is copied at this moment; changing it later does not affect an opener already made.
    return [tried = tried, mu = mu, ok = succeedsFor](const std::string& path) {
      std::lock_guard lock(*mu);
      tried->push_back(path);
      return path == ok ? Error() : Error::New(path + ": cannot be opened");
    };
  }
};

TEST(OpenH264Loader, NothingOpensLogsSixPairsAndFailsOnce) {
  ScopedCapture log;
  ScriptedOpener opener;
  OpenH264Loader loader(opener.Fn(), inputs(std::string(kPaths.executable), kPaths.program));

  const Error err = loader.Load();
  EXPECT_EQ(err.Message(), "failed to load OpenH264 DLL from any location");
  // The individual open errors are not chained to the returned error; they appear only in the log.
  EXPECT_TRUE(err.Cause().IsNil());
  EXPECT_FALSE(loader.Loaded());

  // Two header lines, then a Trying and a Failed line per candidate: 2 + 6 * 2 = 14 lines,
  // compared in order and in full.
  std::vector<std::string> expected = {std::string("[OpenH264] Executable path: ") + kPaths.executable,
                                       std::string("[OpenH264] Executable dir: ") + kPaths.executableDirectory};
  for (const std::string& path : kPaths.candidates) {
    expected.push_back("[OpenH264] Trying path: " + path);
    expected.push_back("[OpenH264] Failed: " + path + ": cannot be opened");
  }
  EXPECT_THAT(log->Lines(), ElementsAreArray(expected));

  // No retry: a later call is quiet, succeeds and changes nothing.
  log->Clear();
  // Only the call that runs the search reports its failure. A nil result from a later call
  // therefore does not mean that a library is there; Loaded() tells that.
  EXPECT_TRUE(loader.Load().IsNil());
  EXPECT_TRUE(log->Lines().empty());
  EXPECT_FALSE(loader.Loaded());
  EXPECT_EQ(opener.tried->size(), 6u);
}

TEST(OpenH264Loader, StopsAtTheFirstCandidateThatOpens) {
  ScopedCapture log;
  ScriptedOpener opener{kPaths.agentCandidate};
  OpenH264Loader loader(opener.Fn(), inputs(std::string(kPaths.otherExecutable), "tavrin-desktop"));

  EXPECT_TRUE(loader.Load().IsNil());
  EXPECT_TRUE(loader.Loaded());
  const auto lines = log->Lines();
  // Two header lines, two failed candidates with two lines each, then Trying and SUCCESS for the
  // third: 2 + 4 + 2 = 8. The successful pair is thus at indexes 6 and 7, and the opener has seen
  // three paths.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1], std::string("[OpenH264] Executable dir: ") + kPaths.otherDirectory);
  EXPECT_EQ(lines[6], std::string("[OpenH264] Trying path: ") + kPaths.agentCandidate);
  EXPECT_EQ(lines[7], std::string("[OpenH264] SUCCESS: Loaded from ") + kPaths.agentCandidate);
  EXPECT_EQ(opener.tried->size(), 3u);

  log->Clear();
  EXPECT_TRUE(loader.Load().IsNil());
  EXPECT_TRUE(log->Lines().empty());
  EXPECT_TRUE(loader.Loaded());
}

TEST(OpenH264Loader, UnknownExecutablePathIsLoggedEmpty) {
  ScopedCapture log;
  ScriptedOpener opener{kPaths.fileName};
  OpenH264Loader loader(opener.Fn(), inputs(Error::New("no executable path"), "tavrin-desktop"));
  // With no executable path the first candidate is already the bare name, which this opener
  // accepts, so the search ends after one attempt. The directory is logged as a dot although the
  // path is logged as empty.
  EXPECT_TRUE(loader.Load().IsNil());
  EXPECT_THAT(log->Lines(), ElementsAre("[OpenH264] Executable path: ", "[OpenH264] Executable dir: .",
                                        std::string("[OpenH264] Trying path: ") + kPaths.fileName,
                                        std::string("[OpenH264] SUCCESS: Loaded from ") + kPaths.fileName));
}

TEST(OpenH264Loader, ConcurrentFirstCallsSearchOnce) {
  for (const bool found : {true, false}) {
    SCOPED_TRACE(found ? "found" : "not found");
    ScopedCapture log;
    ScriptedOpener opener{found ? kPaths.dataCandidate : ""};
    auto slow = [inner = opener.Fn()](const std::string& path) {
      // Keeps the search running while the other callers arrive.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return inner(path);
    };
    OpenH264Loader loader(slow, inputs(std::string(kPaths.otherExecutable), "tavrin-desktop"));

    constexpr int kCallers = 8;
    // Releases all eight threads together, so that their calls to Load() overlap instead of
    // following thread creation one by one.
    std::latch start(kCallers);
    std::atomic<int> errors{0};
    std::atomic<int> sawLoaded{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        start.arrive_and_wait();
        // An Error converts to true when it holds a failure. In the not-found round just one of
        // the eight callers gets it, and the other seven get nil.
        if (loader.Load()) ++errors;
        // Whoever returns, the search's outcome is already recorded.
        if (loader.Loaded()) ++sawLoaded;
      });
    }
    // Joining comes before the checks because they read the list of tried paths without taking the
    // opener's mutex.
    for (auto& t : callers) t.join();

    // The data directory is the second candidate, so a successful search opens two paths and a
    // failed one six. Eight separate searches would have multiplied these counts.
    EXPECT_EQ(opener.tried->size(), found ? 2u : 6u);
    EXPECT_EQ(errors.load(), found ? 0 : 1);
    // All eight see the library loaded, which holds only if callers arriving during the search
    // wait for it to end rather than return early.
    EXPECT_EQ(sawLoaded.load(), found ? kCallers : 0);
  }
}

TEST(OpenH264Loader, LoadErrIsTheOwnersToKeep) {
  ScriptedOpener opener;
  OpenH264Loader loader(opener.Fn(), inputs(std::string(kPaths.otherExecutable), "b"));
  EXPECT_TRUE(loader.LoadErr().IsNil());
  // Load() does not store its own error; LoadErr() stays nil until the owner sets it. The later
  // quiet Load() returns nil without clearing what was stored.
  loader.SetLoadErr(loader.Load());
  EXPECT_EQ(loader.LoadErr().Message(), "failed to load OpenH264 DLL from any location");
  EXPECT_TRUE(loader.Load().IsNil());
  EXPECT_EQ(loader.LoadErr().Message(), "failed to load OpenH264 DLL from any location");
}

// ---- The process binding ---------------------------------------------------

using testing::IsMapped;

TEST(OpenH264Binding, FileWithoutAnEntryPointIsRejectedAndReleased) {
  const Result<OpenH264::Binding> bound = OpenH264::Bind(testing::IncompleteLibraryPath());
  ASSERT_FALSE(bound.ok());
  EXPECT_THAT(bound.error().Message(), HasSubstr(MissingEntryText()));
  // A rejected file must be unloaded again, or it would stay mapped in the process while the
  // search moves on to other candidates.
  EXPECT_FALSE(IsMapped(testing::IncompleteLibraryPath()));
}

TEST(OpenH264Binding, MissingFileGivesTheLoadersText) {
  const Result<OpenH264::Binding> bound = OpenH264::Bind(testing::MissingLibraryPath());
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().Message(), MissingFileText(testing::MissingLibraryPath()));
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
  // The fifth entry is called rather than compared with null, which also shows that the resolved
  // address works with the declared signature.
  e.getCodecVersionEx(&v);
  EXPECT_EQ(v.uMajor, 2u);
}

// The search through the process binding. Which file the process binds
// first is decided once per process, so this needs a process in which no
// library has been bound yet (ctest runs every test in a process of its
// own); the remaining tests accept either order.
TEST(OpenH264Search, IncompleteAndMissingFilesAreSkipped) {
  // Once a library is bound, Open() succeeds for any path, so the first candidate would be
  // accepted and no failure would be logged.
  if (OpenH264::Loaded()) GTEST_SKIP() << "a library is already bound in this process";
  ScopedCapture log;
  OpenH264SearchInputs in = OpenH264SearchInputs::FromPlatform();
  in.executablePath = testing::IncompleteLibraryPath();  // its directory holds the incomplete file
  in.dataDirectory = platform::DirectoryOf(testing::MissingLibraryPath());
  in.agentInstallDirectory = testing::ExecutableDirectory();
  OpenH264Loader loader(nullptr, in);

  EXPECT_TRUE(loader.Load().IsNil());
  EXPECT_TRUE(loader.Loaded());
  const auto lines = log->Lines();
  // Two header lines, two failed candidates and one success, at two lines each, make 8. The third
  // candidate, in the agent install directory, is the fake library beside this executable.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[2], "[OpenH264] Trying path: " + testing::IncompleteLibraryPath());
  EXPECT_THAT(lines[3], HasSubstr("[OpenH264] Failed: "));
  EXPECT_THAT(lines[3], HasSubstr(MissingEntryText()));
  EXPECT_EQ(lines[4], "[OpenH264] Trying path: " + testing::MissingLibraryPath());
  EXPECT_EQ(lines[5], "[OpenH264] Failed: " + MissingFileText(testing::MissingLibraryPath()));
  EXPECT_EQ(lines[7], "[OpenH264] SUCCESS: Loaded from " + testing::FakeLibraryPath());
  EXPECT_FALSE(IsMapped(testing::IncompleteLibraryPath()));
  EXPECT_NE(testing::LoadedFake(), nullptr);
}

// Holds whether or not a library is already bound: the first candidate is the fake library, which
// opens by itself, and after binding any path opens.
TEST(OpenH264Search, LibraryNextToTheExecutableIsTheFirstCandidate) {
  ScopedCapture log;
  OpenH264Loader loader;  // the process binding and this process's facts
  EXPECT_TRUE(loader.Load().IsNil());
  EXPECT_TRUE(loader.Loaded());
  const std::string exe = testing::ExecutableDirectory();
  EXPECT_THAT(log->Lines(), ElementsAre(HasSubstr("[OpenH264] Executable path: " + exe),
                                        "[OpenH264] Executable dir: " + exe,
                                        "[OpenH264] Trying path: " + testing::FakeLibraryPath(),
                                        "[OpenH264] SUCCESS: Loaded from " + testing::FakeLibraryPath()));
}

TEST(OpenH264Search, OnceBoundEveryPathOpens) {
  ASSERT_TRUE(OpenH264::Open(testing::FakeLibraryPath()).IsNil());
  const OpenH264Entries* entries = OpenH264::Entries();
  ASSERT_NE(entries, nullptr);
  EXPECT_TRUE(OpenH264::Open(testing::MissingLibraryPath()).IsNil());
  EXPECT_TRUE(OpenH264::Open(testing::IncompleteLibraryPath()).IsNil());
  // The same pointer must come back, so code that kept the entry table from before the later
  // Open() calls still uses the current one.
  EXPECT_EQ(OpenH264::Entries(), entries);
  // The path is not even tried once a library is bound; otherwise this file would have been
  // mapped, if only for a moment, and rejected for its absent entry point.
  EXPECT_FALSE(IsMapped(testing::IncompleteLibraryPath()));
}

}  // namespace
}  // namespace tavrin::video
