#include "rtc/sctp/detail/Usrsctp.h"

#include <usrsctp.h>

#include <cstdint>

namespace tavrin::rtc::sctp::detail {

void Outbox::Push(const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::lock_guard lock(mu_);
  packets_.emplace_back(bytes, bytes + length);
}

std::optional<std::vector<uint8_t>> Outbox::Pop() {
  std::lock_guard lock(mu_);
  if (packets_.empty()) return std::nullopt;
  auto packet = std::move(packets_.front());
  packets_.pop_front();
  return packet;
}

Usrsctp& Usrsctp::Instance() {
  static Usrsctp* instance = new Usrsctp();  // never destroyed: usrsctp outlives every static
  return *instance;
}

Usrsctp::Usrsctp() {
  // Port 0: no UDP encapsulation socket; nothreads: no timer thread and no
  // raw-socket receive threads, so usrsctp never opens sockets of its own.
  usrsctp_init_nothreads(0, &Usrsctp::onOutput, nullptr);
  // ECN, ASCONF and AUTH are not used by WebRTC peers (RFC 8831 §6.2 needs
  // only PR-SCTP and stream reconfiguration).
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  usrsctp_sysctl_set_sctp_auth_enable(0);
  usrsctp_sysctl_set_sctp_pr_enable(1);
  usrsctp_sysctl_set_sctp_reconfig_enable(1);
  // Never answer unexpected packets with an ABORT (there is no other SCTP
  // user on this transport to protect).
  usrsctp_sysctl_set_sctp_blackhole(2);
  // Interactive traffic over an already validated path: shorter
  // retransmission timers than the RFC 4960 defaults (3 s initial, 1 s
  // minimum, 60 s maximum), so a lost packet costs hundreds of
  // milliseconds, not seconds.
  usrsctp_sysctl_set_sctp_rto_initial_default(1000);
  usrsctp_sysctl_set_sctp_rto_min_default(200);
  usrsctp_sysctl_set_sctp_rto_max_default(10000);
  usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
  // Acknowledge after 20 ms rather than 200 ms: small input messages then
  // free the sender's window quickly.
  usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
}

int Usrsctp::onOutput(void* address, void* buffer, size_t length, uint8_t, uint8_t) noexcept {
  // Runs inside a usrsctp call made by one of our threads, so mu_ is held.
  Usrsctp& self = Instance();
  const auto id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
  auto it = self.outboxes_.find(id);
  if (it != self.outboxes_.end()) it->second->Push(buffer, length);
  return 0;
}

uint32_t Usrsctp::Register(Outbox* outbox) {
  const uint32_t id = nextID_++;
  outboxes_[id] = outbox;
  usrsctp_register_address(reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
  return id;
}

void Usrsctp::Deregister(uint32_t id) {
  usrsctp_deregister_address(reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
  outboxes_.erase(id);
}

void Usrsctp::AdvanceTimers(SteadyTime now) {
  if (!timerClock_ || now < *timerClock_) {
    timerClock_ = now;
    return;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *timerClock_);
  if (elapsed.count() <= 0) return;
  *timerClock_ += elapsed;
  usrsctp_handle_timers(static_cast<uint32_t>(std::min<int64_t>(elapsed.count(), UINT32_MAX)));
}

}  // namespace tavrin::rtc::sctp::detail
