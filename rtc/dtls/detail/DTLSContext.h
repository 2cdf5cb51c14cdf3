// The OpenSSL context a DTLS transport runs on: DTLS 1.2 only, AEAD cipher
// suites, our certificate, the use_srtp profiles, and peer certificates
// requested from both sides. One context per transport, so that nothing
// (sessions, tickets) is shared between peer connections.
#pragma once

#include <optional>
#include <vector>

#include "common/Result.h"
#include "rtc/dtls/Certificate.h"
#include "rtc/dtls/detail/OpenSSLHandles.h"
#include "rtc/srtp/SRTPProfile.h"

namespace tavrin::rtc::dtls::detail {

// profiles in our order of preference; must not be empty.
Result<SSLCtxPtr> NewDTLSContext(const std::vector<srtp::SRTPProfile>& profiles,
                                 const Certificate& certificate);

// The profile for an SRTP_PROTECTION_PROFILE id OpenSSL negotiated; none for
// ids we never offer.
std::optional<srtp::SRTPProfile> SRTPProfileFromID(unsigned long id);

}  // namespace tavrin::rtc::dtls::detail
