// Names of SSH message numbers and DISCONNECT reason codes, for logs and error messages.
#include "ssh/wire/messages.h"

#include <fmt/format.h>

namespace talvex::ssh {

namespace {

// Returns a static name or null for a number with no case. A switch cannot have two case labels
// with the same value, so each shared number has exactly one name here: 30 gives the DH name
// rather than the ECDH one, and 60 gives USERAUTH_PK_OK rather than PASSWD_CHANGEREQ or
// INFO_REQUEST.
const char* knownMessageName(uint8_t number) {
  switch (number) {
    case kMsgDisconnect: return "SSH_MSG_DISCONNECT";
    case kMsgIgnore: return "SSH_MSG_IGNORE";
    case kMsgUnimplemented: return "SSH_MSG_UNIMPLEMENTED";
    case kMsgDebug: return "SSH_MSG_DEBUG";
    case kMsgServiceRequest: return "SSH_MSG_SERVICE_REQUEST";
    case kMsgServiceAccept: return "SSH_MSG_SERVICE_ACCEPT";
    case kMsgExtInfo: return "SSH_MSG_EXT_INFO";
    case kMsgNewCompress: return "SSH_MSG_NEWCOMPRESS";
    case kMsgKexInit: return "SSH_MSG_KEXINIT";
    case kMsgNewKeys: return "SSH_MSG_NEWKEYS";
    case kMsgKexdhInit: return "SSH_MSG_KEXDH_INIT";
    case kMsgKexdhReply: return "SSH_MSG_KEXDH_REPLY";
    case kMsgUserauthRequest: return "SSH_MSG_USERAUTH_REQUEST";
    case kMsgUserauthFailure: return "SSH_MSG_USERAUTH_FAILURE";
    case kMsgUserauthSuccess: return "SSH_MSG_USERAUTH_SUCCESS";
    case kMsgUserauthBanner: return "SSH_MSG_USERAUTH_BANNER";
    case kMsgUserauthPkOk: return "SSH_MSG_USERAUTH_PK_OK";
    case kMsgUserauthInfoResponse: return "SSH_MSG_USERAUTH_INFO_RESPONSE";
    case kMsgGlobalRequest: return "SSH_MSG_GLOBAL_REQUEST";
    case kMsgRequestSuccess: return "SSH_MSG_REQUEST_SUCCESS";
    case kMsgRequestFailure: return "SSH_MSG_REQUEST_FAILURE";
    case kMsgChannelOpen: return "SSH_MSG_CHANNEL_OPEN";
    case kMsgChannelOpenConfirmation: return "SSH_MSG_CHANNEL_OPEN_CONFIRMATION";
    case kMsgChannelOpenFailure: return "SSH_MSG_CHANNEL_OPEN_FAILURE";
    case kMsgChannelWindowAdjust: return "SSH_MSG_CHANNEL_WINDOW_ADJUST";
    case kMsgChannelData: return "SSH_MSG_CHANNEL_DATA";
    case kMsgChannelExtendedData: return "SSH_MSG_CHANNEL_EXTENDED_DATA";
    case kMsgChannelEof: return "SSH_MSG_CHANNEL_EOF";
    case kMsgChannelClose: return "SSH_MSG_CHANNEL_CLOSE";
    case kMsgChannelRequest: return "SSH_MSG_CHANNEL_REQUEST";
    case kMsgChannelSuccess: return "SSH_MSG_CHANNEL_SUCCESS";
    case kMsgChannelFailure: return "SSH_MSG_CHANNEL_FAILURE";
    default: return nullptr;
  }
}

// Covers the reason codes 1 to 15 and returns null for any other code.
const char* knownReasonName(uint32_t reason) {
  switch (reason) {
    case kDisconnectHostNotAllowedToConnect: return "SSH_DISCONNECT_HOST_NOT_ALLOWED_TO_CONNECT";
    case kDisconnectProtocolError: return "SSH_DISCONNECT_PROTOCOL_ERROR";
    case kDisconnectKeyExchangeFailed: return "SSH_DISCONNECT_KEY_EXCHANGE_FAILED";
    case kDisconnectReserved: return "SSH_DISCONNECT_RESERVED";
    case kDisconnectMacError: return "SSH_DISCONNECT_MAC_ERROR";
    case kDisconnectCompressionError: return "SSH_DISCONNECT_COMPRESSION_ERROR";
    case kDisconnectServiceNotAvailable: return "SSH_DISCONNECT_SERVICE_NOT_AVAILABLE";
    case kDisconnectProtocolVersionNotSupported: return "SSH_DISCONNECT_PROTOCOL_VERSION_NOT_SUPPORTED";
    case kDisconnectHostKeyNotVerifiable: return "SSH_DISCONNECT_HOST_KEY_NOT_VERIFIABLE";
    case kDisconnectConnectionLost: return "SSH_DISCONNECT_CONNECTION_LOST";
    case kDisconnectByApplication: return "SSH_DISCONNECT_BY_APPLICATION";
    case kDisconnectTooManyConnections: return "SSH_DISCONNECT_TOO_MANY_CONNECTIONS";
    case kDisconnectAuthCancelledByUser: return "SSH_DISCONNECT_AUTH_CANCELLED_BY_USER";
    case kDisconnectNoMoreAuthMethodsAvailable: return "SSH_DISCONNECT_NO_MORE_AUTH_METHODS_AVAILABLE";
    case kDisconnectIllegalUserName: return "SSH_DISCONNECT_ILLEGAL_USER_NAME";
    default: return nullptr;
  }
}

}  // namespace

// A number with no name falls back to its decimal form, so 200 gives "message 200".
std::string messageName(uint8_t number) {
  if (const char* name = knownMessageName(number)) return name;
  return fmt::format("message {}", number);
}

// The same fallback applies to reasons: 16 gives "reason 16", while 2 gives
// "SSH_DISCONNECT_PROTOCOL_ERROR".
std::string disconnectReasonName(uint32_t reason) {
  if (const char* name = knownReasonName(reason)) return name;
  return fmt::format("reason {}", reason);
}

}  // namespace talvex::ssh
