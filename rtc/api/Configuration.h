// The peer-connection configuration (W3C RTCConfiguration, the part we use).
#pragma once

#include <string>
#include <vector>

#include "common/Error.h"

namespace tavrin::rtc {

struct ICEServer {
  std::vector<std::string> URLs;  // "stun:host:port", "turn:host?transport=tcp", ...
  std::string Username;
  std::string Credential;  // a password credential

  bool operator==(const ICEServer&) const = default;
};

struct Configuration {
  std::vector<ICEServer> ICEServers;

  bool operator==(const Configuration&) const = default;
};

// What creating a peer connection checks before building anything: every
// URL parses, and every TURN/TURNS URL comes with a user name and a credential.
// A server without URLs is an error too (it could never be used).
Error ValidateConfiguration(const Configuration& config);

}  // namespace tavrin::rtc
