// The I/O around one PeerHub: a UDP socket and its thread (net::UDPDriver),
// the clock, host-name lookups and the event thread. It feeds the hub with
// datagrams, time, lookups and operations, sends what the hub asks to send,
// and hands the hub's events to the application's handlers on the event
// thread. PeerConnection is a thin facade over it.
//
// Threads: the hub lives on the socket thread. Call and Post run work there
// from any thread; an operation's arguments are copied into the task, so a
// caller that stopped waiting leaves nothing of its own behind. Shutdown may
// be called from several threads at once (handlers included): each returns
// once the socket thread has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "common/Mailbox.h"
#include "common/Signal.h"
#include "rtc/api/Configuration.h"
#include "rtc/net/UDPDriver.h"
#include "rtc/pc/EventQueue.h"
#include "rtc/pc/PeerHub.h"

namespace tavrin::rtc::pc {

class HubDriver final : public net::UDPDriver::Handler {
 public:
  // The application's handlers, shared with the queued events
  // (std::shared_ptr), which may run after the driver is gone when the
  // application closes the peer connection from inside a handler.
  struct Handlers {
    std::mutex mu;
    std::function<void(std::optional<ice::Candidate>)> onICECandidate;
    std::function<void(PeerConnectionState)> onConnectionState;
    std::function<void(ice::ConnectionState)> onICEState;
    std::function<void(std::shared_ptr<sctp::DataChannel>)> onDataChannel;
    OneShot gatheringComplete;
    // The channels whose events are still to come, by id; registered on
    // the socket thread before their first event is queued.
    std::map<sctp::ChannelID, std::shared_ptr<sctp::DataChannel>> channels;
  };

  struct Options {
    ice::RandomSource random;  // CryptoRandom() when empty
    int dropOutgoingPercent = 0;
    int dropIncomingPercent = 0;
    // How long an operation waits for the socket thread; only a guard
    // against a driver that stopped under it.
    Nanoseconds operationTimeout = std::chrono::seconds(30);
  };

  // Opens nothing itself: takes the socket, starts the socket thread and
  // the STUN lookups. Fails when the thread cannot start (out of
  // descriptors or threads).
  static Result<std::unique_ptr<HubDriver>> Start(const API& api, const Configuration& config,
                                                  dtls::Certificate certificate,
                                                  std::unique_ptr<net::UDPSocket> socket, Options options,
                                                  EventQueue& events);
  ~HubDriver() override;
  HubDriver(const HubDriver&) = delete;
  HubDriver& operator=(const HubDriver&) = delete;

  // The peer connection's operations. Each copies its arguments into the
  // task: a caller that stopped waiting (the time-out) leaves no reference
  // to its own objects behind.
  Error SetRemoteDescription(const sdp::RTCSessionDescription& description);
  Result<sdp::RTCSessionDescription> CreateAnswer();
  Error SetLocalDescription(const sdp::RTCSessionDescription& description);
  std::optional<sdp::RTCSessionDescription> LocalDescription();
  Error AddICECandidate(const ice::ICECandidateInit& candidate);
  Result<std::shared_ptr<RTPSender>> AddTrack(std::shared_ptr<media::LocalSampleTrack> track);
  ice::ICECandidateInit ToCandidateInit(const ice::Candidate& candidate);

  // Runs fn on the socket thread with the hub and returns its result; fails
  // once shut down or after the operation time-out. fn must own what it
  // uses (capture by value).
  template <class T>
  Result<T> Call(std::function<Result<T>(PeerHub&, SteadyTime)> fn);
  Error CallVoid(std::function<Error(PeerHub&, SteadyTime)> fn);
  // Runs fn on the socket thread without waiting.
  void Post(std::function<void(PeerHub&, SteadyTime)> fn);
  // Closes the hub in a last task, then ends the socket thread.
  void Shutdown();

  Result<std::shared_ptr<sctp::DataChannel>> CreateDataChannel(std::string label, sctp::ChannelOptions options);

  PeerConnectionState State() const { return hub_->State(); }
  const std::shared_ptr<Handlers>& handlers() const { return handlers_; }

  // net::UDPDriver::Handler
  void HandleDatagram(const net::Datagram& datagram, SteadyTime now) override;
  void HandleTimeout(SteadyTime now) override;
  SteadyTime NextTimeout() override { return hub_->PollTimeout(); }

 private:
  // What late callers (lookup threads, track writers) reach the socket
  // thread through; cut at shutdown, so none of them touches a freed driver.
  struct Link {
    std::mutex mu;
    net::UDPDriver* driver = nullptr;
    void Post(std::function<void(SteadyTime)> task);
  };

  // What data channels send and close through: it only queues tasks for
  // the socket thread, through the link, so a channel that outlives the
  // driver reaches nothing.
  class ChannelHost final : public sctp::DataChannelHost {
   public:
    ChannelHost(std::shared_ptr<Link> link, HubDriver* driver) : link_(std::move(link)), driver_(driver) {}
    void PostSend(sctp::ChannelID id, sctp::Bytes data, bool binary) override;
    void PostClose(sctp::ChannelID id) override;

   private:
    std::shared_ptr<Link> link_;
    HubDriver* driver_;  // used only inside tasks, which run while it lives
  };

  HubDriver(EventQueue& events, Nanoseconds operationTimeout);
  void flush();
  void postDataChannelEvent(DataChannelEvent event);

  EventQueue& events_;
  const Nanoseconds operationTimeout_;
  std::shared_ptr<Handlers> handlers_ = std::make_shared<Handlers>();
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
  std::shared_ptr<ChannelHost> channelHost_ = std::make_shared<ChannelHost>(link_, this);
  std::unique_ptr<PeerHub> hub_;
  std::unique_ptr<net::UDPDriver> driver_;
  std::mutex shutdownMu_;
  std::atomic<bool> stopped_{false};
};

template <class T>
Result<T> HubDriver::Call(std::function<Result<T>(PeerHub&, SteadyTime)> fn) {
  if (stopped_.load()) return Error::New("peer connection is closed");
  auto box = Mailbox<Result<T>>::Make();
  // A task dropped unrun (the driver stopped after the check above) still
  // answers: the guard's destructor fills the slot if the task did not.
  struct ClosedGuard {
    std::shared_ptr<Mailbox<Result<T>>> box;
    ~ClosedGuard() {
      if (box) box->Put(Error::New("peer connection is closed"));
    }
  };
  auto guard = std::make_shared<ClosedGuard>();
  guard->box = box;
  driver_->Post([this, box, guard, fn = std::move(fn)](SteadyTime now) {
    box->Put(fn(*hub_, now));
    flush();
  });
  guard.reset();
  std::optional<Result<T>> out = box->TakeUntil(SteadyClock::now() + operationTimeout_);
  if (!out) return Error::New("peer connection operation timed out");
  return std::move(*out);
}

}  // namespace tavrin::rtc::pc
