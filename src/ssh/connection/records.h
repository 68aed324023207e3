// The messages of the SSH connection protocol (RFC 4254) as plain records: one struct per message
// with decode (the whole message, number byte included, read through the bounded Reader and consumed
// to its end) and encode. Decoded records are views into the message they came from, so the data of
// a CHANNEL_DATA is never copied before it reaches a channel's buffer; they are valid only while that
// message is. The two data messages also have an encoder into a caller's buffer, which the data path
// reuses so that sending does not allocate per packet.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh {

// SSH_MSG_GLOBAL_REQUEST (RFC 4254 section 4). `data` is the request-specific rest of the message.
struct GlobalRequestMsg {
  std::string_view type{};
  bool wantReply = false;
  ByteView data{};
  static base::Result<GlobalRequestMsg> decode(ByteView message);
  Bytes encode() const;
};

// SSH_MSG_REQUEST_SUCCESS (RFC 4254 section 4): the response-specific rest of the message.
struct RequestSuccessMsg {
  ByteView data{};
  static base::Result<RequestSuccessMsg> decode(ByteView message);
  Bytes encode() const;
};

// SSH_MSG_REQUEST_FAILURE (RFC 4254 section 4): the number alone.
struct RequestFailureMsg {
  static base::Result<RequestFailureMsg> decode(ByteView message);
  Bytes encode() const;
};

// SSH_MSG_CHANNEL_OPEN (RFC 4254 section 5.1). `extra` is the channel-type-specific rest.
struct ChannelOpenMsg {
  std::string_view type{};
  uint32_t senderChannel = 0;
  uint32_t initialWindow = 0;
  uint32_t maxPacket = 0;
  ByteView extra{};
  static base::Result<ChannelOpenMsg> decode(ByteView message);
  Bytes encode() const;
};

// SSH_MSG_CHANNEL_OPEN_CONFIRMATION (RFC 4254 section 5.1).
struct ChannelOpenConfirmationMsg {
  uint32_t recipientChannel = 0;
  uint32_t senderChannel = 0;
  uint32_t initialWindow = 0;
  uint32_t maxPacket = 0;
  ByteView extra{};
  static base::Result<ChannelOpenConfirmationMsg> decode(ByteView message);
  Bytes encode() const;
};

// SSH_MSG_CHANNEL_OPEN_FAILURE (RFC 4254 section 5.1).
struct ChannelOpenFailureMsg {
  uint32_t recipientChannel = 0;
  uint32_t reason = 0;
  std::string_view description{};
  std::string_view language{};
  static base::Result<ChannelOpenFailureMsg> decode(ByteView message);
  Bytes encode() const;
};

// SSH_MSG_CHANNEL_WINDOW_ADJUST (RFC 4254 section 5.2).
struct WindowAdjustMsg {
  uint32_t recipientChannel = 0;
  uint32_t bytesToAdd = 0;
  static base::Result<WindowAdjustMsg> decode(ByteView message);
  Bytes encode() const;
};

// SSH_MSG_CHANNEL_DATA (RFC 4254 section 5.2).
struct ChannelDataMsg {
  uint32_t recipientChannel = 0;
  ByteView data{};
  static base::Result<ChannelDataMsg> decode(ByteView message);
  Bytes encode() const;
  // Replaces the contents of `out` with the message, reusing its capacity.
  void encodeInto(Bytes& out) const;
};

// SSH_MSG_CHANNEL_EXTENDED_DATA (RFC 4254 section 5.2); data type 1 is stderr.
struct ChannelExtendedDataMsg {
  uint32_t recipientChannel = 0;
  uint32_t dataType = 0;
  ByteView data{};
  static base::Result<ChannelExtendedDataMsg> decode(ByteView message);
  Bytes encode() const;
  void encodeInto(Bytes& out) const;
};

// SSH_MSG_CHANNEL_EOF (RFC 4254 section 5.3).
struct ChannelEofMsg {
  uint32_t recipientChannel = 0;
  static base::Result<ChannelEofMsg> decode(ByteView message);
  Bytes encode() const;
};

// SSH_MSG_CHANNEL_CLOSE (RFC 4254 section 5.3).
struct ChannelCloseMsg {
  uint32_t recipientChannel = 0;
  static base::Result<ChannelCloseMsg> decode(ByteView message);
  Bytes encode() const;
};

// SSH_MSG_CHANNEL_REQUEST (RFC 4254 section 5.4). `data` is the request-specific rest.
struct ChannelRequestMsg {
  uint32_t recipientChannel = 0;
  std::string_view type{};
  bool wantReply = false;
  ByteView data{};
  static base::Result<ChannelRequestMsg> decode(ByteView message);
  Bytes encode() const;
};

// SSH_MSG_CHANNEL_SUCCESS (RFC 4254 section 5.4).
struct ChannelSuccessMsg {
  uint32_t recipientChannel = 0;
  static base::Result<ChannelSuccessMsg> decode(ByteView message);
  Bytes encode() const;
};

// SSH_MSG_CHANNEL_FAILURE (RFC 4254 section 5.4).
struct ChannelFailureMsg {
  uint32_t recipientChannel = 0;
  static base::Result<ChannelFailureMsg> decode(ByteView message);
  Bytes encode() const;
};

// The bytes in front of the data in CHANNEL_DATA and CHANNEL_EXTENDED_DATA. A peer's maximum packet
// size limits the data alone (as OpenSSH counts it), so buffers are sized as header plus data.
inline constexpr size_t kChannelDataHeader = 9;
inline constexpr size_t kChannelExtendedDataHeader = 13;

}  // namespace talvex::ssh
