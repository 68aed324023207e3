// Minting key pairs in the two text forms the program hands around: the private key as an
// unencrypted OpenSSH private-key PEM (what ssh-keygen writes) and the public key as an
// authorized-key line. Used for the daemon's host key, machine keys and the fleet's shared key.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace talvex::keys {

struct KeyPair {
  std::string privatePem;  // "-----BEGIN OPENSSH PRIVATE KEY-----" ... ending in a line feed
  std::string publicLine;  // "ssh-ed25519 <base64>[ <comment>]\n"; trim it to embed or print
};

// A new Ed25519 key pair from the system's random source, `comment` in both texts (the public
// line carries it only when not empty). Fails only when randomness or encoding fails.
base::Result<KeyPair> Generate(std::string_view comment);

}  // namespace talvex::keys
