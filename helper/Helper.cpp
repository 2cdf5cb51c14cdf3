#include "helper/Helper.h"

#include "common/GoFormat.h"
#include "common/Log.h"
#include "common/LogText.h"
#include "common/Str.h"

namespace tavrin::helper {

Helper::Helper(const CancelToken& ctx, ipc::IPCClient& client, uint32_t sessionID)
    : client_(client), sessionID_(sessionID), ctx_(ctx), webrtcHandler_(NewSessionBridge(client)) {}

void Helper::RegisterHandlers() {
  client_.SetHandlers([this](const ipc::StartSessionPayload& p) { return OnStartSession(p); },
                      [this](const ipc::StopSessionPayload& p) { return OnStopSession(p); },
                      [this](const ipc::ICECandidatePayload& p) { return OnICECandidate(p); },
                      [this](const ipc::ShutdownPayload& p) { OnShutdown(p); });
}

Error Helper::OnStartSession(const ipc::StartSessionPayload& payload) {
  Log(Cat("[Helper] StartSession received, connectionID=", EscapeLogText(payload.ConnectionID),
          ", sdpType=", EscapeLogText(payload.SDPType), ", sdp length=", payload.SDP.size()));
  return webrtcHandler_->HandleStartSession(ctx_, payload);
}

Error Helper::OnStopSession(const ipc::StopSessionPayload& payload) {
  Log(Cat("[Helper] StopSession received, connectionID=", EscapeLogText(payload.ConnectionID),
          ", reason=", EscapeLogText(payload.Reason)));
  return webrtcHandler_->HandleStopSession(payload);
}

Error Helper::OnICECandidate(const ipc::ICECandidatePayload& payload) {
  Log(Cat("[Helper] ICE candidate received, connectionID=", EscapeLogText(payload.ConnectionID)));
  return webrtcHandler_->HandleICECandidate(payload);
}

int Helper::Run(const CancelToken& ctx, ipc::IPCClient& client) {
  struct CloseBridgeOnReturn {
    Helper& h;
    ~CloseBridgeOnReturn() { h.closeBridge(); }
  } closeOnReturn{*this};

  const Error err = client.Start(ctx);
  if (shutdownChan_.Fired()) return ipc::ExitCodeShutdownRequested;
  if (!err) return ipc::ExitCodeSuccess;
  if (ctx.Cancelled()) return ipc::ExitCodeSuccess;
  Log(Cat("IPC loop error: ", err));
  return ipc::ExitCodeIPCDisconnected;
}

void Helper::OnShutdown(const ipc::ShutdownPayload& payload) {
  Log(Cat("[Helper] Shutdown requested, reason=", EscapeLogText(payload.Reason),
          ", timeout=", FormatDuration(payload.Timeout)));
  closeBridge();
  shutdownChan_.Fire();  // a second request finds it fired: no further effect
}

}  // namespace tavrin::helper
