// The public-key algorithms a "publickey" authentication request may name (RFC 4252 section 7,
// RFC 8332 for RSA with SHA-2, PROTOCOL.certkeys and PROTOCOL.u2f for certificates and security
// keys), the key type each belongs to and the signature algorithm it signs with. The server checks
// requests against this table and lists the signature algorithms in its server-sig-algs extension
// (RFC 8308 section 3.1); the client picks a request algorithm for each of its keys from it.
// DSA is deliberately absent: its keys are not accepted for user authentication.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvex::ssh {

struct UserKeyAlgorithm {
  std::string_view name;       // as named in the request: "rsa-sha2-512-cert-v01@openssh.com"
  std::string_view keyType;    // the type of the key blob it goes with: "ssh-rsa-cert-v01@openssh.com"
  std::string_view signature;  // the algorithm inside the signature blob: "rsa-sha2-512"
};

// The entry for a request algorithm, or null when we do not accept it.
const UserKeyAlgorithm* findUserKeyAlgorithm(std::string_view name);

// The request algorithms usable with a key of `keyType`, preferred first (for RSA: SHA-512, then
// SHA-256, then SHA-1); empty for a type we do not accept.
std::vector<const UserKeyAlgorithm*> userKeyAlgorithmsFor(std::string_view keyType);

// The signature algorithms a server verifies for user keys, for its server-sig-algs extension.
const std::vector<std::string>& serverSignatureAlgorithms();

}  // namespace talvex::ssh
