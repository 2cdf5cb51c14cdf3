#include "rtc/pc/Negotiation.h"

#include "common/Str.h"
#include "rtc/sdp/LocalCandidates.h"
#include "rtc/sdp/RemoteDescription.h"
#include "rtc/sdp/SDPParser.h"
#include "rtc/sdp/SDPWriter.h"

namespace tavrin::rtc::pc {

namespace {

// The offer's strongest fingerprint we can check (RFC 8122 §5).
std::optional<dtls::Fingerprint> pickFingerprint(const std::vector<dtls::Fingerprint>& offered) {
  std::optional<dtls::Fingerprint> best;
  int bestRank = -1;
  for (const auto& fp : offered) {
    if (!fp.Checkable()) continue;
    const std::string& alg = fp.algorithm;
    const int rank = alg == "sha-512" ? 4 : alg == "sha-384" ? 3 : alg == "sha-256" ? 2 : alg == "sha-224" ? 1 : 0;
    if (rank > bestRank) {
      best = fp;
      bestRank = rank;
    }
  }
  return best;
}

}  // namespace

Error Negotiation::SetRemoteOffer(const sdp::RTCSessionDescription& description) {
  if (description.Type != sdp::SDPType::Offer) {
    return Error::New(Cat("cannot set a remote ", sdp::SDPTypeName(description.Type), ": this peer only answers"));
  }
  if (remote_) return Error::New("a remote offer is already set");
  Result<sdp::SessionDescription> parsed = sdp::ParseSDP(description.SDP);
  if (!parsed) return Error::Wrap("invalid remote description: ", parsed.error());
  if (Error err = sdp::ValidateRemoteDescription(*parsed)) return Error::Wrap("invalid remote description: ", err);
  remote_ = std::move(parsed.value());
  return {};
}

Result<sdp::RTCSessionDescription> Negotiation::CreateAnswer(const ice::Credentials& local,
                                                             std::optional<sdp::LocalTrack> track,
                                                             std::string sessionID, sdp::SCTPParameters sctp) {
  if (!remote_) return Error::New("cannot create an answer without a remote offer");
  // The viewer has the set answer and DTLS checks against it: a new one
  // would change what LocalDescription reports under a live session.
  if (localSet_) return Error::New("cannot create an answer: the local answer is already set");
  sdp::AnswerOptions options;
  options.ICE = {local.ufrag, local.password};
  options.LocalFingerprint = certificate_.SHA256Fingerprint();
  options.Track = std::move(track);
  options.SessionID = std::move(sessionID);
  options.SCTP = sctp;
  Result<sdp::Answer> answer = sdp::CreateAnswer(*remote_, api_.Codecs(), options);
  if (!answer) return answer.error();
  answer_ = std::move(answer.value());
  answerText_ = sdp::WriteSDP(answer_->Description);
  return sdp::RTCSessionDescription{sdp::SDPType::Answer, *answerText_};
}

Result<std::optional<Negotiation::Agreement>> Negotiation::SetLocalAnswer(
    const sdp::RTCSessionDescription& description) {
  if (description.Type != sdp::SDPType::Answer) return Error::New("only an answer can be set as local description");
  if (!answerText_) return Error::New("cannot set a local answer before creating one");
  if (description.SDP != *answerText_) return Error::New("the local description differs from the created answer");
  if (localSet_) return std::optional<Agreement>();
  const sdp::RemoteTransport& remote = answer_->Remote;
  std::optional<dtls::Fingerprint> fingerprint = pickFingerprint(remote.Fingerprints);
  if (!fingerprint) return Error::New("the remote description has no usable fingerprint");
  localSet_ = true;
  Agreement agreement;
  // RFC 5763 §5: a=setup:active makes us the DTLS client.
  agreement.role = answer_->Setup == sdp::SetupRole::Passive ? dtls::DTLSRole::Server : dtls::DTLSRole::Client;
  agreement.remoteFingerprint = *fingerprint;
  agreement.remoteICE = remote.ICE;
  for (const sdp::NegotiatedMedia& m : answer_->Media) {
    if (m.IsApplication && m.RemoteSCTP) agreement.remoteSCTP = m.RemoteSCTP;
  }
  return std::optional<Agreement>(std::move(agreement));
}

std::optional<sdp::RTCSessionDescription> Negotiation::LocalDescription(const std::vector<ice::Candidate>& candidates,
                                                                        bool gatheringDone) const {
  if (!localSet_) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(candidates.size());
  for (const auto& c : candidates) texts.push_back(c.ToString());
  Result<sdp::SessionDescription> withCandidates = sdp::WithLocalCandidates(answer_->Description, texts, gatheringDone);
  const std::string text = withCandidates ? sdp::WriteSDP(*withCandidates) : *answerText_;
  return sdp::RTCSessionDescription{sdp::SDPType::Answer, text};
}

std::optional<std::pair<std::string, uint16_t>> Negotiation::TransportSection() const {
  if (!answer_) return std::nullopt;
  std::optional<size_t> t = answer_->Description.TransportIndex();
  if (!t) return std::nullopt;
  return std::make_pair(answer_->Description.Media[*t].MID, static_cast<uint16_t>(*t));
}

}  // namespace tavrin::rtc::pc
