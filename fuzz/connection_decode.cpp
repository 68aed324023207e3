// The connection-message decoding of the fuzz targets.
#include "connection_decode.h"

#include <string_view>

#include "fuzz_support.h"
#include "ssh/connection/records.h"
#include "ssh/connection/session_requests.h"
#include "ssh/wire/messages.h"

namespace talvex::fuzz {

namespace {

// Decodes with T and, on success, checks that the encoding is stable: encode, decode, encode again
// gives the same bytes. `then` sees the decoded record.
template <typename T, typename Then>
void roundTrip(ssh::ByteView bytes, Then then) {
  // T's decoder alone decides what counts as valid; `then` runs before the re-encode, so a nested
  // decode such as a channel request's fields sees the record exactly as first decoded.
  auto decoded = T::decode(bytes);
  if (!decoded) return;
  then(*decoded);
  // The second encoding is compared with this one, not with the input, so an input in a form the
  // encoder would never write still passes as long as its own encoding maps back to itself.
  ssh::Bytes encoded = decoded->encode();
  auto again = T::decode(encoded);
  check(again.has_value(), "a record's own encoding does not decode");
  check(again->encode() == encoded, "a record's encoding is not stable");
}

template <typename T>
void roundTrip(ssh::ByteView bytes) {
  // A callback that does nothing, for records with no nested fields to look into.
  roundTrip<T>(bytes, [](const T&) {});
}

// The type strings are distinct, so at most one branch runs; exec and subsystem both go through
// ExecRequest, and any other type is checked only as a ChannelRequestMsg.
void decodeChannelRequest(const ssh::ChannelRequestMsg& request) {
  const std::string_view type = request.type;
  if (type == "pty-req") roundTrip<ssh::PtyRequest>(request.data);
  if (type == "window-change") roundTrip<ssh::WindowChange>(request.data);
  if (type == "exec" || type == "subsystem") roundTrip<ssh::ExecRequest>(request.data);
  if (type == "env") roundTrip<ssh::EnvRequest>(request.data);
  if (type == "exit-status") roundTrip<ssh::ExitStatus>(request.data);
}

}  // namespace

void decodeConnectionMessage(ssh::ByteView message) {
  // An empty message has no number byte, so reading message[0] would be out of range.
  if (message.empty()) return;
  // Message numbers not listed, such as transport or authentication messages, return with no
  // decoding.
  switch (message[0]) {
    case ssh::kMsgGlobalRequest: return roundTrip<ssh::GlobalRequestMsg>(message);
    case ssh::kMsgRequestSuccess: return roundTrip<ssh::RequestSuccessMsg>(message);
    case ssh::kMsgRequestFailure: return roundTrip<ssh::RequestFailureMsg>(message);
    case ssh::kMsgChannelOpen:
      return roundTrip<ssh::ChannelOpenMsg>(message, [](const ssh::ChannelOpenMsg& open) {
        // Only these two open types have their extra bytes decoded, both as DirectTcpip; other
        // types are checked only as a ChannelOpenMsg.
        if (open.type == "direct-tcpip" || open.type == "forwarded-tcpip") roundTrip<ssh::DirectTcpip>(open.extra);
      });
    case ssh::kMsgChannelOpenConfirmation: return roundTrip<ssh::ChannelOpenConfirmationMsg>(message);
    case ssh::kMsgChannelOpenFailure: return roundTrip<ssh::ChannelOpenFailureMsg>(message);
    case ssh::kMsgChannelWindowAdjust: return roundTrip<ssh::WindowAdjustMsg>(message);
    case ssh::kMsgChannelData: return roundTrip<ssh::ChannelDataMsg>(message);
    case ssh::kMsgChannelExtendedData: return roundTrip<ssh::ChannelExtendedDataMsg>(message);
    case ssh::kMsgChannelEof: return roundTrip<ssh::ChannelEofMsg>(message);
    case ssh::kMsgChannelClose: return roundTrip<ssh::ChannelCloseMsg>(message);
    // The request's data is decoded by its type once the outer record has decoded.
    case ssh::kMsgChannelRequest: return roundTrip<ssh::ChannelRequestMsg>(message, decodeChannelRequest);
    case ssh::kMsgChannelSuccess: return roundTrip<ssh::ChannelSuccessMsg>(message);
    case ssh::kMsgChannelFailure: return roundTrip<ssh::ChannelFailureMsg>(message);
    default: return;
  }
}

}  // namespace talvex::fuzz
