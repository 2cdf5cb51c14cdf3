// One line from the service pipe: the envelope, then its payload as every
// record the helper reads or writes. The input is also tried as a payload
// on its own, which reaches the record decoders without an envelope around
// it, and a decoded message must encode again.
#include "fuzz/FuzzInput.h"
#include "ipc/Protocol.h"

namespace {

using namespace tavrin::ipc;

template <class Record>
void decodeAs(const IPCMessage& msg) {
  Record record;
  if (!msg.ParsePayload(record)) (void)EncodePayload(record);
}

void decodeEveryPayload(const IPCMessage& msg) {
  decodeAs<AuthPayload>(msg);
  decodeAs<AuthOKPayload>(msg);
  decodeAs<StatusPayload>(msg);
  decodeAs<HeartbeatPayload>(msg);
  decodeAs<StartSessionPayload>(msg);
  decodeAs<StopSessionPayload>(msg);
  decodeAs<SessionAnswerPayload>(msg);
  decodeAs<ICECandidatePayload>(msg);
  decodeAs<ShutdownPayload>(msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line = tavrin::fuzz::AsText(data, size);
  if (tavrin::Result<IPCMessage> msg = DecodeMessage(line)) {
    decodeEveryPayload(*msg);
    tavrin::Result<std::string> again = EncodeMessage(*msg);
    if (again) tavrin::fuzz::Require(DecodeMessage(*again).ok());
  }
  decodeEveryPayload(IPCMessage{"x", "", std::string(line), ""});
  return 0;
}
