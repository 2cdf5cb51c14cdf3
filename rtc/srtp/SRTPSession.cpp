#include "rtc/srtp/SRTPSession.h"

#include <srtp2/srtp.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <string_view>

#include "common/Str.h"

namespace tavrin::rtc::srtp {

namespace {

std::string_view statusText(srtp_err_status_t status) {
  switch (status) {
    case srtp_err_status_ok: return "ok";
    case srtp_err_status_bad_param: return "bad parameter";
    case srtp_err_status_alloc_fail: return "out of memory";
    case srtp_err_status_init_fail: return "initialisation failed";
    case srtp_err_status_auth_fail: return "authentication failed";
    case srtp_err_status_cipher_fail: return "cipher failure";
    case srtp_err_status_replay_fail: return "replayed packet";
    case srtp_err_status_replay_old: return "packet older than the replay window";
    case srtp_err_status_algo_fail: return "algorithm self-test failed";
    case srtp_err_status_no_ctx: return "no context for the SSRC";
    case srtp_err_status_key_expired: return "key expired";
    case srtp_err_status_parse_err: return "malformed packet";
    case srtp_err_status_bad_mki: return "bad MKI";
    case srtp_err_status_pkt_idx_old: return "packet index too old";
    case srtp_err_status_pkt_idx_adv: return "packet index too far ahead";
    default: return "failure";
  }
}

Error statusError(std::string_view operation, srtp_err_status_t status) {
  return Error::New(
      Cat(operation, ": ", statusText(status), " (libsrtp2 status ", static_cast<int>(status), ")"));
}

}  // namespace

// srtp_init sets up libsrtp2's global crypto kernel once per process; it is
// never shut down because sessions may live until exit.
Error InitializeLibrary() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] { status = srtp_init(); });
  if (status != srtp_err_status_ok) return statusError("SRTP library initialisation failed", status);
  return Error();
}

namespace {

void setCryptoPolicy(SRTPProfile profile, srtp_policy_t& policy) {
  switch (profile) {
    case SRTPProfile::AES_CM_128_HMAC_SHA1_80:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
      break;
    case SRTPProfile::AEAD_AES_128_GCM:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
      break;
  }
}

}  // namespace

struct SRTPSession::Context {
  srtp_t session = nullptr;
  ~Context() {
    if (session) srtp_dealloc(session);
  }
};

Result<std::unique_ptr<SRTPSession::Context>> SRTPSession::createContext(SRTPProfile profile,
                                                                         const SRTPMasterKey& master,
                                                                         bool outbound) {
  // libsrtp2 reads the master key and salt as one concatenated buffer.
  std::vector<uint8_t> keyAndSalt(master.key);
  keyAndSalt.insert(keyAndSalt.end(), master.salt.begin(), master.salt.end());

  srtp_policy_t policy{};
  setCryptoPolicy(profile, policy);
  policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.key = keyAndSalt.data();
  policy.window_size = SRTPSession::kReplayWindow;
  // Only the sender consults this: a NACKed packet is resent byte for byte,
  // so repeating its index reuses no keystream on different plaintext.
  policy.allow_repeat_tx = outbound ? 1 : 0;

  auto context = std::make_unique<Context>();
  srtp_err_status_t status = srtp_create(&context->session, &policy);
  std::fill(keyAndSalt.begin(), keyAndSalt.end(), 0);
  if (status != srtp_err_status_ok) {
    context->session = nullptr;
    return statusError("SRTP session creation failed", status);
  }
  return context;
}

namespace {

Error checkKey(std::string_view which, SRTPProfile profile, const SRTPMasterKey& master) {
  if (master.key.size() != SRTPKeyLength(profile) || master.salt.size() != SRTPSaltLength(profile)) {
    return Error::New(Cat("SRTP session creation failed: ", which, " key is ", master.key.size(), "+",
                          master.salt.size(), " bytes, ", SRTPProfileName(profile), " needs ",
                          SRTPKeyLength(profile), "+", SRTPSaltLength(profile)));
  }
  return Error();
}

// Runs a libsrtp2 in-place transform on packet, which gets `room` spare bytes
// at the tail for the trailer that protection appends.
template <class Transform>
Error transform(std::vector<uint8_t>& packet, size_t room, std::string_view operation, Transform&& fn) {
  if (packet.size() > static_cast<size_t>(INT_MAX) - room) {
    return Error::New(Cat(operation, ": packet of ", packet.size(), " bytes is too large"));
  }
  size_t original = packet.size();
  packet.resize(original + room);
  int length = static_cast<int>(original);
  srtp_err_status_t status = fn(packet.data(), &length);
  if (status != srtp_err_status_ok) {
    packet.resize(original);
    return statusError(operation, status);
  }
  packet.resize(static_cast<size_t>(length));
  return Error();
}

}  // namespace

Result<std::unique_ptr<SRTPSession>> SRTPSession::Create(SRTPProfile profile, const SRTPMasterKey& local,
                                                         const SRTPMasterKey& remote) {
  if (Error err = InitializeLibrary()) return err;
  if (Error err = checkKey("local", profile, local)) return err;
  if (Error err = checkKey("remote", profile, remote)) return err;
  // Two sessions because libsrtp2 allows one wildcard-SSRC template per
  // srtp_t, and we need one for each direction.
  auto outbound = createContext(profile, local, true);
  if (!outbound) return outbound.error();
  auto inbound = createContext(profile, remote, false);
  if (!inbound) return inbound.error();
  return std::unique_ptr<SRTPSession>(
      new SRTPSession(profile, std::move(outbound).value(), std::move(inbound).value()));
}

SRTPSession::SRTPSession(SRTPProfile profile, std::unique_ptr<Context> outbound,
                         std::unique_ptr<Context> inbound)
    : profile_(profile), outbound_(std::move(outbound)), inbound_(std::move(inbound)) {}

SRTPSession::~SRTPSession() = default;

Error SRTPSession::ProtectRTP(std::vector<uint8_t>& packet) {
  return transform(packet, SRTP_MAX_TRAILER_LEN, "SRTP protect failed", [&](uint8_t* data, int* length) {
    return srtp_protect(outbound_->session, data, length);
  });
}

Error SRTPSession::ProtectRTCP(std::vector<uint8_t>& packet) {
  // SRTCP appends the 4-byte E flag and index besides the tag.
  return transform(packet, SRTP_MAX_TRAILER_LEN + 4, "SRTCP protect failed", [&](uint8_t* data, int* length) {
    return srtp_protect_rtcp(outbound_->session, data, length);
  });
}

Error SRTPSession::UnprotectRTP(std::vector<uint8_t>& packet) {
  return transform(packet, 0, "SRTP unprotect failed", [&](uint8_t* data, int* length) {
    return srtp_unprotect(inbound_->session, data, length);
  });
}

Error SRTPSession::UnprotectRTCP(std::vector<uint8_t>& packet) {
  return transform(packet, 0, "SRTCP unprotect failed", [&](uint8_t* data, int* length) {
    return srtp_unprotect_rtcp(inbound_->session, data, length);
  });
}

}  // namespace tavrin::rtc::srtp
