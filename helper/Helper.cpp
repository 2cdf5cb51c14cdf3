#include "helper/Helper.h"

#include "common/GoFormat.h"
#include "common/Log.h"
#include "common/Str.h"

namespace tavrin::helper {

Helper::Helper(const CancelToken& ctx, ipc::IPCClient& client, uint32_t sessionID)
    : client_(client), sessionID_(sessionID), ctx_(ctx) {}

void Helper::RegisterHandlers() {
  // Session requests have no handler yet: the client answers them with its
  // "no ... handler" errors.
  client_.SetHandlers(nullptr, nullptr, nullptr, [this](const ipc::ShutdownPayload& p) { OnShutdown(p); });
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
  Log(Cat("[Helper] Shutdown requested, reason=", payload.Reason, ", timeout=", FormatDuration(payload.Timeout)));
  closeBridge();
  shutdownChan_.Fire();  // a second request finds it fired: no further effect
}

}  // namespace tavrin::helper
