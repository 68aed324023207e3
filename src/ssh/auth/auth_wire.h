// Private to src/ssh/auth: the message numbers and names that both authentication roles use, and
// the data a "publickey" signature covers. Both roles build that data here so client and server can
// never disagree about it; the tests check it against messages written by hand.
#pragma once

#include <cstdint>
#include <string_view>

#include "ssh/wire/bytes.h"

namespace talvex::ssh::auth_detail {

// RFC 4253 section 10 and RFC 4252 sections 5, 6, 7 and 8. 60 means PK_OK or PASSWD_CHANGEREQ
// according to the method of the request it answers.
inline constexpr uint8_t kServiceRequest = 5;
inline constexpr uint8_t kServiceAccept = 6;
inline constexpr uint8_t kUserauthRequest = 50;
inline constexpr uint8_t kUserauthFailure = 51;
inline constexpr uint8_t kUserauthSuccess = 52;
inline constexpr uint8_t kUserauthBanner = 53;
inline constexpr uint8_t kUserauthPkOk = 60;
inline constexpr uint8_t kUserauthPasswdChangereq = 60;
// The first number of the connection protocol (RFC 4254): nothing from here up may arrive before
// authentication has succeeded.
inline constexpr uint8_t kFirstConnectionMessage = 80;

inline constexpr std::string_view kUserauthService = "ssh-userauth";
inline constexpr std::string_view kConnectionService = "ssh-connection";

// What a "publickey" signature is made over (RFC 4252 section 7): string session identifier, byte
// USERAUTH_REQUEST, string user, string service, string "publickey", TRUE, string algorithm,
// string public-key blob.
Bytes publicKeySignedData(ByteView sessionId, std::string_view user, std::string_view service,
                          std::string_view algorithm, ByteView keyBlob);

}  // namespace talvex::ssh::auth_detail
