/*
 * Checks the accounting that limits how many received messages may wait. Admit either returns an
 * entry that holds room or returns null and counts a drop; the room comes back when the entry is
 * released or destroyed. Snapshot shows what is held now next to the drops so far.
 */
#include "rtc/sctp/ReceiveBacklog.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::rtc::sctp {
namespace {

TEST(ReceiveBacklogTest, AdmitsUpToEitherLimitThenDropsAndCounts) {
  // In "by bytes" the sums run 4, 8, then 12 is over 10 and refused, but 2 still fits to make 10,
  // and so does 0. One refusal therefore does not block smaller messages after it.
  const struct {
    const char* name;
    ReceiveBacklog::Limits limits;
    std::vector<size_t> sizes;  // offered in order, none given back
    std::vector<bool> admitted;
  } cases[] = {
      {"by count", {3, 1000}, {1, 1, 1, 1, 1}, {true, true, true, false, false}},
      {"by bytes", {100, 10}, {4, 4, 4, 2, 0}, {true, true, false, true, true}},
      {"empty messages count", {2, 10}, {0, 0, 0}, {true, true, false}},
      {"an empty backlog takes any size", {10, 10}, {50, 1}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backlog = ReceiveBacklog::Create(c.limits);
    // Keeps the entries alive; letting one go would return its room and change the later results.
    std::vector<std::shared_ptr<ReceiveBacklog::Entry>> held;
    size_t dropped = 0, droppedBytes = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      auto entry = backlog->Admit(c.sizes[i]);
      EXPECT_EQ(entry != nullptr, c.admitted[i]) << "message " << i;
      if (entry) {
        held.push_back(std::move(entry));
      } else {
        ++dropped;
        droppedBytes += c.sizes[i];
      }
    }
    const ReceiveBacklog::Counts counts = backlog->Snapshot();
    EXPECT_EQ(counts.messages, held.size());
    EXPECT_EQ(counts.droppedMessages, dropped);
    EXPECT_EQ(counts.droppedBytes, droppedBytes);
  }
}

TEST(ReceiveBacklogTest, RoomComesBackOnceWhenReleasedOrDestroyed) {
  auto backlog = ReceiveBacklog::Create({2, 100});
  auto a = backlog->Admit(40);
  auto b = backlog->Admit(40);
  // Bytes would allow it, 81 of 100, but two messages are already held.
  EXPECT_FALSE(backlog->Admit(1));
  a->Release();
  a->Release();
  EXPECT_EQ(backlog->Snapshot().messages, 1u) << "released twice, given back once";
  // 40 + 60 is exactly 100: reaching the limit is allowed, passing it is not.
  auto c = backlog->Admit(60);
  ASSERT_TRUE(c);
  a.reset();
  EXPECT_EQ(backlog->Snapshot().bytes, 100u) << "a released entry gives nothing back when destroyed";
  b.reset();
  c.reset();
  EXPECT_EQ(backlog->Snapshot().messages, 0u);
  EXPECT_EQ(backlog->Snapshot().bytes, 0u);
  // Drops add up over the backlog's life and do not go down when room comes back.
  EXPECT_EQ(backlog->Snapshot().droppedMessages, 1u);
}

}  // namespace
}  // namespace tavrin::rtc::sctp
