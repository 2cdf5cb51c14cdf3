/*
 * Builds the UDP socket thread around a PeerHub and moves work in both directions across it. Start
 * collects host addresses and server names, makes the hub, starts the thread and then launches the
 * name lookups. Operations, datagrams, time-outs, lookups and channel sends all reach the hub as
 * work on the socket thread, and each is followed by a flush. The flush sends the packets the hub
 * has ready and turns its events into closures on the EventQueue, where handlers run. Late callers
 * post through the shared Link, which Shutdown cuts before it stops the driver.
 */
#include "rtc/pc/HubDriver.h"

#include "common/Log.h"
#include "common/Str.h"
#include "rtc/ice/ICEServerURL.h"
#include "rtc/net/Interfaces.h"
#include "rtc/net/Resolver.h"

namespace tavrin::rtc::pc {

namespace {

// How long gathering waits for STUN server names to resolve before it goes
// on with the addresses it has.
constexpr auto kResolveTimeout = std::chrono::seconds(2);
// How long Shutdown gives the hub's last task (close_notify, the closed
// states); the socket thread never blocks, so this only guards a hang.
constexpr auto kCloseTimeout = std::chrono::seconds(30);

// Pairs each interface address with the socket's port: two addresses and port 50000 give two
// entries, both with port 50000. If the interfaces cannot be listed, the error is logged and the
// list stays empty, so Start goes on without host addresses.
std::vector<net::SocketAddress> hostAddresses(const API& api, const net::UDPSocket& socket) {
  net::InterfaceFilter filter;
  filter.includeLoopback = api.Settings().IncludeLoopbackCandidate();
  // IPv6 addresses are listed only if the socket is dual-stack; an IPv4 socket could not send from
  // them.
  filter.includeIPv6 = socket.DualStack();
  std::vector<net::SocketAddress> hosts;
  if (Result<std::vector<net::InterfaceAddress>> ifs = net::EnumerateInterfaces(filter)) {
    for (const auto& i : *ifs) hosts.push_back(i.address.WithPort(socket.Port()));
  } else {
    Log(Cat("[WebRTC] Failed to list network interfaces: ", ifs.error()));
  }
  return hosts;
}

}  // namespace

// The lock is held across the driver's Post, so Shutdown cannot clear the pointer and free the
// driver halfway through. With no driver set, before Start has published it or after Shutdown, the
// task is dropped and the caller is not told.
void HubDriver::Link::Post(std::function<void(SteadyTime)> task) {
  std::lock_guard lock(mu);
  if (driver != nullptr) driver->Post(std::move(task));
}

// Leaves hub_ and driver_ null; Start fills them in, and Shutdown copes with a driver_ that was
// never made.
HubDriver::HubDriver(EventQueue& events, Nanoseconds operationTimeout)
    : events_(events), operationTimeout_(operationTimeout) {}

Result<std::unique_ptr<HubDriver>> HubDriver::Start(const API& api, const Configuration& config,
                                                    dtls::Certificate certificate,
                                                    std::unique_ptr<net::UDPSocket> socket, Options options,
                                                    EventQueue& events) {
  std::unique_ptr<HubDriver> self(new HubDriver(events, options.operationTimeout));
  struct ServerName {
    std::string host;
    uint16_t port;
    std::optional<ice::TURNServer> turn;  // credentials; the address comes from the name
  };
  // One entry for each URL that needs a lookup, not for each server. A server with one STUN URL,
  // one TURN URL over UDP and one over TCP gives two entries; the TCP one is skipped.
  std::vector<ServerName> stunNames;
  for (const ICEServer& server : config.ICEServers) {
    for (const std::string& url : server.URLs) {
      Result<ice::ICEServerURL> parsed = ice::ICEServerURL::Parse(url);
      // The agent speaks STUN and TURN over UDP; STUN over TLS and TURN over
      // TCP or TLS are not offered. All were validated with the configuration.
      if (!parsed) continue;
      if (parsed->scheme == ice::ICEServerScheme::STUN) {
        stunNames.push_back({parsed->host, parsed->port, std::nullopt});
      } else if (parsed->scheme == ice::ICEServerScheme::TURN && parsed->transport == ice::ICEServerTransport::UDP) {
        stunNames.push_back({parsed->host, parsed->port, ice::TURNServer{{}, server.Username, server.Credential}});
      }
    }
  }

  HubConfig hub;
  hub.random = options.random ? options.random : ice::CryptoRandom();
  // Host addresses and dualStack are read from the socket here because it is moved into the driver
  // further down.
  hub.hostAddresses = hostAddresses(api, *socket);
  hub.dualStack = socket->DualStack();
  // Must equal the number of lookups started below, since each of them reports one resolution to
  // the hub.
  hub.pendingResolutions = stunNames.size();
  hub.resolveDeadline = SteadyClock::now() + kResolveTimeout;
  hub.wallClock = [] { return LocalNow(); };
  hub.dropOutgoingPercent = options.dropOutgoingPercent;
  hub.dropIncomingPercent = options.dropIncomingPercent;
  // The wake callback runs on track writers' threads: it only posts the
  // drain to the socket thread.
  HubDriver* raw = self.get();
  // Holds the link by shared_ptr, so a track that still has this callback after the driver is gone
  // finds a null driver and does nothing. The raw pointer is used only inside the posted task, on
  // the socket thread.
  hub.wake = [link = self->link_, raw] {
    link->Post([raw](SteadyTime now) {
      raw->hub_->HandleMediaReady(now);
      raw->flush();
    });
  };
  // Made before the driver starts, because the driver's callbacks (HandleDatagram, HandleTimeout,
  // NextTimeout) use hub_ without checking it.
  self->hub_ = std::make_unique<PeerHub>(api, std::move(certificate), std::move(hub));

  Result<std::unique_ptr<net::UDPDriver>> driver = net::UDPDriver::Create(std::move(socket), *self);
  // Returning here destroys self while driver_ is still null, so its Shutdown returns at once.
  if (!driver) return Error::Wrap("failed to start the socket thread: ", driver.error());
  self->driver_ = std::move(driver.value());
  if (Error err = self->driver_->Start()) {
    // No thread ever ran the hub: the driver goes without the last task
    // Shutdown would wait for.
    self->stopped_ = true;
    return Error::Wrap("failed to start the socket thread: ", err);
  }
  {
    // Published only once the thread has started, and before the lookups below, whose results
    // would be dropped by a link without a driver.
    std::lock_guard lock(self->link_->mu);
    self->link_->driver = self->driver_.get();
  }
  for (const ServerName& name : stunNames) {
    // The lookup's callback captures the link and a copy of the TURN credentials, nothing that
    // dies with Start. For a STUN server turn is empty, which is how the hub can tell the two
    // kinds apart.
    net::ResolveAsync(name.host, name.port, [link = self->link_, raw, turn = name.turn](net::Resolution resolution) {
      link->Post([raw, turn, resolution = std::move(resolution)](SteadyTime now) {
        raw->hub_->HandleResolution(resolution, now, turn);
        raw->flush();
      });
    });
  }
  return self;
}

HubDriver::~HubDriver() { Shutdown(); }

Error HubDriver::SetRemoteDescription(const sdp::RTCSessionDescription& description) {
  return CallVoid([description](PeerHub& hub, SteadyTime now) { return hub.SetRemoteDescription(description, now); });
}

Result<sdp::RTCSessionDescription> HubDriver::CreateAnswer() {
  return Call<sdp::RTCSessionDescription>([](PeerHub& hub, SteadyTime now) { return hub.CreateAnswer(now); });
}

Error HubDriver::SetLocalDescription(const sdp::RTCSessionDescription& description) {
  return CallVoid([description](PeerHub& hub, SteadyTime now) { return hub.SetLocalDescription(description, now); });
}

// Gives nullopt both when the hub has no local description and when the call failed, because the
// peer connection is closed or the wait timed out.
std::optional<sdp::RTCSessionDescription> HubDriver::LocalDescription() {
  using Opt = std::optional<sdp::RTCSessionDescription>;
  Result<Opt> r = Call<Opt>([](PeerHub& hub, SteadyTime) -> Result<Opt> { return hub.LocalDescription(); });
  return r ? *r : std::nullopt;
}

Error HubDriver::AddICECandidate(const ice::ICECandidateInit& candidate) {
  return CallVoid([candidate](PeerHub& hub, SteadyTime now) { return hub.AddICECandidate(candidate, now); });
}

Result<std::shared_ptr<RTPSender>> HubDriver::AddTrack(std::shared_ptr<media::LocalSampleTrack> track) {
  return Call<std::shared_ptr<RTPSender>>([track](PeerHub& hub, SteadyTime) { return hub.AddTrack(track); });
}

ice::ICECandidateInit HubDriver::ToCandidateInit(const ice::Candidate& candidate) {
  Result<ice::ICECandidateInit> r = Call<ice::ICECandidateInit>(
      [candidate](PeerHub& hub, SteadyTime) -> Result<ice::ICECandidateInit> { return hub.ToCandidateInit(candidate); });
  // When the hub cannot be asked, as in a handler that runs after Shutdown, the candidate is still
  // converted, only without what the hub would add.
  return r ? *r : ice::ToCandidateInit(candidate, std::nullopt, std::nullopt, std::nullopt);
}

// Reuses Call by wrapping the outcome in a Result<bool>, whose value means nothing. On success,
// error() is the empty Error, which callers read as no failure.
Error HubDriver::CallVoid(std::function<Error(PeerHub&, SteadyTime)> fn) {
  Result<bool> r = Call<bool>([fn = std::move(fn)](PeerHub& hub, SteadyTime now) -> Result<bool> {
    if (Error err = fn(hub, now)) return err;
    return true;
  });
  return r.error();
}

// Goes through the link rather than driver_, so after Shutdown fn is silently dropped, where Call
// would return an error.
void HubDriver::Post(std::function<void(PeerHub&, SteadyTime)> fn) {
  link_->Post([this, fn = std::move(fn)](SteadyTime now) {
    fn(*hub_, now);
    flush();
  });
}

void HubDriver::Shutdown() {
  // Every caller returns only once the socket thread has ended: a caller
  // may free the peer connection right after its own Close.
  std::lock_guard lock(shutdownMu_);
  // Setting the flag first makes new Calls fail before the last task is queued. A second caller
  // waits on shutdownMu_ until the first has finished, then finds the flag set and returns.
  if (stopped_.exchange(true) || !driver_) return;
  // Shared with the task, which may still run and fill it after the wait below has given up.
  auto done = Mailbox<bool>::Make();
  driver_->Post([this, done](SteadyTime now) {
    hub_->Close(now);
    flush();
    done->Put(true);
  });
  const bool closed = done->TakeUntil(SteadyClock::now() + kCloseTimeout).has_value();
  {
    // Waits for any Link::Post in progress; later ones see null. This has to come before the
    // driver is stopped and freed.
    std::lock_guard linkLock(link_->mu);
    link_->driver = nullptr;
  }
  driver_->Stop();
  // The thread has ended: if the last task never ran, at least release the
  // tracks, whose writers would otherwise wake a driver that is gone.
  if (!closed) hub_->CloseMedia();
}

Result<std::shared_ptr<sctp::DataChannel>> HubDriver::CreateDataChannel(std::string label,
                                                                       sctp::ChannelOptions options) {
  using Channel = std::shared_ptr<sctp::DataChannel>;
  // Channels hold the host weakly, so one the application keeps does not prolong the host's life.
  std::weak_ptr<sctp::DataChannelHost> host = channelHost_;
  return Call<Channel>([label = std::move(label), options = std::move(options), hs = handlers_, host](
                           PeerHub& hub, SteadyTime) -> Result<Channel> {
    Result<sctp::ChannelID> id = hub.CreateDataChannel(label, options);
    if (!id) return id.error();
    auto channel = std::make_shared<sctp::DataChannel>(*id, label, options, host);
    // Registered before this task's flush queues the channel's first event.
    std::lock_guard lock(hs->mu);
    hs->channels[*id] = channel;
    return channel;
  });
}

// Returns before anything is sent, and the outcome is not reported to the channel.
void HubDriver::ChannelHost::PostSend(sctp::ChannelID id, sctp::Bytes data, bool binary) {
  link_->Post([driver = driver_, id, message = sctp::DataChannelMessage{std::move(data), binary}](SteadyTime now) {
    // A channel closed meanwhile drops the message, as a browser's would.
    (void)driver->hub_->SendData(id, message, now);
    driver->flush();
  });
}

void HubDriver::ChannelHost::PostClose(sctp::ChannelID id) {
  link_->Post([driver = driver_, id](SteadyTime now) {
    driver->hub_->CloseDataChannel(id, now);
    driver->flush();
  });
}

void HubDriver::HandleDatagram(const net::Datagram& datagram, SteadyTime now) {
  hub_->HandleDatagram(datagram, now);
  flush();
}

void HubDriver::HandleTimeout(SteadyTime now) {
  hub_->HandleTimeout(now);
  flush();
}

// Packets go out before events are queued. Handlers are only posted here, never called, so none
// can re-enter the hub during the loop. Whatever feeds the hub has to call this afterwards, or its
// output waits for the next flush.
void HubDriver::flush() {
  net::UDPSocket& socket = driver_->Socket();
  while (std::optional<ice::Transmit> t = hub_->PollTransmit()) (void)socket.Send(t->local, t->remote, t->bytes);
  while (std::optional<HubEvent> e = hub_->PollEvent()) {
    if (auto* c = std::get_if<LocalCandidate>(&*e)) {
      // The handler is looked up when the event runs, so one set after the event was queued still
      // gets it. It is copied under the lock and called outside it, which lets a handler replace
      // handlers without deadlock. The state events below follow the same pattern.
      events_.Post([hs = handlers_, candidate = c->candidate] {
        std::function<void(std::optional<ice::Candidate>)> h;
        {
          std::lock_guard lock(hs->mu);
          h = hs->onICECandidate;
        }
        if (h) h(candidate);
        // An empty candidate marks the end of gathering. The signal fires after the handler has
        // returned, and also when no handler is set.
        if (!candidate) hs->gatheringComplete.Fire();
      });
    } else if (auto* s = std::get_if<ConnectionStateChanged>(&*e)) {
      events_.Post([hs = handlers_, state = s->state] {
        std::function<void(PeerConnectionState)> h;
        {
          std::lock_guard lock(hs->mu);
          h = hs->onConnectionState;
        }
        if (h) h(state);
      });
    } else if (auto* i = std::get_if<ICEStateChanged>(&*e)) {
      events_.Post([hs = handlers_, state = i->state] {
        std::function<void(ice::ConnectionState)> h;
        {
          std::lock_guard lock(hs->mu);
          h = hs->onICEState;
        }
        if (h) h(state);
      });
    } else if (auto* k = std::get_if<KeyframeRequest>(&*e)) {
      // Captures the sender itself, which keeps it alive until the event has run.
      events_.Post([sender = k->sender] {
        if (auto h = sender->KeyframeHandler()) h();
      });
    } else {
      std::visit(
          [this](auto& event) {
            using T = std::decay_t<decltype(event)>;
            // The visitor is compiled for every alternative of HubEvent, so the test must be
            // constexpr: the other types need not convert to DataChannelEvent.
            if constexpr (std::is_same_v<T, DataChannelOpened> || std::is_same_v<T, DataChannelArrived> ||
                          std::is_same_v<T, DataChannelMessageReceived> || std::is_same_v<T, DataChannelClosed>) {
              postDataChannelEvent(std::move(event));
            }
          },
          *e);
    }
  }
}


// Runs on the socket thread, but delivery happens in the posted closures, whose queue order keeps
// open, messages and close in sequence for a channel.
void HubDriver::postDataChannelEvent(DataChannelEvent event) {
  const auto hs = handlers_;
  // Captures the handlers by shared_ptr instead of this, since the closures may outlive the
  // driver. An unknown id gives null and the event is skipped.
  auto lookup = [hs](sctp::ChannelID id, bool forget) {
    std::lock_guard lock(hs->mu);
    auto it = hs->channels.find(id);
    if (it == hs->channels.end()) return std::shared_ptr<sctp::DataChannel>();
    auto channel = it->second;
    if (forget) hs->channels.erase(it);
    return channel;
  };
  if (auto* arrived = std::get_if<DataChannelArrived>(&event)) {
    // The viewer's channel: made and registered here, on the socket thread,
    // before any of its messages is queued.
    auto channel = std::make_shared<sctp::DataChannel>(arrived->id, arrived->label, arrived->options,
                                                       std::weak_ptr<sctp::DataChannelHost>(channelHost_));
    {
      std::lock_guard lock(hs->mu);
      hs->channels[arrived->id] = channel;
    }
    // The application's handler runs before DeliverOpen, so it can set up the channel before the
    // open is delivered.
    events_.Post([hs, channel, max = arrived->maxMessageSize] {
      std::function<void(std::shared_ptr<sctp::DataChannel>)> h;
      {
        std::lock_guard lock(hs->mu);
        h = hs->onDataChannel;
      }
      // Without a handler the channel stays open and its messages go
      // nowhere: a channel the application did not ask for is harmless.
      if (h) h(channel);
      channel->DeliverOpen(max);
    });
  } else if (auto* opened = std::get_if<DataChannelOpened>(&event)) {
    events_.Post([lookup, id = opened->id, max = opened->maxMessageSize] {
      if (auto channel = lookup(id, false)) channel->DeliverOpen(max);
    });
  } else if (auto* m = std::get_if<DataChannelMessageReceived>(&event)) {
    events_.Post([lookup, id = m->id, message = std::move(m->message)] {
      if (auto channel = lookup(id, false)) channel->DeliverMessage(message);
    });
  } else if (auto* closed = std::get_if<DataChannelClosed>(&event)) {
    // The channel is forgotten when this event runs, not when it is queued. With a message and
    // then a close waiting, the message still finds its channel; removing it on the socket thread
    // would lose that message.
    events_.Post([lookup, id = closed->id] {
      if (auto channel = lookup(id, true)) channel->DeliverClosed();
    });
  }
}

}  // namespace tavrin::rtc::pc
