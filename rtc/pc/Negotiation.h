// The offer/answer exchange of one peer connection, answerer side: the
// viewer's offer, the answer we create from it, and what the two agree on
// for the transport (our DTLS role, the offer's fingerprint and ICE
// credentials). Pure bookkeeping over sdp/: no clock, no I/O.
//
// Threads: the peer connection's socket thread, like the hub that owns it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/Result.h"
#include "rtc/api/API.h"
#include "rtc/dtls/Certificate.h"
#include "rtc/dtls/DTLSTransport.h"
#include "rtc/ice/Candidate.h"
#include "rtc/ice/ICEAgent.h"
#include "rtc/sdp/Answer.h"
#include "rtc/sdp/RTCSessionDescription.h"

namespace tavrin::rtc::pc {

class Negotiation {
 public:
  // What the transport needs once the answer is set.
  struct Agreement {
    dtls::DTLSRole role = dtls::DTLSRole::Client;
    dtls::Fingerprint remoteFingerprint;
    sdp::ICECredentials remoteICE;
    // The viewer's SCTP parameters when the answer accepted a data-channel
    // section.
    std::optional<sdp::SCTPParameters> remoteSCTP;
  };

  Negotiation(const API& api, const dtls::Certificate& certificate) : api_(api), certificate_(certificate) {}
  Negotiation(const Negotiation&) = delete;
  Negotiation& operator=(const Negotiation&) = delete;

  // Parses and checks the viewer's offer. Only one offer per connection.
  Error SetRemoteOffer(const sdp::RTCSessionDescription& description);
  const std::optional<sdp::SessionDescription>& Remote() const { return remote_; }

  // Data-channel sections are accepted with our SCTP parameters sctp.
  Result<sdp::RTCSessionDescription> CreateAnswer(const ice::Credentials& local, std::optional<sdp::LocalTrack> track,
                                                  std::string sessionID, sdp::SCTPParameters sctp);
  // Must be the text CreateAnswer returned. The agreement the first time,
  // nullopt when the same answer is set again.
  Result<std::optional<Agreement>> SetLocalAnswer(const sdp::RTCSessionDescription& description);

  bool AnswerCreated() const { return answer_.has_value(); }
  bool LocalSet() const { return localSet_; }
  // Set once CreateAnswer succeeded.
  const std::optional<sdp::Answer>& GetAnswer() const { return answer_; }

  // The set answer with our candidates so far (end-of-candidates once
  // gathering is done).
  std::optional<sdp::RTCSessionDescription> LocalDescription(const std::vector<ice::Candidate>& candidates,
                                                             bool gatheringDone) const;
  // The mid and index of the section carrying our transport, when answered.
  std::optional<std::pair<std::string, uint16_t>> TransportSection() const;

 private:
  const API& api_;
  const dtls::Certificate& certificate_;
  std::optional<sdp::SessionDescription> remote_;
  std::optional<sdp::Answer> answer_;
  std::optional<std::string> answerText_;
  bool localSet_ = false;
};

}  // namespace tavrin::rtc::pc
