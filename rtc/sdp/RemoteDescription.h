// What the stack requires of a remote description before it applies it,
// and the transport parameters it then reads from it.
//
// Only unified plan is supported: one track per media section. With
// BUNDLE every section shares the transport of the tagged section, whose ICE
// credentials, fingerprints and setup role are the ones used; other sections
// may carry different credentials (some offerers gather per section before
// they know the answer will bundle) and those are ignored.
#pragma once

#include <string>
#include <vector>

#include "common/Error.h"
#include "rtc/sdp/SessionDescription.h"

namespace tavrin::rtc::sdp {

// Refuses: no media section that is not rejected; a used section without
// a=mid; a mid used twice; a BUNDLE group naming an unknown mid; a section
// carrying more than one track (Plan B: several track ids in a=msid or
// a=ssrc msid/label lines, or SSRCs of more than one source group); and a
// transport section without ICE user fragment, ICE password or fingerprint.
Error ValidateRemoteDescription(const SessionDescription& desc);

struct RemoteTransport {
  size_t MediaIndex = 0;  // the section whose transport is used
  std::string MID;
  ICECredentials ICE;
  std::vector<Fingerprint> Fingerprints;
  std::optional<SetupRole> Setup;       // absent when the description has none
  std::vector<std::string> Candidates;  // "candidate:..." of that section
  bool EndOfCandidates = false;
};

// The transport of a description that passed ValidateRemoteDescription, as
// its own BUNDLE tag names it.
RemoteTransport GetRemoteTransport(const SessionDescription& desc);
// The transport parameters of one section (with session-level fallbacks).
RemoteTransport GetRemoteTransport(const SessionDescription& desc, size_t mediaIndex);

}  // namespace tavrin::rtc::sdp
