// Host keys made by ssh-keygen for the interop tests, one per key type, made on first use in a
// temporary directory and loaded through our own private-key reader (so these tests also prove that
// keys ssh-keygen writes load in our code).
#pragma once

#include <string>
#include <string_view>

#include "ssh/keys/signer.h"

namespace talvex::testing {

struct OpenSSHKey {
  std::string privatePath;  // the file ssh-keygen wrote (its public half is privatePath + ".pub")
  ssh::SignerPtr signer;
};

// keyType: "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
// "ecdsa-sha2-nistp521" or "ssh-dss".
const OpenSSHKey& openSSHKey(std::string_view keyType);

// Creates /run/sshd, the directory sshd insists on for privilege separation, when it is missing.
void ensurePrivsepDirectory();

}  // namespace talvex::testing
