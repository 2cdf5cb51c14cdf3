#include "common/LogLimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "FileSink.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// A limiter of three lines per 10 s on a clock the test moves.
class LogLimiterTest : public ::testing::Test {
 protected:
  void advance(Nanoseconds d) { now_ += d; }
  // Writes "line <i>" for i in [from, to).
  void writeLines(int from, int to) {
    for (int i = from; i < to; ++i) limiter_.Write("line " + std::to_string(i));
  }

  SteadyTime now_ = SteadyTime(1000h);
  testing::ScopedFileSink file_;
  LogLimiter limiter_{"[T]", "input lines", {3, 10s}, [this] { return now_; }};
};

TEST_F(LogLimiterTest, BurstPassesThenTheRestIsCountedUntilTheIntervalEnds) {
  writeLines(0, 5);
  advance(9s);
  writeLines(5, 7);  // the same interval: still counted
  EXPECT_EQ(file_.Lines(), (Lines{"line 0", "line 1", "line 2"}));

  advance(1s);
  writeLines(7, 12);
  EXPECT_EQ(file_.Lines(), (Lines{"line 0", "line 1", "line 2", "[T] 4 more input lines suppressed in the last 10s",
                                  "line 7", "line 8", "line 9"}));
}

TEST_F(LogLimiterTest, SustainedFloodGivesOneSummaryPerInterval) {
  for (int interval = 0; interval < 3; ++interval) {
    for (int i = 0; i < 100; ++i) {
      limiter_.Write("flood");
      advance(100ms);
    }
  }
  limiter_.Flush();
  const Lines lines = file_.Lines();
  const Lines burst(3, "flood");
  Lines want;
  for (int interval = 0; interval < 3; ++interval) {
    if (interval > 0) want.push_back("[T] 97 more input lines suppressed in the last 10s");
    want.insert(want.end(), burst.begin(), burst.end());
  }
  want.push_back("[T] 97 more input lines suppressed in the last 10s");
  EXPECT_EQ(lines, want);
}

// A source that goes quiet is still reported: by FlushIfDue once its
// interval has passed, once.
TEST_F(LogLimiterTest, QuietSourceIsReportedWhenDue) {
  writeLines(0, 5);
  advance(9s);
  limiter_.FlushIfDue();
  EXPECT_EQ(file_.Lines().size(), 3u);
  advance(51s);
  limiter_.FlushIfDue();
  limiter_.FlushIfDue();
  advance(60s);
  limiter_.FlushIfDue();
  EXPECT_EQ(file_.Lines(),
            (Lines{"line 0", "line 1", "line 2", "[T] 2 more input lines suppressed in the last 1m0s"}));
  writeLines(5, 6);  // a fresh interval
  EXPECT_EQ(file_.Lines().back(), "line 5");
}

// Flush reports at once (the owner is stopping), and grants no new burst.
TEST_F(LogLimiterTest, FlushReportsAtOnceWithoutANewBurst) {
  writeLines(0, 5);
  advance(3s);
  limiter_.Flush();
  limiter_.Flush();
  writeLines(5, 6);
  advance(200ms);
  limiter_.Flush();
  EXPECT_EQ(file_.Lines(), (Lines{"line 0", "line 1", "line 2", "[T] 2 more input lines suppressed in the last 3s",
                                  "[T] 1 more input lines suppressed in the last 1s"}));
}

TEST_F(LogLimiterTest, NothingLeftOutMeansNoSummary) {
  limiter_.Flush();  // before any line
  writeLines(0, 3);
  limiter_.Flush();
  advance(10s);
  limiter_.FlushIfDue();
  writeLines(3, 4);
  EXPECT_EQ(file_.Lines(), (Lines{"line 0", "line 1", "line 2", "line 3"}));
}

TEST(LogLimiter, UntaggedSummaryStartsWithTheCount) {
  testing::ScopedFileSink file;
  SteadyTime now{};
  LogLimiter limiter("", "capture failure lines", {1, 10s}, [&] { return now; });
  EXPECT_TRUE(limiter.Admit());
  EXPECT_FALSE(limiter.Admit());
  now += 10s;
  EXPECT_TRUE(limiter.Admit());
  EXPECT_EQ(file.Lines(), (Lines{"1 more capture failure lines suppressed in the last 10s"}));
}

// Callers on several threads: exactly the burst passes and every other line
// is counted.
TEST(LogLimiter, CountsExactlyAcrossThreads) {
  testing::ScopedFileSink file;
  LogLimiter limiter("[T]", "lines", {20, 1h});
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (limiter.Admit()) ++admitted;
      }
    });
  }
  for (auto& t : threads) t.join();
  limiter.Flush();
  EXPECT_EQ(admitted.load(), 20);
  const Lines lines = file.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[T] 7980 more lines suppressed in the last ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace tavrin
