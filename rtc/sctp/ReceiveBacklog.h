// ReceiveBacklog: what one data channel has received and not yet handed to
// its message handler. The peer connection admits each message on its
// network thread before it queues it for the event thread; the message holds its room (an Entry)
// until the channel hands it over. When the handler falls behind and the
// backlog is full, a further message is dropped and counted instead of
// queued: the viewer decides how much it sends, and what waits for a slow
// handler would otherwise grow without end. The channel stays open.
//
// A backlog that holds nothing admits any message, so a message larger
// than the byte limit is not refused for ever; the bound is then the limit
// plus one message.
//
// Threads: Admit on the network thread; Entry::Release and Counts from any
// thread. Shared (shared_ptr) by the channel's state on the network thread,
// every message in flight and the application's handle, which may outlive
// each other.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tavrin::rtc::sctp {

class ReceiveBacklog : public std::enable_shared_from_this<ReceiveBacklog> {
 public:
  struct Limits {
    size_t messages = 4096;
    size_t bytes = 1 << 20;
  };
  struct Counts {
    size_t messages = 0;  // waiting for the handler
    size_t bytes = 0;
    uint64_t droppedMessages = 0;  // since the channel opened
    uint64_t droppedBytes = 0;
  };

  // One admitted message's room; given back by Release or on destruction.
  class Entry {
   public:
    ~Entry() { Release(); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    void Release();  // idempotent
    const std::shared_ptr<ReceiveBacklog>& Backlog() const { return backlog_; }

   private:
    friend class ReceiveBacklog;
    Entry(std::shared_ptr<ReceiveBacklog> backlog, size_t bytes) : backlog_(std::move(backlog)), bytes_(bytes) {}
    const std::shared_ptr<ReceiveBacklog> backlog_;
    const size_t bytes_;
    std::atomic<bool> released_{false};
  };

  static std::shared_ptr<ReceiveBacklog> Create(Limits limits) {
    return std::shared_ptr<ReceiveBacklog>(new ReceiveBacklog(limits));
  }

  // Room for a message of `bytes`, or null when the backlog is full (the
  // message is then counted as dropped).
  std::shared_ptr<Entry> Admit(size_t bytes) {
    {
      std::lock_guard lock(mu_);
      const bool empty = counts_.messages == 0;
      if (!empty && (counts_.messages + 1 > limits_.messages || counts_.bytes + bytes > limits_.bytes)) {
        ++counts_.droppedMessages;
        counts_.droppedBytes += bytes;
        return nullptr;
      }
      ++counts_.messages;
      counts_.bytes += bytes;
    }
    return std::shared_ptr<Entry>(new Entry(shared_from_this(), bytes));
  }

  Counts Snapshot() const {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  explicit ReceiveBacklog(Limits limits) : limits_(limits) {}
  void release(size_t bytes) {
    std::lock_guard lock(mu_);
    --counts_.messages;
    counts_.bytes -= bytes;
  }

  const Limits limits_;
  mutable std::mutex mu_;  // guards counts_
  Counts counts_;
};

inline void ReceiveBacklog::Entry::Release() {
  if (!released_.exchange(true)) backlog_->release(bytes_);
}

}  // namespace tavrin::rtc::sctp
