// SSH message numbers (RFC 4250 section 4.1, RFC 4253, RFC 4252, RFC 4254, RFC 4256 and the
// extension messages of RFC 8308), the reason codes that travel in DISCONNECT and CHANNEL_OPEN_FAILURE
// (RFC 4250 sections 4.2 and 4.3), and names for all of them for logs and errors.
// Key-exchange methods reuse 30 and 31: the ECDH and X25519 methods (RFC 5656, RFC 8731) send their
// INIT and REPLY under the same numbers as finite-field Diffie-Hellman.
#pragma once

#include <cstdint>
#include <string>

namespace talvex::ssh {

// --- transport layer generic (RFC 4253 sections 10 and 11; RFC 8308) ---
inline constexpr uint8_t kMsgDisconnect = 1;
inline constexpr uint8_t kMsgIgnore = 2;
inline constexpr uint8_t kMsgUnimplemented = 3;
inline constexpr uint8_t kMsgDebug = 4;
inline constexpr uint8_t kMsgServiceRequest = 5;
inline constexpr uint8_t kMsgServiceAccept = 6;
inline constexpr uint8_t kMsgExtInfo = 7;
inline constexpr uint8_t kMsgNewCompress = 8;

// --- algorithm negotiation (RFC 4253 section 7) ---
inline constexpr uint8_t kMsgKexInit = 20;
inline constexpr uint8_t kMsgNewKeys = 21;

// --- key-exchange method specific (RFC 4253 section 8, RFC 5656 section 4, RFC 8731) ---
inline constexpr uint8_t kMsgKexdhInit = 30;
inline constexpr uint8_t kMsgKexdhReply = 31;
inline constexpr uint8_t kMsgKexEcdhInit = 30;
inline constexpr uint8_t kMsgKexEcdhReply = 31;

// --- user authentication (RFC 4252 sections 5 and 6; RFC 4256 section 3) ---
inline constexpr uint8_t kMsgUserauthRequest = 50;
inline constexpr uint8_t kMsgUserauthFailure = 51;
inline constexpr uint8_t kMsgUserauthSuccess = 52;
inline constexpr uint8_t kMsgUserauthBanner = 53;
// 60 and 61 mean different things per method: PK_OK for "publickey", PASSWD_CHANGEREQ for
// "password", INFO_REQUEST / INFO_RESPONSE for "keyboard-interactive".
inline constexpr uint8_t kMsgUserauthPkOk = 60;
inline constexpr uint8_t kMsgUserauthPasswdChangereq = 60;
inline constexpr uint8_t kMsgUserauthInfoRequest = 60;
inline constexpr uint8_t kMsgUserauthInfoResponse = 61;

// --- connection protocol (RFC 4254) ---
inline constexpr uint8_t kMsgGlobalRequest = 80;
inline constexpr uint8_t kMsgRequestSuccess = 81;
inline constexpr uint8_t kMsgRequestFailure = 82;
inline constexpr uint8_t kMsgChannelOpen = 90;
inline constexpr uint8_t kMsgChannelOpenConfirmation = 91;
inline constexpr uint8_t kMsgChannelOpenFailure = 92;
inline constexpr uint8_t kMsgChannelWindowAdjust = 93;
inline constexpr uint8_t kMsgChannelData = 94;
inline constexpr uint8_t kMsgChannelExtendedData = 95;
inline constexpr uint8_t kMsgChannelEof = 96;
inline constexpr uint8_t kMsgChannelClose = 97;
inline constexpr uint8_t kMsgChannelRequest = 98;
inline constexpr uint8_t kMsgChannelSuccess = 99;
inline constexpr uint8_t kMsgChannelFailure = 100;

// --- DISCONNECT reason codes (RFC 4250 section 4.2.2) ---
inline constexpr uint32_t kDisconnectHostNotAllowedToConnect = 1;
inline constexpr uint32_t kDisconnectProtocolError = 2;
inline constexpr uint32_t kDisconnectKeyExchangeFailed = 3;
inline constexpr uint32_t kDisconnectReserved = 4;
inline constexpr uint32_t kDisconnectMacError = 5;
inline constexpr uint32_t kDisconnectCompressionError = 6;
inline constexpr uint32_t kDisconnectServiceNotAvailable = 7;
inline constexpr uint32_t kDisconnectProtocolVersionNotSupported = 8;
inline constexpr uint32_t kDisconnectHostKeyNotVerifiable = 9;
inline constexpr uint32_t kDisconnectConnectionLost = 10;
inline constexpr uint32_t kDisconnectByApplication = 11;
inline constexpr uint32_t kDisconnectTooManyConnections = 12;
inline constexpr uint32_t kDisconnectAuthCancelledByUser = 13;
inline constexpr uint32_t kDisconnectNoMoreAuthMethodsAvailable = 14;
inline constexpr uint32_t kDisconnectIllegalUserName = 15;

// --- CHANNEL_OPEN_FAILURE reason codes (RFC 4250 section 4.3) ---
inline constexpr uint32_t kOpenAdministrativelyProhibited = 1;
inline constexpr uint32_t kOpenConnectFailed = 2;
inline constexpr uint32_t kOpenUnknownChannelType = 3;
inline constexpr uint32_t kOpenResourceShortage = 4;

// --- CHANNEL_EXTENDED_DATA data types (RFC 4250 section 4.4) ---
inline constexpr uint32_t kExtendedDataStderr = 1;

// "SSH_MSG_KEXINIT" and the like; "message N" for a number no RFC above assigns. Where a number is
// shared, the name is the first meaning listed above (30 is "SSH_MSG_KEXDH_INIT", 60
// "SSH_MSG_USERAUTH_PK_OK").
std::string messageName(uint8_t number);

// "SSH_DISCONNECT_PROTOCOL_ERROR" and the like; "reason N" for an unassigned code.
std::string disconnectReasonName(uint32_t reason);

}  // namespace talvex::ssh
