// Host keys for the transport tests, made once per test run by OpenSSL and loaded through the key
// module's PEM reader, as a server would load them.
#pragma once

#include <string_view>

#include "ssh/keys/signer.h"

namespace talvex::ssh::testing {

// A signer for a key type: "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
// "ecdsa-sha2-nistp521". The same type gives the same key for the whole run.
SignerPtr testHostKey(std::string_view keyType);

}  // namespace talvex::ssh::testing
