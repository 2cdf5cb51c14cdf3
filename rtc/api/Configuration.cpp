#include "rtc/api/Configuration.h"

#include "common/Str.h"
#include "rtc/ice/ICEServerURL.h"

namespace tavrin::rtc {

Error ValidateConfiguration(const Configuration& config) {
  for (size_t i = 0; i < config.ICEServers.size(); ++i) {
    const ICEServer& server = config.ICEServers[i];
    if (server.URLs.empty()) return Error::New(Cat("ICE server ", i, " has no URLs"));
    for (const std::string& url : server.URLs) {
      // The parser the agent itself uses, so what passes here can be gathered from.
      // Its error already reads "invalid ICE server URL %q: <reason>".
      Result<ice::ICEServerURL> parsed = ice::ICEServerURL::Parse(url);
      if (!parsed) return parsed.error();
      if (parsed->IsTURN() && (server.Username.empty() || server.Credential.empty())) {
        return Error::New(Cat("TURN server ", Quote(url), " requires a username and credential"));
      }
    }
  }
  return Error();
}

}  // namespace tavrin::rtc
