#include "rtc/dtls/DTLSTransport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <string>

#include "common/Str.h"
#include "rtc/dtls/detail/DTLSContext.h"
#include "rtc/dtls/detail/DatagramSink.h"
#include "rtc/dtls/detail/RecordFilter.h"

namespace tavrin::rtc::dtls {

namespace {

using srtp::SRTPProfile;

constexpr char kExporterLabel[] = "EXTRACTOR-dtls_srtp";      // RFC 5764 §4.2
constexpr unsigned int kMaxRetransmitTimeoutUs = 60'000'000;  // RFC 6347 §4.2.4.1
constexpr size_t kMaxRecordPayload = 16384;

// The fallback reason when OpenSSL fails without queueing one.
std::string sslErrorText(int code) {
  if (code == SSL_ERROR_SYSCALL) return "aborted without a reason (SSL_ERROR_SYSCALL)";
  if (code == SSL_ERROR_SSL) return "protocol error (SSL_ERROR_SSL)";
  return Cat("SSL_get_error ", code);
}

}  // namespace

std::string_view DTLSStateName(DTLSState state) {
  switch (state) {
    case DTLSState::New: return "new";
    case DTLSState::Connecting: return "connecting";
    case DTLSState::Connected: return "connected";
    case DTLSState::Failed: return "failed";
    case DTLSState::Closed: return "closed";
  }
  return "unknown";
}

Result<std::unique_ptr<DTLSTransport>> DTLSTransport::Create(const DTLSConfig& config,
                                                             const Certificate& certificate) {
  const std::string_view prefix = "DTLS transport: ";
  if (config.remoteFingerprint.IsNil()) {
    return Error::New(Cat(prefix, "no remote certificate fingerprint"));
  }
  if (config.srtpProfiles.empty()) return Error::New(Cat(prefix, "no SRTP protection profile"));
  if (config.initialRetransmitTimeout.count() <= 0 ||
      config.initialRetransmitTimeout.count() > kMaxRetransmitTimeoutUs) {
    return Error::New(Cat(prefix, "initial retransmission timeout out of range"));
  }
  if (config.mtu > INT_MAX) return Error::New(Cat(prefix, "MTU out of range"));

  detail::ClearOpenSSLErrors();
  auto ctx = detail::NewDTLSContext(config.srtpProfiles, certificate);
  if (!ctx) return Error::Wrap(prefix, ctx.error());

  std::unique_ptr<DTLSTransport> transport(new DTLSTransport(config, std::move(ctx).value()));
  if (Error err = transport->init()) return Error::Wrap(prefix, err);
  return transport;
}

DTLSTransport::DTLSTransport(const DTLSConfig& config, detail::SSLCtxPtr ctx)
    : config_(config), ctx_(std::move(ctx)), readBuffer_(kMaxRecordPayload) {}

DTLSTransport::~DTLSTransport() {
  // The output BIO points at transmits_, a later member that would die first.
  ssl_.reset();
}

Error DTLSTransport::init() {
  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_) return detail::OpenSSLError("SSL_new");
  SSL_set_app_data(ssl_.get(), this);
  SSL_set_verify(ssl_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyCallback);

  BIO* input = BIO_new(BIO_s_mem());
  BIO* output = detail::NewDatagramSink(&transmits_);
  if (!input || !output) {
    BIO_free(input);
    BIO_free(output);
    return detail::OpenSSLError("creating the BIOs");
  }
  // An empty input BIO means "no datagram yet", not end of stream.
  BIO_set_mem_eof_return(input, -1);
  SSL_set_bio(ssl_.get(), input, output);
  input_ = input;

  // Returns the MTU it set, or 0 below DTLS's minimum.
  if (SSL_set_mtu(ssl_.get(), static_cast<long>(config_.mtu)) == 0) {
    return detail::OpenSSLError(Cat("MTU ", config_.mtu), "too small for DTLS");
  }
  DTLS_set_timer_cb(ssl_.get(), timerCallback);
  return Error();
}

void DTLSTransport::assertThread() {
#ifndef NDEBUG
  if (thread_ == std::thread::id()) thread_ = std::this_thread::get_id();
  assert(thread_ == std::this_thread::get_id() && "DTLSTransport driven from two threads");
#endif
}

Error DTLSTransport::Start(SteadyTime now) {
  assertThread();
  if (state_ != DTLSState::New) {
    return Error::New(Cat("DTLS transport: Start called in state ", DTLSStateName(state_)));
  }
  if (config_.role == DTLSRole::Client) {
    SSL_set_connect_state(ssl_.get());
  } else {
    SSL_set_accept_state(ssl_.get());
  }
  setState(DTLSState::Connecting);
  advance(now);
  auto early = std::move(earlyDatagrams_);
  earlyDatagrams_.clear();
  for (const auto& datagram : early) HandleInput(datagram, now);
  return Error();
}

void DTLSTransport::HandleInput(std::span<const uint8_t> datagram, SteadyTime now) {
  assertThread();
  if (datagram.empty() || datagram.size() > INT_MAX) return;
  if (state_ == DTLSState::New) {
    // The peer may start before our ICE side reports the pair as usable.
    if (earlyDatagrams_.size() < kMaxEarlyDatagrams)
      earlyDatagrams_.emplace_back(datagram.begin(), datagram.end());
    return;
  }
  if (state_ != DTLSState::Connecting && state_ != DTLSState::Connected) return;
  if (detail::HasShortProtectedRecord(datagram, detail::MinProtectedRecordBody(ssl_.get()))) return;
  // One datagram at a time: OpenSSL parses the records of one read as a
  // single datagram and drops the rest of it after a bad record.
  (void)BIO_reset(input_);
  if (BIO_write(input_, datagram.data(), static_cast<int>(datagram.size())) !=
      static_cast<int>(datagram.size())) {
    fail(detail::OpenSSLError("DTLS input buffer"));
    return;
  }
  advance(now);
}

void DTLSTransport::HandleTimeout(SteadyTime now) {
  assertThread();
  if (state_ != DTLSState::Connecting || !deadline_ || now < *deadline_) return;
  detail::ClearOpenSSLErrors();
  // 0 when OpenSSL's clock has not reached the deadline yet; the deadline
  // below is then recomputed from what it says is left.
  if (DTLSv1_handle_timeout(ssl_.get()) < 0) {
    fail(detail::OpenSSLError("DTLS handshake failed", "retransmission failed"));
    return;
  }
  updateDeadline(now);
}

Error DTLSTransport::Send(std::span<const uint8_t> data) {
  assertThread();
  if (state_ != DTLSState::Connected) {
    return Error::New(Cat("DTLS send failed: transport is ", DTLSStateName(state_)));
  }
  if (data.empty() || data.size() > kMaxRecordPayload) {
    return Error::New(Cat("DTLS send failed: ", data.size(), " bytes do not fit one record"));
  }
  detail::ClearOpenSSLErrors();
  int written = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
  if (written <= 0) return detail::OpenSSLError("DTLS send failed");
  return Error();
}

void DTLSTransport::Close() {
  assertThread();
  if (state_ == DTLSState::Closed || state_ == DTLSState::Failed) return;
  if (state_ == DTLSState::Connected) {
    detail::ClearOpenSSLErrors();
    (void)SSL_shutdown(ssl_.get());  // queues close_notify
    detail::ClearOpenSSLErrors();
  }
  deadline_.reset();
  setState(DTLSState::Closed);
}

std::optional<std::vector<uint8_t>> DTLSTransport::PollTransmit() {
  assertThread();
  if (transmits_.empty()) return std::nullopt;
  std::vector<uint8_t> datagram = std::move(transmits_.front());
  transmits_.pop_front();
  return datagram;
}

std::optional<DTLSEvent> DTLSTransport::PollEvent() {
  assertThread();
  if (events_.empty()) return std::nullopt;
  // Built alternative by alternative: moving the whole variant trips GCC 12's
  // -Wmaybe-uninitialized on Error's shared_ptr.
  std::optional<DTLSEvent> event;
  DTLSEvent& front = events_.front();
  if (auto* change = std::get_if<DTLSStateChange>(&front)) {
    event.emplace(std::in_place_type<DTLSStateChange>,
                  DTLSStateChange{change->state, std::move(change->error)});
  } else {
    event.emplace(std::in_place_type<DTLSApplicationData>, std::move(std::get<DTLSApplicationData>(front)));
  }
  events_.pop_front();
  return event;
}

void DTLSTransport::advance(SteadyTime now) {
  detail::ClearOpenSSLErrors();
  if (state_ == DTLSState::Connecting) {
    int r = SSL_do_handshake(ssl_.get());
    if (r == 1) {
      onHandshakeDone();
    } else {
      int code = SSL_get_error(ssl_.get(), r);
      if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
        if (verifyError_) {
          detail::ClearOpenSSLErrors();  // only "certificate verify failed"
          fail(Error::Wrap("DTLS handshake failed: ", verifyError_));
        } else {
          fail(detail::OpenSSLError("DTLS handshake failed", sslErrorText(code)));
        }
        return;
      }
    }
  }
  // Records that came in the same datagram as the peer's Finished, and the
  // post-handshake traffic, are read here.
  if (state_ == DTLSState::Connected) readApplicationData();
  updateDeadline(now);
}

void DTLSTransport::readApplicationData() {
  while (state_ == DTLSState::Connected) {
    int n = SSL_read(ssl_.get(), readBuffer_.data(), static_cast<int>(readBuffer_.size()));
    if (n > 0) {
      events_.push_back(DTLSApplicationData{{readBuffer_.begin(), readBuffer_.begin() + n}});
      continue;
    }
    int code = SSL_get_error(ssl_.get(), n);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return;
    if (code == SSL_ERROR_ZERO_RETURN) {  // close_notify from the peer
      detail::ClearOpenSSLErrors();
      deadline_.reset();
      setState(DTLSState::Closed);
      return;
    }
    fail(detail::OpenSSLError("DTLS connection failed", sslErrorText(code)));
    return;
  }
}

void DTLSTransport::onHandshakeDone() {
  // The verify callback has already matched the fingerprint; checking the
  // certificate the session ended up with as well costs one hash and
  // guards against any path that skipped the callback.
  X509* peer = SSL_get0_peer_certificate(ssl_.get());
  if (!peer) {
    fail(Error::New("DTLS handshake failed: the peer presented no certificate"));
    return;
  }
  if (Error err = checkPeerFingerprint(peer)) {
    fail(Error::Wrap("DTLS handshake failed: ", err));
    return;
  }
  if (Error err = exportKeys()) {
    fail(Error::Wrap("DTLS handshake failed: ", err));
    return;
  }
  setState(DTLSState::Connected);
}

Error DTLSTransport::exportKeys() {
  const SRTP_PROTECTION_PROFILE* selected = SSL_get_selected_srtp_profile(ssl_.get());
  if (!selected) return Error::New("no SRTP protection profile was agreed");
  std::optional<SRTPProfile> profile = detail::SRTPProfileFromID(selected->id);
  if (!profile) return Error::New(Cat("unexpected SRTP protection profile ", selected->name));

  const size_t keyLength = srtp::SRTPKeyLength(*profile);
  const size_t saltLength = srtp::SRTPSaltLength(*profile);
  std::vector<uint8_t> material(2 * (keyLength + saltLength));
  if (SSL_export_keying_material(ssl_.get(), material.data(), material.size(), kExporterLabel,
                                 sizeof kExporterLabel - 1, nullptr, 0, 0) != 1) {
    return detail::OpenSSLError("exporting the SRTP keys");
  }
  // client key | server key | client salt | server salt (RFC 5764 §4.2)
  auto at = [&](size_t offset, size_t length) {
    return std::vector<uint8_t>(material.begin() + static_cast<ptrdiff_t>(offset),
                                material.begin() + static_cast<ptrdiff_t>(offset + length));
  };
  keys_ = DTLSSRTPKeys{*profile,
                       config_.role,
                       {at(0, keyLength), at(2 * keyLength, saltLength)},
                       {at(keyLength, keyLength), at(2 * keyLength + saltLength, saltLength)}};
  OPENSSL_cleanse(material.data(), material.size());
  return Error();
}

Error DTLSTransport::checkPeerFingerprint(const X509* cert) const {
  const Fingerprint& want = config_.remoteFingerprint;
  auto got = Fingerprint::OfCertificate(cert, want.algorithm);
  if (!got) return got.error();
  if (*got != want) {
    return Error::New(Cat("the peer's certificate does not match the signalled fingerprint: got ",
                          got->String(), ", want ", want.String()));
  }
  return Error();
}

void DTLSTransport::updateDeadline(SteadyTime now) {
  timeval left{};
  if (state_ == DTLSState::Connecting && DTLSv1_get_timeout(ssl_.get(), &left) == 1) {
    deadline_ = now + std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
  } else {
    deadline_.reset();
  }
}

void DTLSTransport::setState(DTLSState state, Error error) {
  state_ = state;
  events_.push_back(DTLSStateChange{state, std::move(error)});
}

void DTLSTransport::fail(const Error& error) {
  // A failed handshake has queued its alert in transmits_ already. When we
  // give up on a handshake OpenSSL completed (fingerprint, SRTP profile),
  // close_notify tells the peer not to wait for us.
  if (SSL_is_init_finished(ssl_.get())) {
    (void)SSL_shutdown(ssl_.get());
    detail::ClearOpenSSLErrors();
  }
  deadline_.reset();
  setState(DTLSState::Failed, error);
}

int DTLSTransport::verifyCallback(int, X509_STORE_CTX* store) noexcept {
  // A self-signed certificate fails every chain check, so preverify is
  // ignored; the fingerprint decides (RFC 8122 §5). Only the peer's own
  // certificate (depth 0) matters.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl ? static_cast<DTLSTransport*>(SSL_get_app_data(ssl)) : nullptr;
  if (!self) return 0;
  try {
    Error err = self->checkPeerFingerprint(X509_STORE_CTX_get_current_cert(store));
    if (err) {
      self->verifyError_ = err;
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);  // bad_certificate alert
      return 0;
    }
  } catch (...) {
    return 0;  // out of memory: refuse rather than accept unchecked
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

unsigned int DTLSTransport::timerCallback(SSL* ssl, unsigned int previousUs) noexcept {
  auto* self = static_cast<DTLSTransport*>(SSL_get_app_data(ssl));
  unsigned int initial =
      self ? static_cast<unsigned int>(self->config_.initialRetransmitTimeout.count()) : 1'000'000;
  if (previousUs == 0) return initial;
  return previousUs >= kMaxRetransmitTimeoutUs / 2 ? kMaxRetransmitTimeoutUs : previousUs * 2;
}

}  // namespace tavrin::rtc::dtls
