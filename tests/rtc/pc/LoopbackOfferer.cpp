/*
 * Drives an OffererCore over a real socket by funnelling its work onto one thread. Operations that
 * change the core go through call, which posts a closure, runs it under mu_ and hands the result
 * back to the blocked caller. Datagrams and timeouts take the same path from the driver: lock, let
 * the core act, flush its output, then notify. WaitFor and Snapshot read the core's observations
 * under that mutex from other threads.
 */
#include "tests/rtc/pc/LoopbackOfferer.h"

#include "common/Mailbox.h"

namespace tavrin::rtc::testing {

Result<std::unique_ptr<LoopbackOfferer>> LoopbackOfferer::Create() { return Create(Options{}); }

Result<std::unique_ptr<LoopbackOfferer>> LoopbackOfferer::Create(Options options) {
  Result<dtls::Certificate> certificate = dtls::Certificate::Generate("offerer");
  if (!certificate) return certificate.error();
  Result<std::unique_ptr<net::UDPSocket>> socket = net::UDPSocket::Open(0);
  if (!socket) return socket.error();
  std::unique_ptr<LoopbackOfferer> o(new LoopbackOfferer());
  // Port 0 lets the system choose, so the real port is read here, before the socket moves into the
  // driver.
  const net::SocketAddress host = net::SocketAddress::ParseIP("127.0.0.1", (*socket)->Port()).value();
  o->core_ = std::make_unique<OffererCore>(std::move(options), std::move(certificate.value()), host);

  Result<std::unique_ptr<net::UDPDriver>> driver = net::UDPDriver::Create(std::move(socket.value()), *o);
  if (!driver) return driver.error();
  o->driver_ = std::move(driver.value());
  if (Error err = o->driver_->Start()) return err;
  // Gathering goes through call, which needs the driver already started to run the closure.
  if (Error err = o->call([&o](SteadyTime now) {
        o->core_->StartGathering(now);
        return Error();
      })) {
    return err;
  }
  return o;
}

LoopbackOfferer::~LoopbackOfferer() {
  // Members are destroyed in reverse order, mu_ and cv_ before driver_, so the driver is stopped
  // while they still exist. It is null if Create failed before assigning it.
  if (driver_) driver_->Stop();
}

Error LoopbackOfferer::call(std::function<Error(SteadyTime)> fn) {
  auto box = Mailbox<Error>::Make();
  driver_->Post([this, box, fn = std::move(fn)](SteadyTime now) {
    Error err;
    {
      std::lock_guard lock(mu_);
      err = fn(now);
      flush();
    }
    // Notified after the lock is released, so a woken waiter does not block on mu_ at once.
    cv_.notify_all();
    box->Put(err);
  });
  std::optional<Error> out = box->TakeUntil(SteadyClock::now() + std::chrono::seconds(60));
  return out ? *out : Error::New("offerer: driver did not answer");
}

Error LoopbackOfferer::SetAnswer(const std::string& sdp) {
  return call([this, sdp](SteadyTime now) { return core_->SetAnswer(sdp, now); });
}

bool LoopbackOfferer::AddRemoteCandidate(const ice::Candidate& candidate) {
  const std::optional<net::SocketAddress> address = candidate.SocketAddress();
  if (!address || !address->IsIPv4() || !address->IsLoopback()) return false;
  // An empty Error tests false, so success becomes true; a call that times out also yields false.
  return !call([this, candidate](SteadyTime now) {
    core_->AddRemoteCandidate(candidate, now);
    return Error();
  });
}

void LoopbackOfferer::LoseRTPAt(size_t index) {
  (void)call([this, index](SteadyTime) {
    core_->LoseRTPAt(index);
    return Error();
  });
}

Error LoopbackOfferer::SendRTCP(std::vector<rtcp::RTCPPacket> packets) {
  return call([this, packets = std::move(packets)](SteadyTime now) { return core_->SendRTCP(packets, now); });
}

Result<sctp::ChannelID> LoopbackOfferer::OpenChannel(const std::string& label) {
  // call returns only an Error, so the channel ID travels in this shared slot, empty until the
  // closure runs.
  auto id = std::make_shared<std::optional<Result<sctp::ChannelID>>>();
  Error err = call([this, label, id](SteadyTime now) {
    id->emplace(core_->OpenChannel(label, now));
    return (*id)->error();
  });
  if (err) return err;
  // Without an error the closure has run: the first value() unwraps the optional, the second the
  // Result.
  return id->value().value();
}

Error LoopbackOfferer::SendOnChannel(sctp::ChannelID id, std::vector<uint8_t> data, bool binary) {
  return call([this, id, data = std::move(data), binary](SteadyTime now) {
    return core_->SendOnChannel(id, data, binary, now);
  });
}

void LoopbackOfferer::CloseChannel(sctp::ChannelID id) {
  (void)call([this, id](SteadyTime now) {
    core_->CloseChannel(id, now);
    return Error();
  });
}

Error LoopbackOfferer::SendRTP(rtp::RTPPacket packet) {
  return call([this, packet = std::move(packet)](SteadyTime) { return core_->SendRTP(packet); });
}

bool LoopbackOfferer::WaitFor(const std::function<bool(const Observed&)>& pred, SteadyTime deadline) {
  std::unique_lock lock(mu_);
  // pred runs with mu_ held and must not call members that lock it. At the deadline the result is
  // pred's last answer.
  return cv_.wait_until(lock, deadline, [&] { return pred(core_->observed()); });
}

LoopbackOfferer::Observed LoopbackOfferer::Snapshot() {
  std::lock_guard lock(mu_);
  // The return value is copied before the lock is released.
  return core_->observed();
}

void LoopbackOfferer::HandleDatagram(const net::Datagram& d, SteadyTime now) {
  {
    std::lock_guard lock(mu_);
    core_->HandleDatagram(d, now);
    flush();
  }
  cv_.notify_all();
}

void LoopbackOfferer::HandleTimeout(SteadyTime now) {
  {
    std::lock_guard lock(mu_);
    core_->HandleTimeout(now);
    flush();
  }
  cv_.notify_all();
}

SteadyTime LoopbackOfferer::NextTimeout() {
  std::lock_guard lock(mu_);
  return core_->PollTimeout();
}

void LoopbackOfferer::flush() {
  // Takes no lock itself, since mu_ is not recursive and the callers hold it. A failed send is
  // dropped, like a lost datagram.
  while (std::optional<ice::Transmit> t = core_->PollTransmit()) {
    (void)driver_->Socket().Send(t->local, t->remote, t->bytes);
  }
}

}  // namespace tavrin::rtc::testing
